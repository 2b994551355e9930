#include "transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "files.h"
#include "platform.h"
#include "release.h"

#ifndef LAUNCHER_DEFAULT_UPDATE_BASE_URL
#define LAUNCHER_DEFAULT_UPDATE_BASE_URL "http://127.0.0.1:8000/"
#endif

namespace launcher {
namespace {

constexpr char kBaseUrlVariable[] = "LAUNCHER_UPDATE_BASE_URL";
constexpr char kStallVariable[] = "LAUNCHER_STALL_SECONDS";
constexpr long kLongestStallSetting = 3600;
constexpr std::uint64_t kWritebackBytes = 8 * 1000 * 1000;

// libcurl counts its global initialisations, so each transfer can hold one
// for as long as it runs.
struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

// Whether one of the variables that libcurl takes a proxy from is set.
bool proxyVariableSet() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    if (!environmentVariable(name).empty()) return true;
  return false;
}

// A handle with what every transfer needs: no redirects, only http and
// https, the time limits, the error text collected into `errorBuffer`.
Status newTransfer(const std::string& url, const TransferOptions& options,
                   char* errorBuffer, CurlHandle* handle) {
  handle->reset(curl_easy_init());
  CURL* curl = handle->get();
  if (!curl) return Status::failed("cannot create a transfer");
  errorBuffer[0] = '\0';
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, "Launcher");
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                          options.connectTimeoutSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
  // libcurl takes the proxy from the environment when it names one; else
  // the one the user set for the system.
  if (rc == CURLE_OK && !proxyVariableSet()) {
    const ProxySetting proxy = systemProxy(url);
    if (!proxy.proxy.empty()) {
      rc = curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.bypass.c_str());
    }
  }
  if (rc != CURLE_OK) return Status::failed(curl_easy_strerror(rc));
  return Status();
}

// How one transfer went.
struct Attempt {
  bool ok = false;
  bool transient = false;  // worth another try
  long retryAfter = 0;     // seconds the server asked to wait, 0 for none
  std::string reason;
};

bool isTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// A timeout or a connection that broke off; a refused connection or a
// failed certificate check will not mend by itself.
bool isTransientCode(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

Attempt refusedAnswer(CURL* curl, long status) {
  Attempt attempt;
  attempt.reason = "HTTP " + std::to_string(status);
  attempt.transient = isTransientStatus(status);
  curl_off_t wait = 0;
  if (attempt.transient &&
      curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK &&
      wait > 0)
    attempt.retryAfter = static_cast<long>(std::min<curl_off_t>(wait, 86400));
  return attempt;
}

// Runs the transfer and turns every way it can fail into one short reason:
// libcurl's own text, or "HTTP <status>" for an answer that is not 2xx.
// `refusedStatus` is the status of an answer that the write function cut
// short because it was not 2xx.
Attempt perform(CURL* curl, const char* errorBuffer,
                const long* refusedStatus) {
  Attempt attempt;
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && refusedStatus && *refusedStatus)
    return refusedAnswer(curl, *refusedStatus);
  if (rc != CURLE_OK) {
    attempt.reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    attempt.transient = isTransientCode(rc);
    return attempt;
  }
  long status = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    attempt.reason = curl_easy_strerror(rc);
    return attempt;
  }
  if (!isSuccess(status)) return refusedAnswer(curl, status);
  attempt.ok = true;
  return attempt;
}

// Makes `once` up to options.attempts times while it fails in a way that may
// pass, waiting between tries. Fails with the reason of the last try.
template <typename Once>
Status withRetries(const TransferOptions& options, Once once) {
  std::chrono::milliseconds wait = options.firstRetryWait;
  for (int tries = 1;; ++tries) {
    Attempt attempt = once();
    if (attempt.ok) return Status();
    if (!attempt.transient || tries >= options.attempts)
      return Status::failed(attempt.reason);
    std::chrono::milliseconds pause = wait;
    if (attempt.retryAfter > 0)
      pause = std::min<std::chrono::milliseconds>(
          std::chrono::seconds(attempt.retryAfter), options.longestRetryAfter);
    std::this_thread::sleep_for(pause);
    wait *= 2;
  }
}

struct TextSink {
  CURL* curl;
  std::string* body;
  std::size_t maxBytes;
  bool tooLarge = false;
  long refusedStatus = 0;  // the status of an answer that is not 2xx
};

// Whether the answer that the body belongs to is 2xx; *status is its status.
bool answeredSuccess(CURL* curl, long* status) {
  *status = 0;
  return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status) == CURLE_OK &&
         isSuccess(*status);
}

size_t appendText(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<TextSink*>(userData);
  // An error page can be larger than any version text; its status is the
  // reason, and may be worth another try.
  long status;
  if (!answeredSuccess(sink->curl, &status)) {
    sink->refusedStatus = status;
    return 0;
  }
  size_t bytes = size * count;
  if (bytes > sink->maxBytes - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, bytes);
  return bytes;
}

struct FileSink {
  CURL* curl;
  FILE* file;
  const ProgressFunction* progress;
  DownloadWatcher* watcher;
  long refusedStatus = 0;  // the status of an answer that is not 2xx
  std::string error;       // the OS's text for a failed write
  std::uint64_t written = 0;
  std::uint64_t writtenBack = 0;  // handed to startWriteback so far
};

