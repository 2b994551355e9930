/*
 * Initialises the libraries, reads the trusted release keys and puts the outcome in one line of
 * text, which can also be read back here. runSelfTestMode loads first and prints after, so the
 * line with the keys appears only when every step has passed. The writer and the strict reader of
 * that line share the constants below, so a change to one of them changes both sides at once.
 */
#include "selftest.h"

#include <curl/curl.h>
#include <libdeflate.h>
#include <zip.h>

#include <iostream>
#include <memory>

#include "build.h"
#include "releasekeys.h"
#include "status.h"

namespace launcher {
namespace {

constexpr char kLinePrefix[] = "Launcher ";
constexpr char kKeysWord[] = " keys ";
constexpr char kNoKeys[] = "none";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A version as selfTestLine's line can carry it back: it ends at the first
// blank.
bool isVersionText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and so be
    // refused as if they were control characters.
    if (byte <= ' ' || byte == 0x7f) return false;
  }
  return true;
}

bool isKeyId(const std::string& text) {
  if (text.size() != 2 * kKeyIdSize) return false;
  for (char c : text)
    if (!isHexDigit(c)) return false;
  return true;
}

struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
  }
};

// Everything a run of the launcher needs before it reads a file, in the
// order a run needs it.
Status loadEverything(std::vector<PublicKey>* keys) {
  // Declared before the multi handle, so that it is destroyed after it: the global cleanup must
  // come last.
  CurlGlobal curl;
  if (curl.code != CURLE_OK)
    return Status::failed(std::string("libcurl could not be initialized: ") +
                          curl_easy_strerror(curl.code));
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(
      curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return Status::failed("libcurl could not make a multi handle");
  // sodium_init returns 1 when the library was initialised already, so only a negative value is a
  // failure.
  if (sodium_init() < 0)
    return Status::failed("libsodium could not be initialized");
  const char* zipVersion = zip_libzip_version();
  if (!zipVersion || !*zipVersion)
    return Status::failed("libzip does not tell its version");
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater)
    return Status::failed("libdeflate could not make a decompressor");
  return trustedReleaseKeys(keys).within("release keys");
}

}  // namespace

std::string selfTestLine(const std::string& version,
                         const std::vector<PublicKey>& keys) {
  std::string line = kLinePrefix + version + kKeysWord;
  if (keys.empty()) return line + kNoKeys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) line += ',';
    line += keys[i].id();
  }
  return line;
}

bool parseSelfTestLine(const std::string& out, std::string* version,
                       std::vector<std::string>* keyIds) {
  std::string line = out;
  // The line end is required, so output cut short is refused even where what came looks whole. A
  // second line is refused further down, as its characters fit neither a key id nor "none".
  if (line.empty() || line.back() != '\n') return false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string prefix = kLinePrefix;
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t blank = line.find(' ', prefix.size());
  if (blank == std::string::npos) return false;
  const std::string parsedVersion =
      line.substr(prefix.size(), blank - prefix.size());
  if (!isVersionText(parsedVersion) ||
      line.compare(blank, sizeof kKeysWord - 1, kKeysWord) != 0)
    return false;
  // For "Launcher 1.2 keys none" the prefix is 9 long, the blank is at 12 and the list starts at
  // 12 + 6 = 18.
  const std::string list = line.substr(blank + sizeof kKeysWord - 1);
  std::vector<std::string> ids;
  if (list != kNoKeys) {
    size_t at = 0;
    for (;;) {
      const size_t comma = list.find(',', at);
      // At the last id the count is npos, which takes the rest. An empty list, or a comma at the
      // end, gives an empty id, which isKeyId refuses.
      ids.push_back(
          list.substr(at, comma == std::string::npos ? comma : comma - at));
      if (!isKeyId(ids.back())) return false;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  *version = parsedVersion;
  *keyIds = std::move(ids);
  return true;
}

int runSelfTestMode() {
  std::vector<PublicKey> keys;
  const Status status = loadEverything(&keys);
  if (!status.ok()) {
    std::cout << kLinePrefix << kLauncherBuildVersion
              << " self-test failed: " << status.text() << std::endl;
    return kSelfTestFailed;
  }
  std::cout << selfTestLine(kLauncherBuildVersion, keys) << std::endl;
  // std::endl has flushed by now, so a line that could not be written out shows in the stream's
  // state.
  return std::cout.good() ? 0 : kSelfTestFailed;
}

}  // namespace launcher
