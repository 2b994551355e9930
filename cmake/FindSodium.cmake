# Finds libsodium and gives the imported target Sodium::Sodium.
#
# Linux: through pkg-config (Debian: libsodium-dev).
# Windows (cross-built with mingw-w64): the static libsodium.a and sodium.h
# that scripts/build-windows-deps.sh installs in LAUNCHER_WIN_DEPS, which
# the toolchain file puts on the find root path; SODIUM_STATIC is defined
# for whoever links it, as sodium.h asks for a static library.

if(TARGET Sodium::Sodium)
  set(Sodium_FOUND TRUE)
  return()
endif()

include(FindPackageHandleStandardArgs)
if(WIN32)
  find_path(Sodium_INCLUDE_DIR sodium.h)
  find_library(Sodium_LIBRARY NAMES libsodium.a)
  find_package_handle_standard_args(Sodium
    REQUIRED_VARS Sodium_LIBRARY Sodium_INCLUDE_DIR)
  if(Sodium_FOUND)
    add_library(Sodium::Sodium STATIC IMPORTED)
    set_target_properties(Sodium::Sodium PROPERTIES
      IMPORTED_LOCATION "${Sodium_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Sodium_INCLUDE_DIR}"
      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(Sodium_PC QUIET IMPORTED_TARGET libsodium)
  find_package_handle_standard_args(Sodium
    REQUIRED_VARS Sodium_PC_LINK_LIBRARIES
    VERSION_VAR Sodium_PC_VERSION)
  if(Sodium_FOUND)
    add_library(Sodium::Sodium INTERFACE IMPORTED)
    set_target_properties(Sodium::Sodium PROPERTIES
      INTERFACE_LINK_LIBRARIES PkgConfig::Sodium_PC)
  endif()
endif()
