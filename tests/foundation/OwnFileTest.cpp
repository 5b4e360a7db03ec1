// Data files are opened only as regular files of this user, never through a
// link: a table of what may be planted at a data file's name (a link to a
// file outside, a fifo, a folder, another user's file) against the opens
// the program makes, and the joins of a data file's path that refuse a
// folder that could not be had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/OwnFile.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

struct Planted {
  const char* what;
  // Puts it at `name`; `outside` is a file of the user outside the folder.
  std::function<void(const fs::path& name, const fs::path& outside)> plant;
  int openErrno;  // what every open answers (0: it opens; -1: refused, errno as the open found it)
  bool needsRoot;
};

TEST(OwnFile, OpensOnlyARegularFileOfThisUserNeverThroughALink) {
  const Planted table[] = {
      {"a regular file of this user", [](const fs::path& n, const fs::path&) { writeText(n, "own"); }, 0, false},
      {"a link to a file outside", [](const fs::path& n, const fs::path& o) { fs::create_symlink(o, n); }, ELOOP,
       false},
      {"a dangling link", [](const fs::path& n, const fs::path& o) { fs::create_symlink(o.string() + "-gone", n); },
       ELOOP, false},
      {"a fifo", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, -1, false},
      {"a folder", [](const fs::path& n, const fs::path&) { fs::create_directory(n); }, EISDIR, false},
      {"another user's file",
       [](const fs::path& n, const fs::path&) {
         writeText(n, "theirs");
         ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0);
       },
       EPERM, true},
  };
  struct Open {
    const char* how;
    int flags;
  };
  const Open opens[] = {{"read", O_RDONLY},
                        {"read and write", O_RDWR},
                        {"create", O_WRONLY | O_CREAT},
                        {"create and empty", O_WRONLY | O_CREAT | O_TRUNC}};
  for (const Planted& row : table) {
    if (row.needsRoot && ::geteuid() != 0) {
      ADD_FAILURE() << row.what << ": needs root to give a file to another user";
      continue;
    }
    for (const Open& open : opens) {
      SCOPED_TRACE(std::string(row.what) + ", " + open.how);
      test::TempDir dir("korimo-ownfile");
      const fs::path outside = dir.path() / "outside.txt";
      writeText(outside, "not the program's");
      const fs::path name = dir.path() / "data";
      row.plant(name, outside);
      const int fd = openOwnRegularFile(name.string(), open.flags);
      if (row.openErrno == 0) {
        EXPECT_GE(fd, 0) << std::strerror(-fd);
        if (fd >= 0) {
          // Blocking again: the fifo guard does not stay on the file.
          EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
          ::close(fd);
        }
      } else {
        // A fifo is refused by the open itself (ENXIO, for writing) or
        // after it (EPERM).
        EXPECT_LT(fd, 0);
        if (row.openErrno > 0) {
          EXPECT_EQ(fd, -row.openErrno);
        }
        if (fd >= 0) ::close(fd);
      }
      // Whatever was planted, nothing outside changed, nothing was emptied.
      EXPECT_EQ(test::fileContents(outside), "not the program's");
      if (std::string(row.what) == "another user's file") {
        EXPECT_EQ(test::fileContents(name), "theirs");
      }
      EXPECT_FALSE(fs::exists(outside.string() + "-gone"));
      EXPECT_EQ(isOwnRegularFile(name.string()), row.openErrno == 0);
    }
  }
}

TEST(OwnFile, AFileInAFolderThatCouldNotBeHadHasNoPath) {
  const struct {
    const char *folder, *name, *expected;
  } table[] = {
      {"/var/x/.uploads", "0A0B", "/var/x/.uploads/0A0B"},
      {"/var/x/.uploads/", "0A0B", "/var/x/.uploads/0A0B"},
      {"", "0A0B", ""},                 // the refused folder
      {"relative/folder", "0A0B", ""},  // never below the working directory
      {"/var/x", "", ""},
      {"/var/x", "..", ""},
      {"/var/x", "a/b", ""},
  };
  for (const auto& row : table) {
    EXPECT_EQ(fileInFolder(row.folder, row.name), row.expected) << "'" << row.folder << "' + '" << row.name << "'";
  }
}

}  // namespace
}  // namespace korimo
