#include "transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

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

// Whether the answer that the body belongs to is 2xx; *status is its status.
bool answeredSuccess(CURL* curl, long* status) {
  *status = 0;
  return curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status) == CURLE_OK &&
         isSuccess(*status);
}

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

bool parseNumber(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes <first>-<last>/<total>"
void parseContentRange(const std::string& value, Answer* answer) {
  if (!startsWithNoCase(value, "bytes ")) return;
  const size_t dash = value.find('-', 6), slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash)
    return;
  answer->hasContentRange =
      parseNumber(value.substr(6, dash - 6), &answer->first) &&
      parseNumber(value.substr(dash + 1, slash - dash - 1), &answer->last) &&
      parseNumber(value.substr(slash + 1), &answer->total) &&
      answer->first <= answer->last && answer->last < answer->total;
}

size_t readHeader(char* data, size_t size, size_t count, void* userData) {
  auto* answer = static_cast<Answer*>(userData);
  const std::string line(data, size * count);
  // A new status line begins a new answer (after a 100 Continue, say).
  if (startsWithNoCase(line, "http/")) {
    *answer = Answer();
    const size_t blank = line.find(' ');
    if (blank != std::string::npos)
      answer->status = std::strtol(line.c_str() + blank + 1, nullptr, 10);
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::string name = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  auto is = [&name](const char* wanted) {
    return name.size() == std::char_traits<char>::length(wanted) &&
           startsWithNoCase(name, wanted);
  };
  if (is("content-range")) {
    parseContentRange(value, answer);
  } else if (is("content-length")) {
    answer->hasLength = parseNumber(value, &answer->length);
  } else if (is("content-type")) {
    answer->multipart = startsWithNoCase(value, "multipart/");
  } else if (is("etag")) {
    // A weak validator does not promise the same bytes.
    answer->etag = startsWithNoCase(value, "w/") ? "" : value;
  } else if (is("last-modified")) {
    answer->lastModified = value;
  }
  return size * count;
}

struct BodySink {
  CURL* curl;
  const Answer* answer;
  const Connection::BodyFunction* onBody;
  const ProgressFunction* progress;
  long refusedStatus = 0;  // the status of an answer that is not 2xx
  bool stopped = false;    // onBody said so
};

size_t writeBody(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<BodySink*>(userData);
  // An error page is not what was asked for: stop instead of fetching it.
  long status;
  if (!answeredSuccess(sink->curl, &status)) {
    sink->refusedStatus = status;
    return 0;
  }
  const size_t bytes = size * count;
  if (!(*sink->onBody)(*sink->answer, data, bytes)) {
    sink->stopped = true;
    return 0;  // a short count tells libcurl to stop
  }
  return bytes;
}

int reportProgress(void* userData, curl_off_t total, curl_off_t received,
                   curl_off_t, curl_off_t) {
  auto* sink = static_cast<BodySink*>(userData);
  long status;
  if (*sink->progress && answeredSuccess(sink->curl, &status))
    (*sink->progress)(static_cast<std::uint64_t>(received),
                      static_cast<std::uint64_t>(total));
  return 0;
}

}  // namespace

struct Connection::Curl {
  CurlGlobal global;
  CurlHandle handle{nullptr, &curl_easy_cleanup};
  char errorBuffer[CURL_ERROR_SIZE];
};

Connection::Connection(const TransferOptions& options)
    : options_(options), curl_(std::make_unique<Curl>()) {}

Connection::~Connection() = default;

// The handle with what every request needs: no redirects, only http and
// https, the time limits, the error text collected. Its connection stays
// open from one request to the next.
Status Connection::prepare(const std::string& url) {
  if (curl_->global.code != CURLE_OK)
    return Status::failed(curl_easy_strerror(curl_->global.code));
  if (!curl_->handle) curl_->handle.reset(curl_easy_init());
  CURL* curl = curl_->handle.get();
  if (!curl) return Status::failed("cannot create a transfer");
  curl_easy_reset(curl);
  curl_->errorBuffer[0] = '\0';
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_->errorBuffer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, "Launcher");
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                          options_.connectTimeoutSeconds);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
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

