# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers: Qt needs their std::thread). Set KORVANE_QT_MINGW to a Qt built
# for MinGW, such as the one tools/build-qt-mingw.sh prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_korvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_korvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_korvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_korvane_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_korvane_mingw})
if(DEFINED ENV{KORVANE_QT_MINGW} AND NOT "$ENV{KORVANE_QT_MINGW}" STREQUAL "")
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{KORVANE_QT_MINGW}")
  list(APPEND CMAKE_PREFIX_PATH "$ENV{KORVANE_QT_MINGW}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# moc and the other Qt build tools run on the build machine: the host's Qt of
# the same version provides them.
if(NOT DEFINED QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Qt for the build machine")
endif()
if(NOT DEFINED QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH
    "CMake packages of the Qt for the build machine")
endif()
