/*
 * Checks the lookup of a loaded image's base address by file path, and the log line built from it,
 * against what dladdr reports for the same image. The expected addresses are taken at run time,
 * since they can differ from one run to the next. Two answers mean that there is no address: 0 for
 * a path where nothing is loaded, and 0xdeadbeaf for a path that is absent or empty.
 */
#include "foundation/LoadAddress.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "StderrCapture.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

// A function of the test program itself, to locate its image.
int localMarker() { return 42; }

// Lower-case digits without prefix or padding, so 255 gives "ff". The cast makes the argument fit
// %llx whichever type std::uint64_t is.
std::string hexNumber(std::uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(LoadAddressTest, FindsTheRunningProgram) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&localMarker), &info), 0);
  const std::uint64_t address = loadAddressOfExecutable(ownExecutable());
  EXPECT_NE(address, 0u);
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  // An image's base lies at or below the functions in it.
  EXPECT_LE(address, reinterpret_cast<std::uintptr_t>(&localMarker));

  // Reached through a symbolic link, it is the same file.
  test::TempDir dir;
  std::filesystem::create_symlink(ownExecutable(), dir / "alias");
  EXPECT_EQ(loadAddressOfExecutable((dir / "alias").string()), address);
}

TEST(LoadAddressTest, FindsASharedLibrary) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process. It still takes a
  // reference, which dlclose gives back; the symbol stays valid because the program itself keeps
  // the library loaded.
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  void* symbol = dlsym(libc, "getpid");
  dlclose(libc);
  Dl_info info{};
  ASSERT_NE(dladdr(symbol, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::uint64_t address = loadAddressOfExecutable(std::string(info.dli_fname));
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(info.dli_fbase)) << info.dli_fname;
  EXPECT_NE(address, loadAddressOfExecutable(ownExecutable()));
}

TEST(LoadAddressTest, UnknownAndMissingPaths) {
  EXPECT_EQ(loadAddressOfExecutable(std::string("/no/such/korimo-binary")), 0u);
  EXPECT_EQ(loadAddressOfExecutable(std::string("/bin/sh")), 0u);  // exists, not loaded
  EXPECT_EQ(loadAddressOfExecutable(std::nullopt), 0xdeadbeafu);
  EXPECT_EQ(loadAddressOfExecutable(std::string()), 0xdeadbeafu);
}

TEST(LoadAddressTest, FormatsTheLine) {
  EXPECT_EQ(dumpLoadAddresses2String(std::string("org.example.client"), std::nullopt),
            "org.example.client : load address (0xdeadbeaf)");
  // The name and the path fall back independently: a missing name becomes "unknown", while the
  // path alone decides the number.
  EXPECT_EQ(dumpLoadAddresses2String(std::nullopt, std::string("/no/such/korimo-binary")),
            "unknown : load address (0x0)");
  EXPECT_EQ(dumpLoadAddresses2String(std::string(), std::nullopt),
            "unknown : load address (0xdeadbeaf)");
  const std::string own = dumpLoadAddresses2String(std::string("app"), ownExecutable());
  EXPECT_EQ(own, "app : load address (0x" + hexNumber(loadAddressOfExecutable(ownExecutable())) + ")");
}

TEST(LoadAddressTest, WritesTheLineToTheLog) {
  const std::string expected = dumpLoadAddresses2String(std::string("app"), ownExecutable());
  test::StderrCapture capture;
  dumpLoadAddresses(std::string("app"), ownExecutable());
  const std::string log = capture.finish();
  EXPECT_NE(log.find(expected + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace korimo
