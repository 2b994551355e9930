# Finds libdeflate and gives the imported target Deflate::Deflate: Debian's
# libdeflate-dev on Linux, the static build of scripts/build-windows-deps.sh
# for Windows.

include(${CMAKE_CURRENT_LIST_DIR}/ImportLibrary.cmake)
launcher_import_library(Deflate HEADER libdeflate.h ARCHIVE libdeflate.a
  PKG libdeflate)
