// The folder cipher and the block-wise encrypted I/O of a cached file: key
// derivation and one pass checked against the openssl command line tool,
// random writes and reads against a plain in-memory model, the edge cases
// of the block format, equality, and errors instead of garbage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypt/CCrypto.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/TestRemoteConnection.h"

extern char** environ;

namespace korimo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::hex;
constexpr std::size_t kBlock = 65536;

Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes randomByteVector(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::shared_ptr<CCrypto> cipher(const std::string& password) {
  auto made = CCrypto::withPassword(password);
  EXPECT_TRUE(made.ok());
  return made.ok() ? made.value() : nullptr;
}

// The openssl command line tool on PATH, if any.
std::optional<std::string> opensslTool() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Runs a program from an argument vector (no shell), its standard output
// into `stdoutFile`; answers its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, const fs::path& stdoutFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Decrypts a whole encrypted file the way the format defines it: every
// 65536-byte block one pass of its own.
Bytes decryptFile(const fs::path& path, CCrypto& crypto) {
  Bytes cipherText = readBytes(path);
  Bytes plain;
  for (std::size_t i = 0; i < cipherText.size(); i += kBlock) {
    auto n = std::min(kBlock, cipherText.size() - i);
    auto block = crypto.decrypt(std::span(cipherText.data() + i, n));
    EXPECT_TRUE(block.ok());
    if (!block.ok()) return {};
    plain.insert(plain.end(), block->begin(), block->end());
  }
  return plain;
}

TEST(CCryptoTest, KeyDerivationIsDeterministicAndMatchesPbkdf2) {
  auto a = cipher("correct horse");
  auto b = cipher("correct horse");
  auto c = cipher("correct horsf");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->key() && a->iv());
  EXPECT_EQ(a->key()->size(), 32u);
  EXPECT_EQ(a->key(), b->key());
  EXPECT_EQ(a->iv(), b->iv());
  EXPECT_NE(a->key(), c->key());
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*a->iv())[i], (*a->key())[2 * i]) << i;

  // An empty password would derive with no rounds at all; an overlong one
  // overflows the round count.
  EXPECT_FALSE(CCrypto::withPassword("").ok());
  EXPECT_FALSE(CCrypto::withPassword(std::string(214749, 'x')).ok());

  auto tool = opensslTool();
  if (!tool) GTEST_SKIP() << "no openssl command line tool on PATH to cross-check the derivation";
  test::TempDir dir;
  const std::string password = "correct horse";
  int rc = run({*tool, "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt", "pass:" + password, "-kdfopt",
                "salt:" + password + folderKeyTagPlainNames, "-kdfopt",
                "iter:" + std::to_string(password.size() * 10000), "PBKDF2"},
               dir / "key.txt");
  ASSERT_EQ(rc, 0);
  auto text = readBytes(dir / "key.txt");
  std::string expected;
  for (auto ch : text) {
    if (std::isxdigit(ch)) expected += static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(hex(*a->key()), expected);
}

TEST(CCryptoTest, OnePassMatchesOpensslCfb) {
  auto tool = opensslTool();
  if (!tool) GTEST_SKIP() << "no openssl command line tool on PATH for the known answer";
  auto crypto = cipher("folder password");
  ASSERT_TRUE(crypto);
  std::mt19937_64 rng(7);
  test::TempDir dir;
  // A full block, and a length that is no multiple of the AES block (no
  // padding: the output has the input's length).
  for (std::size_t length : {kBlock, std::size_t{1000}}) {
    SCOPED_TRACE(length);
    Bytes plain = randomByteVector(rng, length);
    writeAll(dir / "plain", plain);
    ASSERT_EQ(run({*tool, "enc", "-aes-256-cfb", "-K", hex(*crypto->key()), "-iv", hex(*crypto->iv()), "-nopad", "-in",
                   (dir / "plain").string(), "-out", (dir / "cipher").string()},
                  dir / "stdout"),
              0);
    Bytes expected = readBytes(dir / "cipher");
    auto encrypted = crypto->encrypt(plain);
    ASSERT_TRUE(encrypted.ok());
    EXPECT_EQ(*encrypted, expected);
    auto decrypted = crypto->decrypt(expected);
    ASSERT_TRUE(decrypted.ok());
    EXPECT_EQ(*decrypted, plain);
  }
  auto empty = crypto->encrypt(Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto name = crypto->encryptData("Report.txt");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->size(), 10u);
  EXPECT_EQ(crypto->decryptData(*name).valueOr(""), "Report.txt");
}