size_t writeToFile(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<FileSink*>(userData);
  // An error page is no archive: stop instead of fetching all of it.
  long status;
  if (!answeredSuccess(sink->curl, &status)) {
    sink->refusedStatus = status;
    return 0;
  }
  size_t bytes = size * count;
  if (fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->error = lastErrorText();
    if (sink->error.empty()) sink->error = "the file cannot be written";
    return 0;  // a short count tells libcurl to stop
  }
  if (sink->watcher) sink->watcher->add(data, bytes);
  // The disk starts on the archive as it arrives; it is synced with the
  // unpacked files, in one go.
  sink->written += bytes;
  if (sink->written - sink->writtenBack >= kWritebackBytes) {
    Status status = startWriteback(sink->file, sink->writtenBack,
                                   sink->written - sink->writtenBack);
    if (!status.ok()) {
      sink->error = status.text();
      return 0;
    }
    sink->writtenBack = sink->written;
  }
  return bytes;
}

int reportProgress(void* userData, curl_off_t total, curl_off_t received,
                   curl_off_t, curl_off_t) {
  auto* sink = static_cast<FileSink*>(userData);
  long status;
  if (answeredSuccess(sink->curl, &status))
    (*sink->progress)(static_cast<std::uint64_t>(received),
                      static_cast<std::uint64_t>(total));
  return 0;
}

}  // namespace

Status updateBaseUrl(std::string* base) {
  std::string url = environmentVariable(kBaseUrlVariable);
  if (url.empty()) url = LAUNCHER_DEFAULT_UPDATE_BASE_URL;
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://"))
    return Status::refused(
        "the update server address is not an http:// or https:// address: " +
        printable(url));
  if (url.back() != '/') url += '/';
  *base = url;
  return Status();
}

TransferOptions transferOptions() {
  TransferOptions options;
  const std::string stall = environmentVariable(kStallVariable);
  char* end = nullptr;
  long seconds = std::strtol(stall.c_str(), &end, 10);
  if (!stall.empty() && *end == '\0' && seconds >= 1 &&
      seconds <= kLongestStallSetting)
    options.stallSeconds = seconds;
  return options;
}

Status fetchText(const std::string& url, std::size_t maxBytes,
                 const TransferOptions& options, std::string* body) {
  CurlGlobal global;
  if (global.code != CURLE_OK)
    return Status::failed(curl_easy_strerror(global.code));
  auto once = [&]() {
    Attempt attempt;
    char errorBuffer[CURL_ERROR_SIZE];
    CurlHandle curl(nullptr, &curl_easy_cleanup);
    Status made = newTransfer(url, options, errorBuffer, &curl);
    if (!made.ok()) {
      attempt.reason = made.text();
      return attempt;
    }
    body->clear();
    TextSink sink{curl.get(), body, maxBytes};
    CURLcode rc =
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendText);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (rc != CURLE_OK) {
      attempt.reason = curl_easy_strerror(rc);
      return attempt;
    }
    attempt = perform(curl.get(), errorBuffer, &sink.refusedStatus);
    if (!attempt.ok && sink.tooLarge) {
      attempt.reason =
          "the answer is larger than " + std::to_string(maxBytes) + " bytes";
      attempt.transient = false;
    }
    return attempt;
  };
  return withRetries(options, once);
}

Status downloadFile(const std::string& url, const std::string& path,
                    const TransferOptions& options,
                    const ProgressFunction& progress,
                    std::unique_ptr<TempFile>* body, DownloadWatcher* watcher) {
  const std::string failedDownload = "Failed to download " + printable(url);
  const std::string failedWrite = "Failed to write file " + printable(path);
  CurlGlobal global;
  if (global.code != CURLE_OK)
    return Status::failed(curl_easy_strerror(global.code))
        .within(failedDownload);
  bool writeFailed = false;
  auto once = [&]() {
    Attempt attempt;
    writeFailed = false;
    char errorBuffer[CURL_ERROR_SIZE];
    CurlHandle curl(nullptr, &curl_easy_cleanup);
    Status made = newTransfer(url, options, errorBuffer, &curl);
    if (!made.ok()) {
      attempt.reason = made.text();
      return attempt;
    }
    // A fresh file for each try: a broken one leaves nothing behind.
    auto temp = std::make_unique<TempFile>();
    Status created = temp->create(path);
    if (!created.ok()) {
      attempt.reason = created.text();
      writeFailed = true;
      return attempt;
    }
    FileSink sink{curl.get(), temp->file(), &progress, watcher, 0, ""};
    if (watcher) watcher->begin();
    CURLcode rc =
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (rc == CURLE_OK && progress) {
      rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION,
                            reportProgress);
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
      if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    if (rc != CURLE_OK) {
      attempt.reason = curl_easy_strerror(rc);
      return attempt;
    }
    attempt = perform(curl.get(), errorBuffer, &sink.refusedStatus);
    if (!sink.error.empty()) {
      attempt.ok = false;
      attempt.transient = false;
      attempt.reason = sink.error;
      writeFailed = true;
      return attempt;
    }
    if (!attempt.ok) return attempt;
    Status finished = temp->finish(Durability::kSyncWithInstall);
    if (!finished.ok()) {
      attempt.ok = false;
      attempt.reason = finished.text();
      writeFailed = true;
      return attempt;
    }
    *body = std::move(temp);
    return attempt;
  };
  Status status = withRetries(options, once);
  return status.within(writeFailed ? failedWrite : failedDownload);
}

}  // namespace launcher
