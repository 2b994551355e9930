// HTTP(S) transfers from the update server, with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "files.h"

namespace launcher {

struct TransferOptions {
  // Longest wait for the connection to be made.
  long connectTimeoutSeconds = 15;
  // A transfer is given up when less than one byte per second arrives for
  // this long. There is no limit on the total time.
  long stallSeconds = 30;
  // A transfer that fails in a way that may pass (a timeout, a dropped
  // connection, HTTP 408, 429, 500, 502, 503 or 504) is made up to this many
  // times in all, waiting `firstRetryWait` before the second, twice that
  // before the third, and so on; or as long as the server's Retry-After
  // says, but never longer than `longestRetryAfter`.
  int attempts = 3;
  std::chrono::milliseconds firstRetryWait{1000};
  std::chrono::milliseconds longestRetryAfter{10000};
};

// The options a run uses: the defaults, with the stall limit taken from the
// environment variable LAUNCHER_STALL_SECONDS when it holds a whole number
// from 1 to 3600.
TransferOptions transferOptions();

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
// Both calls make a transfer again as `options` say.
bool fetchText(const std::string& url, std::size_t maxBytes,
               const TransferOptions& options, std::string* body,
               std::string* err);

// GETs `url` into a new temporary file beside `path`. True when the whole
// body has arrived with a 2xx status: *body is then that file, closed, for
// the caller to commit over `path` or to drop. Its data is on its way to the
// disk but not synced: the launcher syncs it with the unpacked files. On failure nothing
// is left behind, `path` is untouched, and *err holds the whole message
// ("Failed to download <url>: ..." or "Failed to write file <path>: ...").
bool downloadFile(const std::string& url, const std::string& path,
                  const TransferOptions& options,
                  const ProgressFunction& progress,
                  std::unique_ptr<TempFile>* body, std::string* err);

}  // namespace launcher
