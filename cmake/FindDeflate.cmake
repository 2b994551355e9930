# Finds libdeflate and gives the imported target Deflate::Deflate.
#
# Linux: through pkg-config (Debian: libdeflate-dev).
# Windows (cross-built with mingw-w64): the static libdeflate.a and
# libdeflate.h that scripts/build-windows-deps.sh installs in
# LAUNCHER_WIN_DEPS, which the toolchain file puts on the find root path.

if(TARGET Deflate::Deflate)
  set(Deflate_FOUND TRUE)
  return()
endif()

include(FindPackageHandleStandardArgs)
if(WIN32)
  find_path(Deflate_INCLUDE_DIR libdeflate.h)
  find_library(Deflate_LIBRARY NAMES libdeflate.a)
  find_package_handle_standard_args(Deflate
    REQUIRED_VARS Deflate_LIBRARY Deflate_INCLUDE_DIR)
  if(Deflate_FOUND)
    add_library(Deflate::Deflate STATIC IMPORTED)
    set_target_properties(Deflate::Deflate PROPERTIES
      IMPORTED_LOCATION "${Deflate_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${Deflate_INCLUDE_DIR}")
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(Deflate_PC QUIET IMPORTED_TARGET libdeflate)
  find_package_handle_standard_args(Deflate
    REQUIRED_VARS Deflate_PC_LINK_LIBRARIES
    VERSION_VAR Deflate_PC_VERSION)
  if(Deflate_FOUND)
    add_library(Deflate::Deflate INTERFACE IMPORTED)
    set_target_properties(Deflate::Deflate PROPERTIES
      INTERFACE_LINK_LIBRARIES PkgConfig::Deflate_PC)
  endif()
endif()
