// HTTP(S) transfers from the update server, with libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace launcher {

struct TransferOptions {
  // Longest wait for the connection to be made.
  long connectTimeoutSeconds = 15;
  // A transfer is given up when less than one byte per second arrives for
  // this long. There is no limit on the total time.
  long stallSeconds = 30;
};

// Called as a download goes on; `total` is 0 while the size is unknown.
using ProgressFunction =
    std::function<void(std::uint64_t received, std::uint64_t total)>;

// The update server's base address, ending in "/": the environment variable
// LAUNCHER_UPDATE_BASE_URL when it is set and not empty, the one built in
// otherwise. False, with the reason, when it is not an http:// or https://
// address.
bool updateBaseUrl(std::string* base, std::string* err);

// GETs `url` into *body. False, with a short reason in *err, when the
// transfer fails, the status is not 2xx, or the body would exceed `maxBytes`.
bool fetchText(const std::string& url, std::size_t maxBytes,
               const TransferOptions& options, std::string* body,
               std::string* err);

// GETs `url` into the file `path`. The body goes to a new file beside `path`,
// which replaces `path` only once the whole body has arrived with a 2xx
// status and is on disk; on any failure `path` is left as it was and *err
// holds the whole message ("Failed to download ..." or "Failed to write
// file ...").
bool downloadFile(const std::string& url, const std::string& path,
                  const TransferOptions& options,
                  const ProgressFunction& progress, std::string* err);

}  // namespace launcher
