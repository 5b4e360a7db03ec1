#include "foundation/FormatDirectives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korimo::test {
namespace {

// Fills every text directive from `texts` by its index; other kinds and
// indices past the end stay as they stand.
std::string fillTexts(const std::string& format, const std::vector<std::string>& texts) {
  return fillDirectives(format, [&](std::size_t index, char kind) -> std::optional<std::string> {
    if (index >= texts.size() || (kind != '@' && kind != 's')) return std::nullopt;
    return texts[index];
  });
}

TEST(FormatDirectives, FillsPlainAndPositionalDirectivesAndKeepsTheRest) {
  struct Case {
    const char* format;
    std::vector<std::string> texts;
    const char* expected;
  };
  const Case cases[] = {
      {"%@ of %@", {"a", "b"}, "a of b"},
      {"%2$@ before %1$@", {"first", "second"}, "second before first"},
      {"100%% of %s", {"x"}, "100% of x"},
      {"%@ and %@", {"only"}, "only and %@"},          // nothing to fill: kept
      {"%d files in %@", {"zero", "one"}, "%d files in one"},  // a number directive keeps its place
      {"%0$@ %x %", {"a"}, "%0$@ %x %"},               // not directives
      {"%@", {"%@ %1$@"}, "%@ %1$@"},                  // filled text is not read again
      {"%lu and %zd and %qi", {}, "%lu and %zd and %qi"},
  };
  for (const auto& c : cases) EXPECT_EQ(fillTexts(c.format, c.texts), c.expected) << c.format;
}

TEST(FormatDirectives, TellsTheFillTheKindOfEachDirective) {
  std::string kinds;
  (void)fillDirectives("%ld %@ %2$u %zi %s", [&](std::size_t, char kind) -> std::optional<std::string> {
    kinds += kind;
    return std::string();
  });
  EXPECT_EQ(kinds, "d@uis");
}

}  // namespace
}  // namespace korimo::test
