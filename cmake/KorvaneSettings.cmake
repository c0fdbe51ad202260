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

# korvane_add_test(NAME source...): a Qt Test executable linked to the mapping
# library and registered with CTest. KORVANE_BINARY names the built tool and
# KORVANE_SOURCE_DIR the source tree, for tests that need them.
function(korvane_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvane_reference korvane_mapping korvane_settings Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KORVANE_BINARY="$<TARGET_FILE:korvane>"
    KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} korvane)
  add_test(NAME ${name} COMMAND ${name})
endfunction()
