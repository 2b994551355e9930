# launcher_import_library(<Name> HEADER <header> ARCHIVE <static library>
#                         PKG <pkg-config module> [DEFINITIONS <definition>...])
#
# Gives the imported target <Name>::<Name> (once) and sets <Name>_FOUND in
# the caller's scope, for a find module of that name.
#
# Linux: through pkg-config (Debian's -dev package).
# Windows (cross-built with mingw-w64): the static library and its header
# that scripts/build-windows-deps.sh installs in LAUNCHER_WIN_DEPS, which
# the toolchain file puts on the find root path; DEFINITIONS are defined for
# whoever links it (a header that must be told it links a static library).

include(FindPackageHandleStandardArgs)

function(launcher_import_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;ARCHIVE;PKG" "DEFINITIONS")
  if(TARGET ${name}::${name})
    set(${name}_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  if(WIN32)
    find_path(${name}_INCLUDE_DIR ${arg_HEADER})
    find_library(${name}_LIBRARY NAMES ${arg_ARCHIVE})
    find_package_handle_standard_args(${name}
      REQUIRED_VARS ${name}_LIBRARY ${name}_INCLUDE_DIR)
    if(${name}_FOUND)
      add_library(${name}::${name} STATIC IMPORTED)
      set_target_properties(${name}::${name} PROPERTIES
        IMPORTED_LOCATION "${${name}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}"
        INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}")
    endif()
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name}_PC QUIET IMPORTED_TARGET ${arg_PKG})
    find_package_handle_standard_args(${name}
      REQUIRED_VARS ${name}_PC_LINK_LIBRARIES
      VERSION_VAR ${name}_PC_VERSION)
    if(${name}_FOUND)
      add_library(${name}::${name} INTERFACE IMPORTED)
      set_target_properties(${name}::${name} PROPERTIES
        INTERFACE_LINK_LIBRARIES PkgConfig::${name}_PC)
    endif()
  endif()
  set(${name}_FOUND "${${name}_FOUND}" PARENT_SCOPE)
endfunction()
