# Finds libsodium and gives the imported target Sodium::Sodium: Debian's
# libsodium-dev on Linux, the static build of scripts/build-windows-deps.sh
# for Windows, where sodium.h must be told of it (SODIUM_STATIC).

include(${CMAKE_CURRENT_LIST_DIR}/ImportLibrary.cmake)
launcher_import_library(Sodium HEADER sodium.h ARCHIVE libsodium.a
  PKG libsodium DEFINITIONS SODIUM_STATIC)
