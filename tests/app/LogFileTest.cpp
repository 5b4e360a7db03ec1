// The log file's trim at start, at and around its threshold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/LogFile.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

// Byte i depends on i and on i / 13, so the text repeats after 169 bytes rather than 26: i = 1
// gives 'h' and i = 13 gives 'o'. A tail cut a few bytes off therefore compares unequal.
std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return bytes;
}

TEST(LogFile, TrimKeepsTheLastMebibyteOnlyAboveTheThreshold) {
  struct Case {
    std::uint64_t size;
    bool trimmed;
  };
  // The trim starts one byte above the threshold; a file of exactly that size stays whole. Each
  // size gets a fresh folder, so no round sees the file of another.
  for (const Case& c : {Case{logTrimThreshold - 1, false}, Case{logTrimThreshold, false},
                        Case{logTrimThreshold + 1, true}, Case{logTrimThreshold + 4096, true}}) {
    TempDir dir("log");
    const auto file = dir.path() / "KorimoClient.log";
    const std::string bytes = pattern(c.size);
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(trimLogFile(file.string()), c.trimmed) << c.size;
    const std::string now = test::fileContents(file);
    if (c.trimmed) {
      ASSERT_EQ(now.size(), logKeptTail);
      EXPECT_EQ(now, bytes.substr(bytes.size() - logKeptTail)) << "byte for byte, no line boundary";
    } else {
      EXPECT_EQ(now.size(), bytes.size());
    }
    // Checked for trimmed and untrimmed files alike: no sibling with the ".trim" suffix may remain
    // beside the log.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".trim"));
  }
}

TEST(LogFile, MissingFileIsNotCreatedByTheTrim) {
  TempDir dir("log");
  EXPECT_FALSE(trimLogFile((dir.path() / "none.log").string()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.log"));
}

TEST(LogFile, PathIsUnderTheStateFolder) {
  const std::string state = std::getenv("XDG_STATE_HOME");
  EXPECT_EQ(logFilePath(), state + "/korimo-client/KorimoClient.log");
}

}  // namespace
}  // namespace korimo::test
