#include "foundation/FileNameHelpers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "StderrCapture.h"
#include "foundation/Unicode.h"

namespace korimo {
namespace {

using namespace std::string_literals;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
const std::string kEAcute = "\xC3\xA9";          // U+00E9
const std::string kEAcuteNfd = "e\xCC\x81";      // e + U+0301

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FileNameHelpersTest, IllegalCharacterSet) {
  for (char32_t cp : {U'/', U'\0', U'\x01', U'\t', U'\n', U'\r', U'\x1F', U'\x7F', U'\u0085',
                      U'\u2028', U'\u2029', U'\u200D', U'\uFEFF', U'\u00AD'}) {
    EXPECT_TRUE(illegalFileNameCharacters(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', U' ', U'.', U':', U'\\', U'~', U'\u00E9', U'\u4E00', U'\U0001F600'}) {
    EXPECT_FALSE(illegalFileNameCharacters(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(FileNameHelpersTest, ContainsIllegalCharacters) {
  EXPECT_FALSE(containsIllegalFileNameCharacters("My Bucket " + kEAcute));
  EXPECT_FALSE(containsIllegalFileNameCharacters(""));
  EXPECT_TRUE(containsIllegalFileNameCharacters("a/b"));
  EXPECT_TRUE(containsIllegalFileNameCharacters("a\tb"));
  EXPECT_TRUE(containsIllegalFileNameCharacters("a\xE2\x80\xA8"));  // U+2028
  EXPECT_TRUE(containsIllegalFileNameCharacters("bad\xFF"));
}

TEST(FileNameHelpersTest, SanitizerRemovesIllegalCharactersAndDecomposes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a/b", "ab"},
      {"a\tb\nc\x01" "d", "abcd"},
      {"///", ""},
      {"\r\n", ""},
      {"a\0b"s, "ab"},
      {"a\xE2\x80\x8D" "b", "ab"},             // ZWJ (Cf)
      {"a\xC2\x85" "b\xE2\x80\xA9" "c", "abc"},  // U+0085, U+2029
      {kEAcute + "t" + kEAcute, kEAcuteNfd + "t" + kEAcuteNfd},
      {"report 2024.pdf", "report 2024.pdf"},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedFileName(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(FileNameHelpersTest, SanitizerCutsTo255Utf16Units) {
  EXPECT_EQ(sanitizedFileName(std::string(300, 'x')), std::string(255, 'x'));
  // Illegal characters are removed before the cut.
  EXPECT_EQ(sanitizedFileName(repeat("x/", 300)), std::string(255, 'x'));
}

TEST(FileNameHelpersTest, SanitizerNeverSplitsSurrogatePair) {
  // 254 + 2 UTF-16 units: the cut at 255 would fall inside the emoji. The
  // emoji is left out whole and the name stays usable.
  const std::string over = std::string(254, 'a') + kEmoji;
  EXPECT_EQ(sanitizedFileName(over), std::string(254, 'a'));
  // Different long names keep different results instead of sharing one
  // fixed replacement name.
  EXPECT_EQ(sanitizedFileName(std::string(254, 'b') + kEmoji), std::string(254, 'b'));
  // Emoji well inside both limits are kept.
  const std::string short_ = "photo " + kEmoji + kEmoji + ".jpg";
  EXPECT_EQ(sanitizedFileName(short_), short_);
}

TEST(FileNameHelpersTest, SanitizerCutsTo255BytesAfterDecomposition) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // 255 precomposed é = 255 units but 765 bytes in NFD: 85 whole pairs.
      {repeat(kEAcute, 255), repeat(kEAcuteNfd, 85)},
      // 100 CJK ideographs of 3 bytes: 85 fit.
      {repeat("\xE4\xB8\x80", 100), repeat("\xE4\xB8\x80", 85)},
      // 100 emoji of 4 bytes (200 units): 63 fit, the cut falls between two.
      {repeat(kEmoji, 100), repeat(kEmoji, 63)},
      // 253 + 2 units fit the unit limit, but 257 bytes do not: the emoji goes.
      {std::string(253, 'a') + kEmoji, std::string(253, 'a')},
      // Exactly 255 ASCII bytes are kept.
      {std::string(255, 'z'), std::string(255, 'z')},
  };
  for (const auto& c : cases) {
    const std::string out = sanitizedFileName(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(out.size(), maxFileNameBytes);
    EXPECT_TRUE(unicode::isValidUtf8(out));
  }
}

TEST(FileNameHelpersTest, SanitizerReplacesUnrepresentableNameAndLogsIt) {
  test::StderrCapture capture;
  const std::string out = sanitizedFileName("bad\xFFname");
  const std::string log = capture.finish();
  EXPECT_EQ(out, "<filename with unsupported characters>");
  EXPECT_EQ(out.size(), 38u);
  EXPECT_NE(log.find("bad filename: bad\xFFname"), std::string::npos) << log;
}

TEST(FileNameHelpersTest, EmailTest) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a@b.cd", true},
      {"john.doe+tag_1%x-y@mail.example.com", true},
      {"A@B.CD", true},
      {"a@b.cd.ef", true},
      {"a@b." + std::string(20, 'z'), true},
      {"a@b", false},
      {"a@b.c", false},
      {"a@b." + std::string(21, 'z'), false},
      {"a b@c.de", false},
      {" a@b.cd", false},
      {"a@b.cd ", false},
      {"a@@b.cd", false},
      {"@b.cd", false},
      {"a@.cd", false},
      {"a@b.c1", false},
      {kEAcute + "@b.cd", false},
      {"", false},
      {"a@b.cd\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEmail(c.text), c.valid) << c.text;
}

TEST(FileNameHelpersTest, EmailTestSurvivesVeryLongText) {
  // Would overflow the stack inside the regex matcher if it were matched.
  EXPECT_FALSE(isValidEmail(std::string(200000, 'a') + "@b.cd"));
  EXPECT_FALSE(isValidEmail("a@" + std::string(200000, 'b') + ".cd"));
  // The longest accepted length still matches.
  EXPECT_TRUE(isValidEmail(std::string(249, 'a') + "@b.cd"));   // 254 characters
  EXPECT_FALSE(isValidEmail(std::string(250, 'a') + "@b.cd"));  // 255 characters
}

TEST(FileNameHelpersTest, NewUUIDStrings) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = newUUIDString();
    EXPECT_EQ(u.size(), 36u);
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace korimo
