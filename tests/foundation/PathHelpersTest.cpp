/*
 * Checks the path string helpers against tables of input and expected output; each table is walked
 * with non-fatal checks, so one wrong row does not hide the others. The component and extension
 * tables need nothing on disk. The tilde and standardizing tables take the home folder from the
 * platform layer, and one standardizing test builds real folders and a symbolic link. The last
 * test covers the form handed to the file system, the one conversion here that answers with a
 * POSIX error when it fails.
 */
#include "foundation/PathHelpers.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/xdg/XdgPaths.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

using namespace std::string_literals;

// One row for a helper that turns one string into another; the input is printed on failure to
// identify the row.
struct Unary {
  std::string in;
  std::string out;
};

TEST(PathHelpersTest, AppendingPathComponent) {
  struct Case {
    std::string path, component, out;
  };
  // Repeated separators collapse and a trailing one is dropped, so "/usr/" plus "/bin/" gives
  // "/usr/bin". An empty path adds no leading slash, which keeps "scratch.tiff" relative. Only the
  // root itself ends in a slash.
  const std::vector<Case> cases = {
      {"/tmp", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/tmp/", "scratch.tiff", "/tmp/scratch.tiff"},
      {"/", "scratch.tiff", "/scratch.tiff"},
      {"", "scratch.tiff", "scratch.tiff"},
      {"", "", ""},
      {"/", "", "/"},
      {"/usr/", "", "/usr"},
      {"/usr", "/bin", "/usr/bin"},
      {"/usr/", "/bin/", "/usr/bin"},
      {"usr", "bin/", "usr/bin"},
      {"", "/usr/", "/usr"},
      {"/a//b", "c", "/a/b/c"},
      {"/a", "b/c", "/a/b/c"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendingPathComponent(c.path, c.component), c.out)
        << "\"" << c.path << "\" + \"" << c.component << "\"";
  }
}

TEST(PathHelpersTest, DeletingLastPathComponent) {
  // A trailing slash is not a component of its own: "/tmp/lock/" loses "lock" and gives "/tmp".
  // The root stays the root, and a single relative name leaves an empty string, not ".".
  const std::vector<Unary> cases = {
      {"/tmp/scratch.tiff", "/tmp"}, {"/tmp/lock/", "/tmp"}, {"/tmp/", "/"},
      {"/tmp", "/"},                 {"/", "/"},             {"", ""},
      {"scratch.tiff", ""},          {"a/b", "a"},           {"//a//b//", "/a"},
      {"///", "/"},                  {"a/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deletingLastPathComponent(c.in), c.out) << c.in;
}

TEST(PathHelpersTest, LastPathComponent) {
  // Slashes at the end are passed over, so "/tmp/" answers "tmp". A path made only of slashes
  // answers "/", which keeps it apart from the empty path.
  const std::vector<Unary> cases = {
      {"/tmp/scratch.tiff", "scratch.tiff"}, {"/tmp/scratch", "scratch"}, {"/tmp/", "tmp"},
      {"scratch///", "scratch"},             {"/", "/"},                  {"", ""},
      {"///", "/"},                          {"a", "a"},                  {"/a//b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.in), c.out) << c.in;
}

TEST(PathHelpersTest, PathExtension) {
  // The extension follows the last dot of the last component: "a.tar.gz" gives "gz", while
  // "/a.b/c" has none because its dot is in the folder name. A dot that starts the name does not
  // count, so "/.profile" has none but ".scratch.tiff" has "tiff".
  const std::vector<Unary> cases = {
      {"/tmp/scratch.tiff", "tiff"},   {".scratch.tiff", "tiff"}, {"/tmp/scratch", ""},
      {"/tmp/", ""},                   {"/tmp/scratch..tiff", "tiff"},
      {"/a.b/c", ""},                  {"/.profile", ""},         {".", ""},
      {"..", ""},                      {"/a/..", ""},             {"a.tar.gz", "gz"},
      {"a.txt/", "txt"},               {"a.", ""},                {"/", ""},
      {"/x/name.mountencr2", "mountencr2"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathExtension(c.in), c.out) << c.in;
}

TEST(PathHelpersTest, DeletingPathExtension) {
  // Only the last dot and what follows it go, so "scratch..tiff" keeps one dot. "a." becomes "a"
  // although pathExtension answers an empty string for it.
  const std::vector<Unary> cases = {
      {"/tmp/scratch.tiff", "/tmp/scratch"}, {"/tmp/", "/tmp"},  {"scratch.bundle/", "scratch"},
      {"scratch..tiff", "scratch."},         {".tiff", ".tiff"}, {"/", "/"},
      {"a.b/c", "a.b/c"},                    {"a.", "a"},        {"..", ".."},
      {"/d/.profile", "/d/.profile"},        {"a.tar.gz", "a.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(deletingPathExtension(c.in), c.out) << c.in;
}

TEST(PathHelpersTest, AppendingPathExtension) {
  struct Case {
    std::string path, extension;
    // Empty for a refused call, which differs from a call that answers an empty string.
    std::optional<std::string> out;
  };
  // Refused are paths without a name to extend (empty or only slashes) and extensions with a
  // slash, which would start a new component. A trailing slash goes first: "/tmp/" plus "tiff"
  // gives "/tmp.tiff".
  const std::vector<Case> cases = {
      {"/tmp/scratch.old", "tiff", "/tmp/scratch.old.tiff"},
      {"/tmp/scratch.", "tiff", "/tmp/scratch..tiff"},
      {"/tmp/", "tiff", "/tmp.tiff"},
      {"scratch", "tiff", "scratch.tiff"},
      {"a//b", "c", "a/b.c"},
      {"", "tiff", std::nullopt},
      {"/", "tiff", std::nullopt},
      {"//", "tiff", std::nullopt},
      {"a", "/b", std::nullopt},
      {"a", "b/c", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendingPathExtension(c.path, c.extension), c.out) << c.path << " + " << c.extension;
  }
}

TEST(PathHelpersTest, ExpandingTildeInPath) {
  const std::string home = platform::homeDirectory();
  // With an empty home the rows below would expect "" and "/x" and prove little, so the test stops
  // here.
  ASSERT_FALSE(home.empty());
  // Only a tilde at the very start is expanded, and the name of an unknown user leaves the path as
  // it was.
  const std::vector<Unary> cases = {
      {"~", home},
      {"~/", home},
      {"~/x/", home + "/x"},
      {"~//x", home + "/x"},
      {"/abs/~", "/abs/~"},
      {"a~", "a~"},
      {"", ""},
      {"~no-such-user-korimo/x", "~no-such-user-korimo/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandingTildeInPath(c.in), c.out) << c.in;

  // The home of root differs between systems, so it is looked up; without such an entry this check
  // is left out.
  if (passwd* root = getpwnam("root"); root != nullptr && root->pw_dir != nullptr) {
    EXPECT_EQ(expandingTildeInPath("~root/x"), appendingPathComponent(root->pw_dir, "x"));
  }
}

TEST(PathHelpersTest, StandardizingPathReducesComponents) {
  const std::string home = platform::homeDirectory();
  // In an absolute path ".." removes the component before it, even when the folder does not exist,
  // and stops at the root: "/../x" gives "/x".
  const std::vector<Unary> cases = {
      {"~/a/./b//", home + "/a/b"},
      {"/no-such-korimo/b/../c", "/no-such-korimo/c"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/tmp/./x/", "/tmp/x"},
      {"a/../b", "a/../b"},  // relative: ".." stays
      {"a//./b", "a/b"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizingPath(c.in), c.out) << c.in;
}

TEST(PathHelpersTest, StandardizingPathResolvesLinksOnlyForParentReferences) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  // The temporary folder may itself be reached through a link. Resolving it first makes the
  // expected strings match resolved output.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real" / "sub");
  // The link points two levels down, so the two readings of "link/.." differ: cutting text would
  // give base, following the link gives base/real.
  fs::create_directory_symlink(base / "real" / "sub", base / "link");

  // ".." goes to the real parent of what the link points at.
  EXPECT_EQ(standardizingPath((base / "link" / "..").string()), (base / "real").string());
  EXPECT_EQ(standardizingPath((base / "link" / ".." / "sub").string()),
            (base / "real" / "sub").string());
  // Without "..", the link is left in place.
  EXPECT_EQ(standardizingPath((base / "link").string() + "/"), (base / "link").string());
}

TEST(PathHelpersTest, FileSystemRepresentation) {
  auto plain = fileSystemRepresentation("/a/b.txt");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "/a/b.txt");

  // The precomposed letter (C3 A9) comes back as a plain "e" followed by the combining accent (CC
  // 81).
  auto accented = fileSystemRepresentation("/caf\xC3\xA9");
  ASSERT_TRUE(accented.ok());
  EXPECT_EQ(*accented, "/cafe\xCC\x81");

  auto empty = fileSystemRepresentation("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  auto invalid = fileSystemRepresentation("/bad\xFF");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), posixError(EILSEQ));

  // The s suffix keeps the NUL and the "b" after it; a plain literal would arrive as "/a" and
  // pass.
  auto nul = fileSystemRepresentation("/a\0b"s);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), posixError(EINVAL));
}

}  // namespace
}  // namespace korimo
