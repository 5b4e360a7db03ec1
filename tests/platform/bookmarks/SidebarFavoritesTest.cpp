/*
 * Drives the append and remove calls against a real bookmarks file under configHome() and compares
 * its full bytes afterwards. An append answers with the item's URI, which a later removal takes to
 * find its line, so the two calls meet only through the file and that text. The tests count on
 * starting without a bookmarks file: the first expects nothing but its own lines, and the last
 * expects no file at all after refused calls. The config home must therefore be fresh for each of
 * them.
 */
#include "platform/bookmarks/SidebarFavorites.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

namespace fs = std::filesystem;

fs::path bookmarksPath() { return fs::path(configHome()) / "gtk-3.0" / "bookmarks"; }

void writeFile(const fs::path& path, const std::string& text) {
  // An ofstream does not create folders: without this step the open would fail silently and the
  // test would run against no file.
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Older content is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SidebarFavoritesTest, AppendsPercentEncodedFileUris) {
  struct Case {
    std::string path;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"/home/u/.KorimoClient/My Volume", "file:///home/u/.KorimoClient/My%20Volume"},
      {"/v/100%", "file:///v/100%25"},
      {"/v/caf\xC3\xA9", "file:///v/caf%C3%A9"},
      {"/v/tab\there\nline", "file:///v/tab%09here%0Aline"},
      {"/v/a+b,c=d@e:f~!$&'()*_-.", "file:///v/a+b,c=d@e:f~!$&'()*_-."},
      {"/v/#?[]\"<>\\^`{|}", "file:///v/%23%3F%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  std::string expected;
  for (const auto& c : cases) {
    // Each byte outside the allowed set becomes its own escape with upper-case hex digits: the two
    // bytes C3 A9 give %C3%A9. A literal percent sign must turn into %25, or a reader would take
    // it for the start of an escape.
    EXPECT_EQ(appendFavoriteItemWithURL(c.path), c.uri);
    expected += c.uri + "\n";
  }
  EXPECT_EQ(test::fileContents(bookmarksPath()), expected) << "one line each, in order";
}

TEST(SidebarFavoritesTest, AnExistingEntryIsAnsweredAndNothingIsWritten) {
  const std::string original =
      "file:///home/u/Documents Documents\n"
      "sftp://host/share\n"
      "file:///home/u/My%20Volume Work\n"
      "file:///home/u/caf%c3%a9\n"
      "\n";
  writeFile(bookmarksPath(), original);
  // The stored line carries the label "Work" after a space. The match has to stop at that space,
  // and the answer leaves the label out.
  EXPECT_EQ(appendFavoriteItemWithURL("/home/u/My Volume"), "file:///home/u/My%20Volume");
  // A fresh encoding would give %C3%A9, but the list holds %c3%a9. The answer is the spelling in
  // the file, so the comparison cannot be one of plain URI texts.
  EXPECT_EQ(appendFavoriteItemWithURL("/home/u/caf\xC3\xA9"), "file:///home/u/caf%c3%a9")
      << "the same folder written with other escapes";
  EXPECT_EQ(test::fileContents(bookmarksPath()), original);
}

TEST(SidebarFavoritesTest, RemovalDropsOnlyThatUriAndKeepsTheRest) {
  // The URI stands here twice, bare and with a label, and both lines must go. My%20Volume2 begins
  // with the same text and must stay, which rules out a match by prefix.
  writeFile(bookmarksPath(),
            "file:///a First\n"
            "file:///home/u/My%20Volume\n"
            "file:///b\n"
            "file:///home/u/My%20Volume Label\n"
            "file:///home/u/My%20Volume2\n");
  ::chmod(bookmarksPath().c_str(), 0640);
  removeFavoriteItemWithItem("file:///home/u/My%20Volume");
  EXPECT_EQ(test::fileContents(bookmarksPath()),
            "file:///a First\n"
            "file:///b\n"
            "file:///home/u/My%20Volume2\n");
  struct stat st {};
  ASSERT_EQ(::stat(bookmarksPath().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the rewrite keeps the file's mode";

  // A URI that is not listed leaves the content as it was.
  removeFavoriteItemWithItem("file:///not/there");
  EXPECT_EQ(test::fileContents(bookmarksPath()),
            "file:///a First\n"
            "file:///b\n"
            "file:///home/u/My%20Volume2\n");
  for (const auto& entry : fs::directory_iterator(bookmarksPath().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "bookmarks") << "no temporary file left";
  }
}

TEST(SidebarFavoritesTest, AppendThenRemoveRoundTrips) {
  writeFile(bookmarksPath(), "file:///kept\n");
  auto item = appendFavoriteItemWithURL("/home/u/.KorimoClient/Box 1");
  // Stops the test on an empty answer, since the item is dereferenced below.
  ASSERT_TRUE(item);
  EXPECT_EQ(test::fileContents(bookmarksPath()), "file:///kept\n" + *item + "\n");
  removeFavoriteItemWithItem(*item);
  EXPECT_EQ(test::fileContents(bookmarksPath()), "file:///kept\n");
}

TEST(SidebarFavoritesTest, ALinkedBookmarksFileStaysALink) {
  test::TempDir elsewhere;
  fs::path target = elsewhere / "real-bookmarks";
  writeFile(target, "file:///x\n");
  fs::create_directories(bookmarksPath().parent_path());
  fs::create_symlink(target, bookmarksPath());
  ASSERT_TRUE(appendFavoriteItemWithURL("/y"));
  // Renaming a new file over this path would replace the link with a regular file. The new line
  // must arrive in the target instead.
  EXPECT_TRUE(fs::is_symlink(bookmarksPath()));
  EXPECT_EQ(test::fileContents(target), "file:///x\nfile:///y\n");
}

TEST(SidebarFavoritesTest, NothingForARelativePathOrAnUnwritableList) {
  EXPECT_FALSE(appendFavoriteItemWithURL("relative/folder"));
  EXPECT_FALSE(appendFavoriteItemWithURL(""));
  EXPECT_FALSE(fs::exists(bookmarksPath()));

  // A file where the folder should be: the list cannot be written.
  std::ofstream(fs::path(configHome()) / "gtk-3.0") << "not a folder";
  // The gtk-3.0 folder cannot be created while a regular file has its name. The failure shows as
  // an empty answer.
  EXPECT_FALSE(appendFavoriteItemWithURL("/some/folder"));
}

}  // namespace
}  // namespace korimo::platform
