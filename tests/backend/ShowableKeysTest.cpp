// Which keys the volume shows, and the log line that names the keys a
// listing left out.
#include <gtest/gtest.h>

#include <string>

#include "backend/ShowableKeys.h"
#include "foundation/StderrCapture.h"

namespace korimo {
namespace {

// Checks a table of keys against isShowableKey, then feeds refused keys to UnshownKeys and reads
// the log line it writes to stderr. Keys go in through add, and log prints one summary naming the
// bucket and prefix. StderrCapture has to exist before the first log call, and finish hands back
// the text that the checks search.
TEST(ShowableKeys, OnlyKeysWhosePartsAreAllNamesAreShown) {
  struct Row {
    std::string key;
    bool shown;
  };
  const Row rows[] = {
      {"x", true},
      {"a/b/c.txt", true},
      {"...", true},
      {".hidden/..x/x..", true},
      {"caf\xc3\xa9", true},
      {"", false},
      {"/", false},
      {"/abs", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/../zzz", false},
      {"a//b", false},
      {"./x", false},
      {"a/.", false},
      {"a/..", false},
      {"dirkey/", false},  // a marker, with bytes or not, is no file
      {"a/b/", false},
      {std::string("nul\0here", 8), false},
      {std::string("a/\0", 3), false},
  };
  for (const Row& row : rows) EXPECT_EQ(isShowableKey(row.key), row.shown) << row.key;
}

TEST(ShowableKeys, OneLineNamesTheFirstKeysShortened) {
  test::StderrCapture capture;
  UnshownKeys none;
  none.log("b", "f/");  // nothing left out: nothing said
  UnshownKeys few;
  few.add("f/../");
  few.add(std::string("f/\ttab\0", 7));
  few.log("b", "f/");
  UnshownKeys many;
  const std::string longKey = "f/" + std::string(200, 'k') + "/../x";
  many.add(longKey);
  // With longKey this makes seven keys; five are named, so the line ends in "and 2 more".
  for (int i = 0; i < 6; ++i) many.add("f/./" + std::to_string(i));
  many.log("b", "f/");
  const std::string text = capture.finish();

  EXPECT_EQ(text.find("Not listing", text.find("Not listing", text.find("Not listing") + 1) + 1), std::string::npos)
      << text;
  EXPECT_NE(text.find("Not listing 2 keys of b/f/ that the volume cannot show as a path: \"f/../\", \"f/\\x09tab\\x00\"\n"),
            std::string::npos)
      << text;
  // longKey has 2 + 200 + 5 = 207 bytes, and its first 120 ("f/" and 118 k's) are kept.
  EXPECT_NE(text.find("Not listing 7 keys of b/f/ that the volume cannot show as a path: \"f/" + std::string(118, 'k') +
                      "\xE2\x80\xA6 (207 bytes)\", \"f/./0\", \"f/./1\", \"f/./2\", \"f/./3\" and 2 more\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace korimo
