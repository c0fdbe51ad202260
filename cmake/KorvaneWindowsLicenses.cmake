# The licence texts that the DLLs beside korvane.exe must carry, in licenses/,
# and THIRD-PARTY-NOTICES.txt, which names each DLL, where it comes from and
# where its licence is. Qt's texts are those that tools/build-qt-mingw.sh keeps
# from Qt's source; the MinGW-w64 runtime's are the copyright files of the
# Debian packages that hold its DLLs and start-up code, with the licence texts
# that they refer to. Where something is missing, cpack fails and says what.

get_target_property(_korvane_qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(_korvane_qt_prefix "${_korvane_qt_core_dll}" DIRECTORY)
get_filename_component(_korvane_qt_prefix "${_korvane_qt_prefix}" DIRECTORY)
set(KORVANE_QT_LICENSE_DIR "${_korvane_qt_prefix}/share/licenses/qt6-base" CACHE PATH
  "Qt's licence texts for the Windows package: LGPL-3.0-only.txt, GPL-3.0-only.txt, SOURCE.txt and the third-party code's")

set(_korvane_license_problems)
foreach(_korvane_file LGPL-3.0-only.txt GPL-3.0-only.txt SOURCE.txt)
  if(NOT EXISTS "${KORVANE_QT_LICENSE_DIR}/${_korvane_file}")
    list(APPEND _korvane_license_problems "no ${_korvane_file} in KORVANE_QT_LICENSE_DIR")
  endif()
endforeach()
if(_korvane_license_problems)
  list(APPEND _korvane_license_problems
    "(${KORVANE_QT_LICENSE_DIR}), where tools/build-qt-mingw.sh puts Qt's licence texts")
else()
  file(READ "${KORVANE_QT_LICENSE_DIR}/SOURCE.txt" _korvane_qt_source)
  install(DIRECTORY "${KORVANE_QT_LICENSE_DIR}/" DESTINATION licenses/Qt)
endif()

# The MinGW-w64 runtime: each DLL, and the start-up code and C runtime that
# every program and DLL links statically.
set(_korvane_runtime_notices)
set(_korvane_runtime_packages)
if(NOT KORVANE_MINGW_RUNTIME_DLLS)
  list(APPEND _korvane_license_problems
    "the MinGW-w64 runtime DLLs are known only to the cross build (the windows preset)")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=crt2.o
    OUTPUT_VARIABLE _korvane_crt OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${_korvane_crt}" _korvane_crt)
  foreach(_korvane_file IN LISTS KORVANE_MINGW_RUNTIME_DLLS _korvane_crt)
    get_filename_component(_korvane_name "${_korvane_file}" NAME)
    execute_process(COMMAND dpkg-query -S "${_korvane_file}"
      OUTPUT_VARIABLE _korvane_owner RESULT_VARIABLE _korvane_status ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" _korvane_package "${_korvane_owner}")
    if(NOT _korvane_status EQUAL 0 OR NOT EXISTS "/usr/share/doc/${_korvane_package}/copyright")
      list(APPEND _korvane_license_problems
        "no Debian package with a copyright file holds ${_korvane_file}")
      continue()
    endif()
    execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${_korvane_package}"
      OUTPUT_VARIABLE _korvane_version)
    if(_korvane_name STREQUAL "crt2.o")
      set(_korvane_name "The start-up code and C runtime in every program and DLL here")
    endif()
    string(APPEND _korvane_runtime_notices "${_korvane_name}: from Debian's package "
      "${_korvane_package} ${_korvane_version}; copyright and licences in "
      "licenses/MinGW-w64/${_korvane_package}.copyright.txt.\n")
    list(APPEND _korvane_runtime_packages ${_korvane_package})
  endforeach()
endif()
list(REMOVE_DUPLICATES _korvane_runtime_packages)
set(_korvane_common_licenses)
foreach(_korvane_package IN LISTS _korvane_runtime_packages)
  set(_korvane_copyright "/usr/share/doc/${_korvane_package}/copyright")
  install(FILES ${_korvane_copyright} DESTINATION licenses/MinGW-w64
    RENAME ${_korvane_package}.copyright.txt)
  # Debian's copyright files name the long licences by their place in
  # /usr/share/common-licenses, which a Windows machine does not have.
  file(STRINGS ${_korvane_copyright} _korvane_references REGEX "/usr/share/common-licenses/")
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]"
    _korvane_references "${_korvane_references}")
  list(APPEND _korvane_common_licenses ${_korvane_references})
endforeach()
list(REMOVE_DUPLICATES _korvane_common_licenses)
foreach(_korvane_file IN LISTS _korvane_common_licenses)
  if(EXISTS "${_korvane_file}")
    # Some are links (GPL to GPL-3): the package holds the text itself.
    file(REAL_PATH "${_korvane_file}" _korvane_text)
    get_filename_component(_korvane_name "${_korvane_file}" NAME)
    install(FILES ${_korvane_text} DESTINATION licenses/MinGW-w64/common-licenses
      RENAME ${_korvane_name}.txt)
  endif()
endforeach()

configure_file(cmake/THIRD-PARTY-NOTICES.txt.in THIRD-PARTY-NOTICES.txt @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)

# cpack runs this before it packs, so that no package goes out without them.
set(_korvane_check ${CMAKE_CURRENT_BINARY_DIR}/KorvaneCheckLicenses.cmake)
if(_korvane_license_problems)
  list(JOIN _korvane_license_problems "\n  " _korvane_problem_text)
  file(WRITE ${_korvane_check}
    "message(FATAL_ERROR \"No Windows package without the DLLs' licence texts:\n  ${_korvane_problem_text}\")\n")
  message(WARNING "cpack will make no package: ${_korvane_problem_text}")
else()
  file(WRITE ${_korvane_check} "")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${_korvane_check})
