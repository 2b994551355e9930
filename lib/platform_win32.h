// Windows-only helpers of the platform layer, open to its tests.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace launcher {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// One command line that CommandLineToArgvW and the C runtime split back into
// exactly `program` and `args`.
std::wstring windowsCommandLine(const std::wstring& program,
                                const std::vector<std::wstring>& args);

// `path` as every Win32 file call of the platform layer is given it, so
// that it may be longer than MAX_PATH: absolute, with backslashes, "." and
// ".." resolved, led by \\?\ (\\?\UNC\ for a share). A path already in
// that form is left as it is.
std::wstring longPath(const std::string& path);

// The proxy for a transfer from `url` in the current user's proxy settings,
// as WinHTTP gives them: `proxy` is "host:port" for every scheme, or
// entries "scheme=host:port" (http, https, socks) apart by ";" or blanks;
// `bypass` the hosts that are reached directly, apart by ";".
ProxySetting proxyFromWindowsSettings(const std::wstring& proxy,
                                      const std::wstring& bypass,
                                      const std::string& url);

}  // namespace launcher
