# What `cmake --install` puts beside the program, and the package that `cpack`
# makes of it: korvane_VERSION_ARCH.deb on Linux, with the man page and the
# documents where Debian wants them, and korvane-VERSION-windows-x86_64.zip
# for Windows, with the DLLs (see app/CMakeLists.txt) and their licences.

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "The Korvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "map CMake's file API reply from container paths to host paths")
set(CPACK_PACKAGE_DESCRIPTION "Korvane rewrites the CMake file API reply of a project configured
inside a container, or against a cross sysroot, from the paths of that
environment to the paths of the host, so that an IDE on the host can read
the project's targets, sources, include paths and flags.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(_korvane_arch x86_64)
  else()
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _korvane_arch)
  endif()
  set(CPACK_PACKAGE_FILE_NAME korvane-${PROJECT_VERSION}-windows-${_korvane_arch})
  # Beside bin/: what a user opens first, with names that Windows opens.
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  include(cmake/KorvaneWindowsLicenses.cmake)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Whoever builds the package maintains it: as Debian's own tools do, the
  # name and address in DEBFULLNAME and DEBEMAIL where both are set.
  if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    set(_korvane_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(_korvane_maintainer "The Korvane developers <korvane@example.org>")
  endif()
  set(KORVANE_PACKAGE_MAINTAINER "${_korvane_maintainer}" CACHE STRING
    "The Debian package's maintainer and the signer of its changelog: NAME <ADDRESS>")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The run-time dependencies are read from the program by dpkg-shlibdeps
  # (package dpkg-dev): Qt Core's library package, the C and C++ libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # Debian wants man pages and documents larger than 4 kB compressed with
  # gzip -9, without a name or time stamp in the header.
  find_program(KORVANE_GZIP gzip REQUIRED)
  set(_korvane_docs ${CMAKE_CURRENT_BINARY_DIR}/doc)
  configure_file(app/korvane.1.in ${_korvane_docs}/korvane.1 @ONLY)
  # A native package's changelog, in Debian's format.
  configure_file(cmake/debian-changelog.in ${_korvane_docs}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${_korvane_docs}/korvane.1.gz ${_korvane_docs}/README.md.gz
      ${_korvane_docs}/changelog.gz
    COMMAND ${KORVANE_GZIP} -9nkf korvane.1
    COMMAND ${KORVANE_GZIP} -9nkf changelog
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md README.md
    COMMAND ${KORVANE_GZIP} -9nf README.md
    DEPENDS ${_korvane_docs}/korvane.1 ${_korvane_docs}/changelog ${PROJECT_SOURCE_DIR}/README.md
    WORKING_DIRECTORY ${_korvane_docs}
    COMMENT "Compressing the man page, the changelog and the README"
    VERBATIM)
  add_custom_target(korvane_docs ALL
    DEPENDS ${_korvane_docs}/korvane.1.gz ${_korvane_docs}/README.md.gz
      ${_korvane_docs}/changelog.gz)
  install(FILES ${_korvane_docs}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The package's name, not the project's: share/doc/korvane.
  set(_korvane_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane)
  install(FILES ${_korvane_docs}/README.md.gz ${_korvane_docs}/changelog.gz
    DESTINATION ${_korvane_docdir})
  # Stripped as Debian strips (dh_strip): without the compilers' .comment
  # notes, which a program does not need.
  install(CODE "set(korvane_objcopy \"${CMAKE_OBJCOPY}\")
    set(korvane_program \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:korvane>\")")
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND "${korvane_objcopy}" --remove-section=.comment
        "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${korvane_program}" COMMAND_ERROR_IS_FATAL ANY)
    endif()]])
  install(FILES cmake/debian-copyright DESTINATION ${_korvane_docdir} RENAME copyright)
  install(FILES cmake/debian-lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME korvane)
endif()

include(CPack)
