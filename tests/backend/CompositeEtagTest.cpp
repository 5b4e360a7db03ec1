// The ETag of an object uploaded in parts, computed from its bytes and a
// part size, and the part count read off such an ETag. The expected ETags
// were computed apart from this code (MD5 of the parts' binary MD5s).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "backend/CompositeEtag.h"

namespace korimo {
namespace {

struct CompositeRow {
  const char* bytes;
  std::uint64_t partSize;
  const char* etag;
};

TEST(CompositeEtagTest, EtagOfBytesCutIntoParts) {
  const CompositeRow rows[] = {
      {"abcdefghij", 4, "446feba4c1b5cc7ad93bf4d44a0e36ac-3"},   // a short last part
      {"abcdefgh", 4, "cb93ad6c9c920e2602b79a11ded63ddb-2"},     // parts end with the bytes
      {"abc", 4, "af5da9f45af7a300e3aded972f8ff687-1"},          // one part, shorter than the size
      {"", 4, "59adb24ef3cdbe0297f05b395827453f-1"},             // an empty object is one empty part
      {"abcdefghij", 1, "f2c9a2fe424cc1478bccfa1b54bec8d7-10"},  // a byte a part
  };
  char folder[] = "/tmp/korimo-composite-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/copy";
  for (const CompositeRow& row : rows) {
    SCOPED_TRACE(std::string(row.bytes) + " in parts of " + std::to_string(row.partSize));
    EXPECT_EQ(compositeEtagOf(row.bytes, row.partSize), row.etag);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << row.bytes;
    auto fromFile = compositeEtagOfFile(file, row.partSize);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(*fromFile, row.etag);
    EXPECT_TRUE(compositeEtagIs(*fromFile, "\"" + std::string(row.etag) + "\""));
  }
  // Other bytes of the same length are another ETag; so is another part size.
  EXPECT_FALSE(compositeEtagIs(compositeEtagOf("abcdefghiX", 4), rows[0].etag));
  EXPECT_FALSE(compositeEtagIs(compositeEtagOf("abcdefghij", 5), rows[0].etag));
  EXPECT_EQ(compositeEtagOf("abc", 0), "");
  EXPECT_FALSE(compositeEtagOfFile(file, 0));
  ::unlink(file.c_str());
  ::rmdir(folder);
}

TEST(CompositeEtagTest, PartCountOfAnEtag) {
  const struct {
    const char* etag;
    std::optional<std::uint64_t> parts;
  } rows[] = {
      {"\"446feba4c1b5cc7ad93bf4d44a0e36ac-3\"", 3},
      {"446FEBA4C1B5CC7AD93BF4D44A0E36AC-10000", 10000},
      {"\"446feba4c1b5cc7ad93bf4d44a0e36ac\"", std::nullopt},      // a plain MD5
      {"446feba4c1b5cc7ad93bf4d44a0e36ac-0", std::nullopt},        // no parts
      {"446feba4c1b5cc7ad93bf4d44a0e36ac-", std::nullopt},
      {"446feba4c1b5cc7ad93bf4d44a0e36ac-3x", std::nullopt},
      {"446feba4c1b5cc7ad93bf4d44a0e36a-3", std::nullopt},         // 31 digits
      {"z46feba4c1b5cc7ad93bf4d44a0e36ac-3", std::nullopt},
      {"\"17\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(compositePartCount(row.etag), row.parts) << row.etag;
}

}  // namespace
}  // namespace korimo