TEST(CCryptoTest, EqualityByKeyBytes) {
  auto a = cipher("one");
  auto b = cipher("one");
  auto c = cipher("two");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *a);
  EXPECT_FALSE(*a == *c);
  c->setKey(a->key());  // the vector plays no part
  EXPECT_TRUE(*a == *c);
  a->setKey(std::nullopt);
  EXPECT_FALSE(*a == *b);
  b->setKey(std::nullopt);
  EXPECT_TRUE(*a == *b);
  // Without a key the cipher refuses every pass.
  EXPECT_FALSE(a->encrypt(Bytes{1, 2, 3}).ok());
}

class EncryptedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto);
    fs::create_directories(fs::path(entry->localUrl()).parent_path());
    writeAll(entry->localUrl(), {});
  }
  Bytes read(std::int64_t offset, std::int64_t length) {
    auto r = entry->readAndDecrypt(offset, length, crypto);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().localizedDescription());
    return r.ok() ? r.value() : Bytes{};
  }
  void write(const Bytes& data, std::int64_t offset) {
    Status s = entry->encryptAndWrite(data, offset, crypto);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().localizedDescription());
  }
  fs::path file() { return entry->localUrl(); }

  std::shared_ptr<test::TestRemoteConnection> connection = test::TestRemoteConnection::make();
  std::shared_ptr<cacheObj> entry = cacheObj::make(connection, true);
  std::shared_ptr<CCrypto> crypto = cipher("block password");
};

TEST_F(EncryptedFileTest, RandomWritesAndReadsMatchPlainModel) {
  std::mt19937_64 rng(20261214);
  Bytes model;
  auto pick = [&](std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng); };
  auto size = [&] { return static_cast<std::int64_t>(model.size()); };
  // 1200 operations (writes, truncations, reads) cross block boundaries a
  // few thousand times and keep the run within a CI time budget under the
  // sanitizers.
  for (int op = 0; op < 1200; ++op) {
    SCOPED_TRACE(op);
    const auto kind = pick(0, 9);
    if (kind < 5) {
      // Lengths from one byte to several blocks; offsets inside, at and
      // beyond the end, often near a block boundary.
      std::int64_t length = pick(0, 3) == 0 ? pick(1, 3 * 65536) : pick(1, 300);
      std::int64_t offset;
      switch (pick(0, 3)) {
        case 0: offset = size(); break;
        case 1: offset = pick(0, size() + 200000); break;
        default: offset = std::max<std::int64_t>(0, pick(1, size() / 65536 + 2) * 65536 + pick(-200, 200)); break;
      }
      if (size() > 600000) offset = pick(0, size());  // keep the file in check
      Bytes data = randomByteVector(rng, static_cast<std::size_t>(length));
      write(data, offset);
      if (static_cast<std::int64_t>(model.size()) < offset + length) model.resize(static_cast<std::size_t>(offset + length), 0);
      std::copy(data.begin(), data.end(), model.begin() + offset);
    } else if (kind == 9) {
      // A truncation, shorter or longer (inside a block, at a boundary, far
      // past the end): the new bytes read back as zeros.
      const std::int64_t length = pick(0, 2) == 0 ? pick(0, size() / 65536 + 2) * 65536 : pick(0, size() + 150000);
      Status s = entry->resizeEncrypted(length, crypto);
      ASSERT_TRUE(s.ok()) << s.error().localizedDescription();
      model.resize(static_cast<std::size_t>(length), 0);
    } else {
      std::int64_t offset = pick(0, size() + 70000);
      std::int64_t length = pick(0, 3) == 0 ? pick(0, 200000) : pick(0, 5000);
      Bytes expected;
      if (offset < size()) {
        auto end = std::min(size(), offset + length);
        expected.assign(model.begin() + offset, model.begin() + end);
      }
      ASSERT_EQ(read(offset, length), expected) << "offset " << offset << " length " << length;
    }
    if (op % 250 == 0 || op == 1199) {
      ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(file())), size());
      ASSERT_EQ(decryptFile(file(), *crypto), model);
    }
  }
}

TEST_F(EncryptedFileTest, BlockFormatEdgeCases) {
  std::mt19937_64 rng(3);
  // One byte into an empty file is one encrypted byte.
  write({0x41}, 0);
  EXPECT_EQ(fs::file_size(file()), 1u);
  EXPECT_EQ(readBytes(file()), *crypto->encrypt(Bytes{0x41}));

  // 65537 bytes are two blocks, the second of one byte, each its own pass.
  Bytes plain = randomByteVector(rng, 65537);
  write(plain, 0);
  Bytes onDisk = readBytes(file());
  ASSERT_EQ(onDisk.size(), 65537u);
  EXPECT_EQ(Bytes(onDisk.begin() + 65536, onDisk.end()), *crypto->encrypt(Bytes{plain[65536]}));
  EXPECT_EQ(read(0, 65537), plain);
  EXPECT_EQ(read(65536, 10), Bytes{plain[65536]});

  // Reading at or past the end answers nothing; near the end what is there.
  EXPECT_TRUE(read(131072, 10).empty());
  EXPECT_TRUE(read(65537, 10).empty());
  EXPECT_EQ(read(65531, 10), Bytes(plain.begin() + 65531, plain.end()));
}

