// The platform layer's use of Windows sockets, apart from the rest because
// <winsock2.h> must come before <windows.h>.
#include <winsock2.h>

#include <string>

#include "platform.h"

namespace launcher {

Status setReceiveBuffer(std::uintptr_t socket, int bytes) {
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0)
    return Status();
  return Status::failed("Windows sockets error " +
                        std::to_string(WSAGetLastError()));
}

}  // namespace launcher
