/*
 * Computes multipart ETags from memory or from a file and compares them with those a server names.
 * Both sources feed CompositeDigest in order, which cuts the bytes into parts by itself, so the
 * size of the pieces fed in does not affect the result. An empty text stands for a digest that
 * could not be made, and compositeEtagIs never matches it.
 */
#include "backend/CompositeEtag.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "foundation/Error.h"
#include "foundation/HexText.h"
#include "foundation/OwnFile.h"
#include "platform/s3/DigestContext.h"

namespace korimo {

namespace {

using Digest = platform::DigestContext;

// Null when the context cannot be allocated or set up; callers check before use.
Digest newMd5() {
  Digest context(EVP_MD_CTX_new());
  if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) context.reset();
  return context;
}

std::string unquotedLower(const std::string& etag) {
  std::string plain = etag;
  // Needs two characters, so that a lone quote is not taken for both ends of a pair.
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"') plain = plain.substr(1, plain.size() - 2);
  std::transform(plain.begin(), plain.end(), plain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return plain;
}

// Takes the bytes of an object in order and answers its multipart ETag.
class CompositeDigest {
 public:
  // The part size must not be 0, since add() would then never get past its first byte; the
  // functions below refuse 0 first.
  explicit CompositeDigest(std::uint64_t partSize) : partSize_(partSize) {}

  bool add(const char* data, std::size_t n) {
    while (n > 0) {
      if (!part_ && !(part_ = newMd5())) return false;
      // Takes no more than the current part still needs. With a part size of 5, 12 bytes given at
      // once become parts of 5, 5 and 2, and the ETag ends in "-3".
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, partSize_ - inPart_));
      EVP_DigestUpdate(part_.get(), data, piece);
      inPart_ += piece;
      data += piece;
      n -= piece;
      if (inPart_ == partSize_) endPart();
    }
    return true;
  }

  // Call once, after the last add(): it closes the open part and so changes the state. When the
  // bytes end exactly on a part boundary no part is open and none is added, so 10 bytes in parts
  // of 5 give "-2"; no bytes at all give "-1".
  std::string finish() {
    // The last part, short or (for an empty object) empty.
    if (part_ || parts_ == 0) {
      if (!part_) part_ = newMd5();
      if (!part_) return {};
      endPart();
    }
    Digest whole = newMd5();
    if (!whole) return {};
    EVP_DigestUpdate(whole.get(), digests_.data(), digests_.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(whole.get(), digest, &length);
    return hexText(digest, length) + "-" + std::to_string(parts_);
  }

 private:
  void endPart() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(part_.get(), digest, &length);
    // The binary digest is kept, not its hexadecimal text, because the final MD5 runs over these
    // bytes.
    digests_.insert(digests_.end(), digest, digest + length);
    part_.reset();
    inPart_ = 0;
    ++parts_;
  }

  const std::uint64_t partSize_;
  Digest part_;
  std::uint64_t inPart_ = 0;
  std::uint64_t parts_ = 0;
  std::vector<unsigned char> digests_;
};

}  // namespace

std::optional<std::uint64_t> compositePartCount(const std::string& etag) {
  const std::string plain = unquotedLower(etag);
  const auto dash = plain.find('-');
  if (dash != 32 || dash + 1 >= plain.size()) return std::nullopt;
  if (!std::all_of(plain.begin(), plain.begin() + 32, [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  const char* first = plain.data() + dash + 1;
  const char* last = plain.data() + plain.size();
  const auto [end, error] = std::from_chars(first, last, count);
  // The number must fill the rest of the text: "-3x" and a count too large for 64 bits are
  // refused.
  if (error != std::errc() || end != last || count == 0) return std::nullopt;
  return count;
}

std::string compositeEtagOf(std::string_view bytes, std::uint64_t partSize) {
  if (partSize == 0) return {};
  CompositeDigest digest(partSize);
  if (!digest.add(bytes.data(), bytes.size())) return {};
  return digest.finish();
}

Result<std::string> compositeEtagOfFile(const std::string& localFile, std::uint64_t partSize) {
  if (partSize == 0) return posixError(EINVAL);
  const int fd = openOwnRegularFile(localFile, O_RDONLY);
  if (fd < 0) return posixError(-fd);
  CompositeDigest digest(partSize);
  std::vector<char> buffer(1 << 16);
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // errno is kept at once, as close() below may change it.
    if (n < 0) failed = errno;
    if (n <= 0) break;
    if (!digest.add(buffer.data(), static_cast<std::size_t>(n))) {
      failed = ENOMEM;
      break;
    }
  }
  ::close(fd);
  if (failed != 0) return posixError(failed);
  std::string etag = digest.finish();
  if (etag.empty()) return posixError(ENOMEM);
  return etag;
}

bool compositeEtagIs(const std::string& computed, const std::string& etag) {
  // The empty check keeps a failed computation from matching an empty ETag.
  return !computed.empty() && computed == unquotedLower(etag);
}

}  // namespace korimo