TEST_F(EncryptedFileTest, WritePastTheEndReadsBackZerosInTheGap) {
  std::mt19937_64 rng(4);
  // An aligned block far past the end of an empty file, then a short write
  // past the end of a file that ends inside a block.
  Bytes block = randomByteVector(rng, 65536);
  write(block, 131072);
  Bytes model(131072, 0);
  model.insert(model.end(), block.begin(), block.end());
  EXPECT_EQ(decryptFile(file(), *crypto), model);

  Bytes tail = randomByteVector(rng, 10);
  write(tail, 400000);
  model.resize(400000, 0);
  model.insert(model.end(), tail.begin(), tail.end());
  EXPECT_EQ(decryptFile(file(), *crypto), model);
  EXPECT_EQ(read(0, 400010), model);
  // Writing nothing changes nothing, even far past the end.
  write({}, 10000000);
  EXPECT_EQ(fs::file_size(file()), 400010u);
}

TEST_F(EncryptedFileTest, WriteIntoTheDecryptedRegionLandsWhereItWasWritten) {
  std::mt19937_64 rng(5);
  Bytes model = randomByteVector(rng, 200000);
  write(model, 0);
  entry->dropPlaintextBuffers();  // no written region left in memory
  // A read leaves the decrypted region [65536, 131072) in memory; the write
  // inside it is merged there, at its place relative to the region's start.
  EXPECT_EQ(read(65600, 100), Bytes(model.begin() + 65600, model.begin() + 65700));
  Bytes patch = randomByteVector(rng, 50);
  write(patch, 100000);
  std::copy(patch.begin(), patch.end(), model.begin() + 100000);
  EXPECT_EQ(decryptFile(file(), *crypto), model);
  EXPECT_EQ(read(99990, 100), Bytes(model.begin() + 99990, model.begin() + 100090));
}

TEST_F(EncryptedFileTest, ChangedFileIsNotServedFromMemory) {
  std::mt19937_64 rng(6);
  Bytes model = randomByteVector(rng, 1000);
  write(model, 0);
  EXPECT_EQ(read(0, 1000), model);
  // Truncated behind the regions in memory: reads answer what the file
  // holds, and a write does not bring the cut bytes back.
  fs::resize_file(file(), 100);
  EXPECT_EQ(read(0, 1000), Bytes(model.begin(), model.begin() + 100));
  fs::resize_file(file(), 50);
  write({0xEE}, 60);
  Bytes expected(model.begin(), model.begin() + 50);
  expected.resize(60, 0);
  expected.push_back(0xEE);
  EXPECT_EQ(decryptFile(file(), *crypto), expected);
}

TEST_F(EncryptedFileTest, FailuresAnswerErrorsNotData) {
  std::mt19937_64 rng(8);
  Bytes model = randomByteVector(rng, 70000);
  write(model, 0);
  const Bytes before = readBytes(file());

  // A cipher that refuses the blocks: EIO, nothing in memory, nothing
  // written; with the key back the next read decrypts from the file again.
  auto key = crypto->key();
  crypto->setKey(std::nullopt);
  entry->dropPlaintextBuffers();
  auto refused = entry->readAndDecrypt(0, 10, crypto);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), posixError(EIO));
  Status notWritten = entry->encryptAndWrite(Bytes{1, 2, 3}, 5, crypto);
  EXPECT_FALSE(notWritten.ok());
  EXPECT_EQ(readBytes(file()), before);
  crypto->setKey(key);
  EXPECT_EQ(read(0, 70000), model);

  struct Case {
    const char* name;
    std::function<void()> breakFile;
    int error;
  };
  const std::vector<Case> cases = {
      {"missing local file", [&] { fs::remove(file()); }, ENOENT},
      {"local path is a folder", [&] { fs::remove(file()); fs::create_directory(file()); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(file(), before);
    EXPECT_EQ(read(0, 10), Bytes(model.begin(), model.begin() + 10));
    c.breakFile();
    auto r = entry->readAndDecrypt(0, 10, crypto);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.error);
    Status w = entry->encryptAndWrite(Bytes{9}, 3, crypto);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().isPosix());
    fs::remove_all(file());
  }
  EXPECT_FALSE(entry->readAndDecrypt(-1, 10, crypto).ok());
  EXPECT_FALSE(entry->readAndDecrypt(0, 10, nullptr).ok());
}

}  // namespace
}  // namespace korimo
