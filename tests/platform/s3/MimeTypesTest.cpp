// MIME types from file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/mime/MimeTypes.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

TEST(MimeTypes, ReadsTableAndDefaultsToOctetStream) {
  test::TempDir dir;
  // The table covers tabs, a trailing comment, a type with no extensions and a line whose type has
  // no slash, which is ignored. txt appears twice, and the first line wins.
  std::ofstream(dir / "mime.types") << "# comment line\n"
                                       "text/plain\t\ttxt text   # trailing comment\n"
                                       "image/jpeg jpg jpeg\n"
                                       "application/x-empty\n"
                                       "bogus-line-without-slash abc\n"
                                       "text/other txt\n";
  MimeTypes table((dir / "mime.types").string());
  struct Row { const char* name; const char* type; };
  // Case is ignored and only the text after the last dot counts, so "a.tar.text" is looked up as
  // text. A leading dot, a trailing dot or a dot in a folder name gives no extension.
  const Row rows[] = {{"a.txt", "text/plain"},     {"dir.d/Photo.JPG", "image/jpeg"},
                      {"x.jpeg", "image/jpeg"},     {"noext", kDefaultMimeType},
                      {".jpg", kDefaultMimeType},   {"trailing.", kDefaultMimeType},
                      {"a.abc", kDefaultMimeType},  {"a.tar.text", "text/plain"},
                      {"dir.txt/file", kDefaultMimeType}};
  for (const auto& row : rows) EXPECT_EQ(table.typeForFileName(row.name), row.type) << row.name;

  // A table file that cannot be found is no error: the table is empty and lookups give the
  // default.
  MimeTypes missing((dir / "absent").string());
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(missing.typeForFileName("a.txt"), kDefaultMimeType);
}

TEST(MimeTypes, SystemTable) {
  // These expectations rest on the machine's own table.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "/etc/mime.types is not installed";
  EXPECT_EQ(mimeTypeForFileName("report.pdf"), "application/pdf");
  EXPECT_EQ(mimeTypeForFileName("index.HTML"), "text/html");
  EXPECT_EQ(mimeTypeForFileName("blob"), kDefaultMimeType);
}

}  // namespace
}  // namespace korimo::platform
