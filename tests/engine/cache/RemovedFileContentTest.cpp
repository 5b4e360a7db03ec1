// The content a removed open file keeps, on a real unnamed data file: reads
// answer the valid bytes only (EIO past them, a clean end at the size),
// writes and truncation make what they leave valid and move the size, a
// change waits for the stopped download first and changes nothing when it
// does not end, and a copy found wrong reads nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "engine/cache/DataFile.h"
#include "engine/cache/RemovedFileContent.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

std::string objectBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

class RemovedFileContentTest : public ::testing::Test {
 protected:
  // A data file holding the first `have` bytes of a `size`-byte object.
  RemovedFileContent::Kept kept(std::size_t have, std::int64_t size, std::int64_t valid) {
    auto file = DataFile::createUnnamed(folder.path().string());
    EXPECT_TRUE(file);
    if (!file) return {};
    EXPECT_EQ(file.value()->writeAt(object.data(), have, 0), static_cast<long>(have));
    RemovedFileContent::Kept k;
    k.file = file.value();
    k.size = size;
    k.valid = valid;
    return k;
  }

  // The answer of a read: the bytes, or "E<errno>".
  static std::string read(const RemovedFileContent& content, off_t offset, std::size_t size) {
    std::string buffer(size, '\0');
    const long n = content.read(buffer.data(), size, offset);
    if (n < 0) return "E" + std::to_string(-n);
    return buffer.substr(0, static_cast<std::size_t>(n));
  }

  test::TempDir folder;
  const std::string object = objectBytes(200);
};

TEST_F(RemovedFileContentTest, ReadsAnswerOnlyValidBytesAndChangesMakeTheirBytesValid) {
  // 60 bytes of a 100-byte object here, the first 50 of them valid.
  RemovedFileContent content(kept(60, 100, 50));
  const std::string eio = "E" + std::to_string(EIO);
  struct Read {
    off_t offset;
    std::size_t size;
    std::string answer;
  };
  auto expectReads = [&](const char* when, std::initializer_list<Read> reads) {
    for (const Read& r : reads) {
      EXPECT_EQ(read(content, r.offset, r.size), r.answer) << when << ": " << r.offset << "+" << r.size;
    }
  };
  expectReads("as kept", {{0, 50, object.substr(0, 50)},
                          {10, 30, object.substr(10, 30)},
                          {40, 20, eio},  // reaches past the valid bytes, into bytes that are here
                          {70, 10, eio},
                          {95, 50, eio},
                          {100, 10, ""},
                          {150, 10, ""}});
  ASSERT_EQ(content.attributes()->size, 100u);

  // A write inside the size is valid on its own; one past the size leaves
  // zeros between, which are valid too.
  ASSERT_EQ(content.write("XYZ", 3, 70), 3);
  ASSERT_EQ(content.write("end", 3, 120), 3);
  expectReads("written", {{70, 3, "XYZ"},
                          {69, 3, eio},
                          {100, 23, std::string(20, '\0') + "end"},
                          {0, 50, object.substr(0, 50)},
                          {120, 10, "end"}});
  ASSERT_EQ(content.attributes()->size, 123u);

  // A shorter size cuts the valid bytes; a longer one adds zeros.
  ASSERT_TRUE(content.truncate(45));
  expectReads("cut", {{0, 100, object.substr(0, 45)}, {70, 3, ""}});
  ASSERT_TRUE(content.truncate(80));
  expectReads("grown", {{0, 100, object.substr(0, 45) + std::string(35, '\0')}});
  ASSERT_EQ(content.attributes()->size, 80u);
  // Writes to join the valid parts make them one.
  ASSERT_TRUE(content.truncate(0));
  ASSERT_EQ(content.write("abc", 3, 0), 3);
  ASSERT_EQ(content.write("def", 3, 3), 3);
  expectReads("joined", {{0, 10, "abcdef"}});
}

TEST_F(RemovedFileContentTest, BytesPastTheSizeInTheDataFileNeverShow) {
  // The data file holds more than the size (a download of another version):
  // a file grown by truncation or a write past its end reads zeros there.
  RemovedFileContent grown(kept(150, 100, 0));
  ASSERT_TRUE(grown.truncate(110));
  EXPECT_EQ(read(grown, 100, 20), std::string(10, '\0'));
  RemovedFileContent written(kept(150, 100, 0));
  ASSERT_EQ(written.write("!", 1, 105), 1);
  EXPECT_EQ(read(written, 100, 20), std::string(5, '\0') + "!");
}

TEST_F(RemovedFileContentTest, AChangeWaitsForTheDownloadAndChangesNothingWithoutItsEnd) {
  RemovedFileContent::Kept k = kept(60, 100, 50);
  int waits = 0;
  bool ends = false;
  k.settle = [&] {
    ++waits;
    return ends;
  };
  RemovedFileContent content(std::move(k));
  EXPECT_EQ(content.write("XYZ", 3, 0), -EIO);
  EXPECT_EQ(content.truncate(10).error().code, EIO);
  EXPECT_EQ(read(content, 0, 50), object.substr(0, 50));
  EXPECT_EQ(content.attributes()->size, 100u);

  ends = true;
  ASSERT_EQ(content.write("XYZ", 3, 0), 3);
  ASSERT_TRUE(content.truncate(10));
  EXPECT_EQ(read(content, 0, 50), "XYZ" + object.substr(3, 7));
  EXPECT_EQ(waits, 3);  // never again once the download had ended
}

TEST_F(RemovedFileContentTest, ACopyFoundWrongReadsNothing) {
  RemovedFileContent::Kept k = kept(60, 100, 50);
  auto spoiled = std::make_shared<std::atomic<bool>>(false);
  k.spoiled = spoiled;
  RemovedFileContent content(std::move(k));
  EXPECT_EQ(read(content, 0, 10), object.substr(0, 10));
  spoiled->store(true);
  EXPECT_EQ(read(content, 0, 10), "E" + std::to_string(EIO));
}

}  // namespace
}  // namespace korimo
