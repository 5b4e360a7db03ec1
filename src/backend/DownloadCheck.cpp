#include "backend/DownloadCheck.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "engine/cache/CopyCheck.h"
#include "engine/cache/VersionPin.h"
#include "foundation/Error.h"
#include "foundation/HexText.h"
#include "foundation/OwnFile.h"
#include "platform/s3/DigestContext.h"

namespace korimo {

namespace {

// Closes the descriptor it holds when it goes.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The MD5 of the bytes of the open file `fd` in lower-case hexadecimal; an
// error when the file cannot be read.
Result<std::string> md5OfFile(int fd) {
  platform::DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return posixError(ENOMEM);
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError(errno);
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hexText(digest, length);
}

}  // namespace

Status checkDownloadedCopy(const std::string& localFile, std::optional<std::uint64_t> size, const std::string& md5) {
  // Read as every data file is: a regular file of this user, never through
  // a link (a copy that is no such file is no copy of the object).
  const OpenFile file(openOwnRegularFile(localFile, O_RDONLY));
  if (file.fd < 0) return posixError(-file.fd);
  if (size) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return posixError(errno);
    if (static_cast<std::uint64_t>(st.st_size) != *size) {
      return inputOutputError("the copy holds " + std::to_string(st.st_size) + " bytes, the object " +
                              std::to_string(*size));
    }
  }
  if (!VersionPin::isContentDigest(md5)) return {};
  auto held = md5OfFile(file.fd);
  if (!held) return held.error();
  if (!digestIsEtag(*held, md5)) return inputOutputError("the copy's bytes are not those of the object's MD5 " + md5);
  return {};
}

Status checkRangeCount(std::uint64_t count, std::uint64_t offset, std::uint64_t length,
                       std::optional<std::uint64_t> size) {
  if (!size) {
    if (count <= length) return {};
    return inputOutputError("more bytes came than were asked for");
  }
  const std::uint64_t held = offset >= *size ? 0 : std::min(length, *size - offset);
  if (count == held) return {};
  return inputOutputError(std::to_string(count) + " bytes came where the object holds " + std::to_string(held));
}

}  // namespace korimo
