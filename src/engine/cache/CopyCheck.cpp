/*
 * Decides how far the bytes of a fetched copy can be relied on before and after its check. A
 * failed check travels as an ordinary input/output error with an extra userInfo key, so code
 * unaware of the mark still sees a failure. Digest comparisons meet in digestIsEtag(), which
 * normalises the ETag only.
 */
#include "engine/cache/CopyCheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "engine/cache/VersionPin.h"
#include "foundation/HexText.h"

namespace korimo {

namespace {

constexpr const char* kDisagreementKey = "KorimoCopyDisagrees";

}  // namespace

Error copyDisagreement(const std::string& reason) {
  Error error = inputOutputError(reason);
  error.userInfo[kDisagreementKey] = "1";
  return error;
}

bool isCopyDisagreement(const Error& error) { return error.userInfo.count(kDisagreementKey) != 0; }

bool digestIsEtag(const std::string& md5Hex, const std::string& etag) {
  std::string expected = etag;
  if (expected.size() >= 2 && expected.front() == '"' && expected.back() == '"') {
    expected = expected.substr(1, expected.size() - 2);
  }
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return md5Hex == expected;
}

std::int64_t answerableBeforeCheck(std::int64_t have, std::optional<std::int64_t> objectSize,
                                   const std::string& etag) {
  if (!objectSize) return 0;
  if (*objectSize < heldWholeBelow && VersionPin::isContentDigest(etag)) return 0;
  // For a 20 MiB object with 19.5 MiB fetched, the limit is 20 - 1 = 19 MiB, so 19 MiB may be
  // answered. The inner max keeps the upper bound at 0 for objects shorter than the tail;
  // std::clamp is undefined when its upper bound lies below the lower.
  return std::clamp<std::int64_t>(have, 0, std::max<std::int64_t>(0, *objectSize - heldTail));
}

bool bytesMatchDigest(std::string_view bytes, const std::string& etag) {
  // False also covers an ETag that is no digest, so it means "not confirmed" and does not prove
  // the bytes wrong.
  if (!VersionPin::isContentDigest(etag)) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return false;
  return digestIsEtag(hexText(digest, length), etag);
}

}  // namespace korimo
