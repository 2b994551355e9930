#include "version.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(VersionTest, VersionFromText) {
  struct Case {
    std::string text;
    std::string version;
  } cases[] = {
      {"1.4\n", "1.4"},
      {"1.4", "1.4"},      // no line end
      {"1.4\r\n", "1.4"},  // saved on Windows
      {"\xEF\xBB\xBF"
       "1.4\r\n",
       "1.4"},  // saved by an editor, with a BOM
      {" \t\v\f1.4 \t\r\n\n", "1.4"},
      {"release 7\n", "release 7"},  // a blank inside stays
      {"1.4\n2.0\n", "1.4\n2.0"},    // inner line ends stay (refused later)
      {"", ""},
      {" \r\n\t", ""},
      {"\xEF\xBB\xBF", ""},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},  // a BOM counts only at the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(versionFromText(c.text), c.version);
  }
}

TEST(VersionTest, CheckVersion) {
  struct Case {
    std::string version;
    bool ok;
    std::string err;
  } cases[] = {
      {"1.4", true, ""},
      {"release 7", true, ""},
      {"\xC3\xA9t\xC3\xA9", true, ""},  // UTF-8 is fine
      {"", false, "the version text is empty"},
      {"<html>\n<body>", false, "the version text holds a control character"},
      {std::string("1\0"
                   "2",
                   3),
       false, "the version text holds a control character"},
      {"1.4\x7F", false, "the version text holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.version));
    std::string err;
    EXPECT_EQ(checkVersion(c.version, &err), c.ok);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace launcher
