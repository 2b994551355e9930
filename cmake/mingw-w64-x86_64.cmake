# CMake toolchain file: cross-compile for 64-bit Windows with Debian's
# mingw-w64 (posix thread model) from a Linux host.
#
#   cmake -G Ninja -S . -B build-win64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DLAUNCHER_WIN_DEPS="$(scripts/build-windows-deps.sh | tail -n1)"
#
# LAUNCHER_WIN_DEPS (cache variable, or environment variable of the same
# name) is the install prefix of the static libcurl/libzip built by
# scripts/build-windows-deps.sh; it is appended to CMAKE_FIND_ROOT_PATH.
#
# Debian packages: g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
#                  libz-mingw-w64-dev wine wine64

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_launcher_mingw_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${_launcher_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_launcher_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER  ${_launcher_mingw_triplet}-windres)

# Where the Windows headers/libraries live (and the deps prefix, if known).
set(CMAKE_FIND_ROOT_PATH /usr/${_launcher_mingw_triplet})

if(NOT LAUNCHER_WIN_DEPS AND DEFINED ENV{LAUNCHER_WIN_DEPS})
  set(LAUNCHER_WIN_DEPS "$ENV{LAUNCHER_WIN_DEPS}")
endif()
if(LAUNCHER_WIN_DEPS)
  set(LAUNCHER_WIN_DEPS "${LAUNCHER_WIN_DEPS}" CACHE PATH
      "Install prefix of the static Windows libcurl/libzip (scripts/build-windows-deps.sh)")
  list(APPEND CMAKE_FIND_ROOT_PATH "${LAUNCHER_WIN_DEPS}")
endif()
# try_compile() projects re-read this file: hand the variable on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WIN_DEPS)

# Programs come from the build host; libraries, headers and CMake package
# files only from the target roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run Windows test programs (try_run, ctest, custom commands) under Wine.
find_program(LAUNCHER_WINE_EXECUTABLE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(LAUNCHER_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LAUNCHER_WINE_EXECUTABLE}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()

# FindZLIB (CMake >= 3.24): pick libz.a, not the libz.dll.a import library.
set(ZLIB_USE_STATIC_LIBS ON)
