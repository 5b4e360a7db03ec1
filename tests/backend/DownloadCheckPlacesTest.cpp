// The check of a downloaded copy reads the copy as every data file is read:
// only a regular file of this user, never through a link, and a fifo at its
// name does not hold the check up. Anything else is no copy of the object,
// whatever bytes it leads to.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "backend/DownloadCheck.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;

constexpr const char* bytes = "hello";
constexpr const char* md5Etag = "\"5d41402abc4b2a76b9719d911017c592\"";  // the MD5 of "hello"
constexpr const char* multipartEtag = "\"5d41402abc4b2a76b9719d911017c592-2\"";  // not a digest: size only

TEST(DownloadCheckPlaces, OnlyARegularFileOfThisUserIsTakenAsTheCopy) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& copy, const fs::path& elsewhere)> plant;
    bool taken;
  };
  const Row table[] = {
      {"the copy itself", [](const fs::path& copy, const fs::path&) { std::ofstream(copy) << bytes; }, true},
      {"a link to a file with the same bytes",
       [](const fs::path& copy, const fs::path& elsewhere) { fs::create_symlink(elsewhere, copy); }, false},
      {"a fifo", [](const fs::path& copy, const fs::path&) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& copy, const fs::path&) { fs::create_directory(copy); }, false},
  };
  for (const Row& row : table) {
    for (const char* etag : {md5Etag, multipartEtag}) {
      SCOPED_TRACE(std::string(row.what) + ", ETag " + etag);
      test::TempDir tmp("korimo-downloadcheck");
      const fs::path elsewhere = tmp / "elsewhere";
      { std::ofstream(elsewhere) << bytes; }
      const fs::path copy = tmp / "copy";
      row.plant(copy, elsewhere);
      const Status checked = checkDownloadedCopy(copy.string(), std::uint64_t{5}, etag);
      EXPECT_EQ(static_cast<bool>(checked), row.taken) << (checked ? "" : checked.error().localizedDescription());
    }
  }
}

}  // namespace
}  // namespace korimo
