/*
 * Reads what a reply's headers tell of an object's content, and computes the MD5 that
 * S3Client::putObjectFile sends along with an upload. The two meet in kStoredMd5Header: the digest
 * written under it at upload is what contentTagsOf finds in a later reply. Neither keeps state
 * between calls.
 */
#include "platform/s3/ContentTags.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include "foundation/Error.h"
#include "foundation/HexText.h"
#include "foundation/Unicode.h"
#include "platform/s3/DigestContext.h"
#include "platform/s3/S3Client.h"

namespace korimo::platform {

S3ContentTags contentTagsOf(const S3Response& reply) {
  S3ContentTags tags;
  const std::string encryption = unicode::asciiLowercased(reply.header("x-amz-server-side-encryption"));
  // "AES256" leaves this false: only KMS and customer keys count here.
  tags.encryptedWithKeys = encryption == "aws:kms" || encryption == "aws:kms:dsse" ||
                           !reply.header("x-amz-server-side-encryption-customer-algorithm").empty();
  const std::string stored = unicode::asciiLowercased(reply.header(kStoredMd5Header));
  // Any other value leaves storedMd5 empty, just as a missing header does.
  if (stored.size() == 32 &&
      std::all_of(stored.begin(), stored.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    tags.storedMd5 = stored;
  }
  return tags;
}

Result<std::string> md5OfFileStart(int fd, std::uint64_t size) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return posixError(ENOMEM);
  std::array<char, 1 << 16> buffer{};
  std::uint64_t at = 0;
  while (at < size) {
    // Bytes past `size` stay out of the digest: for 70000 the reads ask for 65536, then 4464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError(errno);
    // A file that shrank cannot give the bytes the upload announces.
    if (n == 0) return posixError(EIO);
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    // Moves by what came, so a short read goes on from there.
    at += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hexText(digest, length);
}

}  // namespace korimo::platform
