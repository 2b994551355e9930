#include "transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "files.h"
#include "platform.h"

#ifndef LAUNCHER_DEFAULT_UPDATE_BASE_URL
#define LAUNCHER_DEFAULT_UPDATE_BASE_URL "http://127.0.0.1:8000/"
#endif

namespace launcher {
namespace {

constexpr char kBaseUrlVariable[] = "LAUNCHER_UPDATE_BASE_URL";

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

// A handle with what every transfer needs: no redirects, only http and
// https, the time limits, the error text collected into `errorBuffer`.
bool newTransfer(const std::string& url, const TransferOptions& options,
                 char* errorBuffer, CurlHandle* handle, std::string* err) {
  handle->reset(curl_easy_init());
  CURL* curl = handle->get();
  if (!curl) {
    *err = "cannot create a transfer";
    return false;
  }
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
  if (rc != CURLE_OK) {
    *err = curl_easy_strerror(rc);
    return false;
  }
  return true;
}

// Runs the transfer and turns every way it can fail into one short reason:
// libcurl's own text, or "HTTP <status>" for an answer that is not 2xx.
bool perform(CURL* curl, const char* errorBuffer, std::string* err) {
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    *err = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
    return false;
  }
  long status = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    *err = curl_easy_strerror(rc);
    return false;
  }
  if (!isSuccess(status)) {
    *err = "HTTP " + std::to_string(status);
    return false;
  }
  return true;
}

struct TextSink {
  std::string* body;
  std::size_t maxBytes;
  bool tooLarge = false;
};

size_t appendText(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<TextSink*>(userData);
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
  long refusedStatus = 0;  // the status of an answer that is not 2xx
  std::string error;       // the OS's text for a failed write
};

size_t writeToFile(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<FileSink*>(userData);
  long status = 0;
  if (curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status) !=
          CURLE_OK ||
      !isSuccess(status)) {
    // An error page is no archive: stop instead of fetching all of it.
    sink->refusedStatus = status;
    return 0;
  }
  size_t bytes = size * count;
  if (fwrite(data, 1, bytes, sink->file) != bytes) {
    sink->error = lastErrorText();
    return 0;  // a short count tells libcurl to stop
  }
  return bytes;
}

int reportProgress(void* userData, curl_off_t total, curl_off_t received,
                   curl_off_t, curl_off_t) {
  auto* sink = static_cast<FileSink*>(userData);
  long status = 0;
  if (curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status) ==
          CURLE_OK &&
      isSuccess(status))
    (*sink->progress)(static_cast<std::uint64_t>(received),
                      static_cast<std::uint64_t>(total));
  return 0;
}

}  // namespace

bool updateBaseUrl(std::string* base, std::string* err) {
  std::string url = environmentVariable(kBaseUrlVariable);
  if (url.empty()) url = LAUNCHER_DEFAULT_UPDATE_BASE_URL;
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    *err = "the update server address is not an http:// or https:// address: " +
           url;
    return false;
  }
  if (url.back() != '/') url += '/';
  *base = url;
  return true;
}

bool fetchText(const std::string& url, std::size_t maxBytes,
               const TransferOptions& options, std::string* body,
               std::string* err) {
  CurlGlobal global;
  if (global.code != CURLE_OK) {
    *err = curl_easy_strerror(global.code);
    return false;
  }
  char errorBuffer[CURL_ERROR_SIZE];
  CurlHandle curl(nullptr, &curl_easy_cleanup);
  if (!newTransfer(url, options, errorBuffer, &curl, err)) return false;

  body->clear();
  TextSink sink{body, maxBytes};
  CURLcode rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendText);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  if (rc != CURLE_OK) {
    *err = curl_easy_strerror(rc);
    return false;
  }
  if (!perform(curl.get(), errorBuffer, err)) {
    if (sink.tooLarge)
      *err = "the answer is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  return true;
}

bool downloadFile(const std::string& url, const std::string& path,
                  const TransferOptions& options,
                  const ProgressFunction& progress, std::string* err) {
  const std::string failedDownload = "Failed to download " + url + ": ";
  const std::string failedWrite = "Failed to write file " + path + ": ";
  CurlGlobal global;
  if (global.code != CURLE_OK) {
    *err = failedDownload + curl_easy_strerror(global.code);
    return false;
  }
  char errorBuffer[CURL_ERROR_SIZE];
  CurlHandle curl(nullptr, &curl_easy_cleanup);
  std::string reason;
  if (!newTransfer(url, options, errorBuffer, &curl, &reason)) {
    *err = failedDownload + reason;
    return false;
  }

  TempFile temp;
  if (!temp.create(path, &reason)) {
    *err = failedWrite + reason;
    return false;
  }
  FileSink sink{curl.get(), temp.file(), &progress, 0, ""};
  CURLcode rc =
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeToFile);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  if (rc == CURLE_OK && progress) {
    rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, reportProgress);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }
  if (rc != CURLE_OK) {
    *err = failedDownload + curl_easy_strerror(rc);
    return false;
  }
  if (!perform(curl.get(), errorBuffer, &reason)) {
    if (sink.refusedStatus)
      reason = "HTTP " + std::to_string(sink.refusedStatus);
    *err =
        sink.error.empty() ? failedDownload + reason : failedWrite + sink.error;
    return false;
  }
  if (!temp.commit(&reason)) {
    *err = failedWrite + reason;
    return false;
  }
  return true;
}

}  // namespace launcher
