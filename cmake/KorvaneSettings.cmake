# Settings shared by every target of the project: warnings, strict Qt usage,
# assertions in debug builds and the optional sanitizers.
add_library(korvane_settings INTERFACE)

target_compile_definitions(korvane_settings INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_USE_QSTRINGBUILDER
  QT_NO_KEYWORDS
  QT_NO_FOREACH
  QT_NO_URL_CAST_FROM_STRING
  QT_DISABLE_DEPRECATED_BEFORE=0x060400
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(MSVC)
  target_compile_options(korvane_settings INTERFACE /W4 /permissive- /utf-8
    $<$<BOOL:${KORVANE_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(korvane_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
    $<$<BOOL:${KORVANE_WARNINGS_AS_ERRORS}>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang's -Wpedantic flags every QSKIP with a message alone: Qt's test
    # macros are variadic with optional arguments.
    target_compile_options(korvane_settings INTERFACE -Wno-gnu-zero-variadic-macro-arguments)
  endif()
endif()

# Debian's hardening flags for a Release build on Linux, as its packages are
# built (dpkg-buildflags with every hardening feature): fortified C library
# calls, a strong stack protector, and relocations read-only and bound at start.
# Without dpkg-buildflags (package dpkg-dev), the build has none of them.
if(KORVANE_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE STREQUAL "Release"
    AND NOT KORVANE_SANITIZE AND NOT KORVANE_FUZZ)
  find_program(KORVANE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(KORVANE_DPKG_BUILDFLAGS)
    foreach(_korvane_kind CPPFLAGS CXXFLAGS LDFLAGS)
      # The build type chooses optimisation and debug information.
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
          "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" ${KORVANE_DPKG_BUILDFLAGS} --get ${_korvane_kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE _korvane_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(_korvane_flags UNIX_COMMAND "${_korvane_flags}")
      if(_korvane_kind STREQUAL "LDFLAGS")
        target_link_options(korvane_settings INTERFACE ${_korvane_flags})
      else()
        target_compile_options(korvane_settings INTERFACE ${_korvane_flags})
      endif()
    endforeach()
    message(STATUS "Debian's hardening flags: from ${KORVANE_DPKG_BUILDFLAGS}")
  else()
    message(STATUS "Debian's hardening flags: none, as dpkg-buildflags is missing (dpkg-dev)")
  endif()
endif()

if(KORVANE_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "KORVANE_SANITIZE needs GCC or Clang")
  endif()
  target_compile_options(korvane_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(korvane_settings INTERFACE -fsanitize=address,undefined)
endif()

if(KORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVANE_FUZZ needs Clang (libFuzzer)")
  endif()
  # Coverage for everything the fuzzers reach; only the fuzz targets link the
  # libFuzzer main (see fuzz/CMakeLists.txt).
  target_compile_options(korvane_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Sanitizers and an emulator slow the suites down by up to this much.
if(KORVANE_SANITIZE OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(KORVANE_TEST_TIMEOUT_SCALE 4)
else()
  set(KORVANE_TEST_TIMEOUT_SCALE 1)
endif()

# korvane_add_test(NAME source... [TIMEOUT seconds]): a Qt Test executable
# linked to the mapping library and registered with CTest. KORVANE_BINARY names
# the built tool and KORVANE_SOURCE_DIR the source tree, for tests that need
# them. A suite that runs longer than its timeout (60 s unless given, times
# KORVANE_TEST_TIMEOUT_SCALE) fails, so that a hang (a lock never let go, a
# read that blocks) shows as a failure and not as a slow pass.
function(korvane_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE korvane_reference korvane_mapping korvane_settings Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KORVANE_BINARY="$<TARGET_FILE:korvane>"
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} korvane)
  add_test(NAME ${name} COMMAND ${name})
  math(EXPR timeout "${arg_TIMEOUT} * ${KORVANE_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  if(KORVANE_WINE_DLL_PATH)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KORVANE_WINE_DLL_PATH=${KORVANE_WINE_DLL_PATH}")
  endif()
endfunction()

# A Windows program built on another system runs its tests under an emulator
# (tools/wine-run.sh), which needs the directories of Qt's DLLs and of the
# compiler's runtime DLLs (KORVANE_MINGW_RUNTIME_DLLS, installed with the tool).
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT MSVC)
  get_target_property(_korvane_qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
  get_filename_component(_korvane_dll_dir "${_korvane_qt_core}" DIRECTORY)
  set(_korvane_dll_dirs "${_korvane_dll_dir}")
  set(KORVANE_MINGW_RUNTIME_DLLS)
  foreach(_korvane_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_korvane_dll}
      OUTPUT_VARIABLE _korvane_dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_korvane_dll_path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not find its ${_korvane_dll}")
    endif()
    file(REAL_PATH "${_korvane_dll_path}" _korvane_dll_path)
    list(APPEND KORVANE_MINGW_RUNTIME_DLLS "${_korvane_dll_path}")
    get_filename_component(_korvane_dll_dir "${_korvane_dll_path}" DIRECTORY)
    list(APPEND _korvane_dll_dirs "${_korvane_dll_dir}")
  endforeach()
  list(REMOVE_DUPLICATES _korvane_dll_dirs)
  string(REPLACE ";" ":" KORVANE_WINE_DLL_PATH "${_korvane_dll_dirs}")
endif()