Connection::Result Connection::get(const std::string& url,
                                   const RangeRequest& range,
                                   const BodyFunction& onBody,
                                   const ProgressFunction& progress,
                                   Answer* answer) {
  Result result;
  *answer = Answer();
  result.status = prepare(url);
  if (!result.status.ok()) return result;
  CURL* curl = curl_->handle.get();
  BodySink sink{curl, answer, &onBody, &progress};
  std::string rangeText;
  if (range.suffix > 0)
    rangeText = "-" + std::to_string(range.suffix);
  else if (range.ranged)
    rangeText = std::to_string(range.first) + "-" + std::to_string(range.last);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      nullptr, &curl_slist_free_all);
  if (!range.ifRange.empty()) {
    curl_slist* list =
        curl_slist_append(nullptr, ("If-Range: " + range.ifRange).c_str());
    if (!list) {
      result.status = Status::failed("out of memory");
      return result;
    }
    headers.reset(list);
  }
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, answer);
  if (rc == CURLE_OK && !rangeText.empty())
    rc = curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.c_str());
  if (rc == CURLE_OK && headers)
    rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (rc == CURLE_OK && progress) {
    rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (rc != CURLE_OK) {
    result.status = Status::failed(curl_easy_strerror(rc));
    return result;
  }
  Attempt attempt = perform(curl, curl_->errorBuffer, &sink.refusedStatus);
  result.stopped = sink.stopped;
  answer->status = 0;
  (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer->status);
  result.transient = attempt.transient && !sink.stopped;
  result.retryAfter = attempt.retryAfter;
  if (!attempt.ok) result.status = Status::failed(attempt.reason);
  return result;
}

void Connection::waitBeforeRetry(int tries, long retryAfter) const {
  std::chrono::milliseconds pause = options_.firstRetryWait;
  for (int i = 1; i < tries; ++i) pause *= 2;
  if (retryAfter > 0)
    pause = std::min<std::chrono::milliseconds>(
        std::chrono::seconds(retryAfter), options_.longestRetryAfter);
  std::this_thread::sleep_for(pause);
}

Connection::Result Connection::request(const std::string& url,
                                       const Retried& request) {
  long retryAfter = 0;
  for (int tries = 1;; ++tries) {
    if (tries > 1) waitBeforeRetry(tries - 1, retryAfter);
    RangeRequest range;
    if (!request.start(&range)) return Result();
    Answer answer;
    Result result = get(url, range, request.onBody, request.progress, &answer);
    retryAfter = result.retryAfter;
    const After after =
        request.after ? request.after(result) : After::kIfTransient;
    if (after == After::kStop || tries >= options_.attempts ||
        (after == After::kIfTransient &&
         (result.status.ok() || !result.transient)))
      return result;
  }
}

Status Connection::fetchText(const std::string& url, std::size_t maxBytes,
                             std::string* body) {
  bool tooLarge = false;
  Retried text;
  text.start = [&](RangeRequest*) {
    body->clear();
    tooLarge = false;
    return true;
  };
  text.onBody = [&](const Answer&, const char* data, std::size_t size) {
    if (size > maxBytes - body->size()) {
      tooLarge = true;
      return false;
    }
    body->append(data, size);
    return true;
  };
  text.after = [&](const Result&) {
    return tooLarge ? After::kStop : After::kIfTransient;
  };
  Result result = request(url, text);
  if (tooLarge)
    return Status::refused("the answer is larger than " +
                           std::to_string(maxBytes) + " bytes");
  return result.status;
}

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
  Connection connection(options);
  return connection.fetchText(url, maxBytes, body);
}

Status writeDownloaded(FILE* file, const char* data, std::size_t size,
                       std::uint64_t* written, std::uint64_t* writtenBack) {
  if (fwrite(data, 1, size, file) != size) {
    std::string error = lastErrorText();
    return Status::failed(error.empty() ? "the file cannot be written" : error);
  }
  // The disk starts on the archive as it arrives; it is synced with the
  // unpacked files, in one go.
  *written += size;
  if (*written - *writtenBack >= kWritebackBytes) {
    Status status = startWriteback(file, *writtenBack, *written - *writtenBack);
    if (!status.ok()) return status;
    *writtenBack = *written;
  }
  return Status();
}

}  // namespace launcher
