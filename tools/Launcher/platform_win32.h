// Windows-only helpers of the platform layer, open to its tests.
#pragma once

#include <string>
#include <vector>

namespace launcher {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// One command line that CommandLineToArgvW and the C runtime split back into
// exactly `program` and `args`.
std::wstring windowsCommandLine(const std::wstring& program,
                                const std::vector<std::wstring>& args);

}  // namespace launcher
