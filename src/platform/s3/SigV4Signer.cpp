/*
 * Computes the AWS Signature Version 4 of a request. signV4 first puts the date, payload hash and
 * any session token into the request's headers, then reduces the request to a canonical text,
 * hashes it and signs the hash with a key derived from the secret. It changes the request in place
 * and returns the authorization value without adding it to the headers. What is sent must match
 * what was signed, so signed headers, path and query must not change afterwards.
 */
#include "platform/s3/SigV4Signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "foundation/HexText.h"

namespace korimo::platform {
namespace {

// Answers the raw 32 bytes, not hex, because each result serves as the key of the next step. They
// may contain zero bytes, hence the explicit length.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Trims the value and folds runs of white space into one space.
std::string trimAll(const std::string& value) {
  std::string out;
  bool pendingSpace = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A run at the start leaves nothing pending, and one at the end is never written because no
      // character follows: "  a   b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// The name must be passed in lower case, since it is compared with lowered header names. Removing
// every earlier spelling lets a request be signed again without old and new values being joined.
void setHeader(S3Headers& headers, const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return lower(h.first) == name; }),
                headers.end());
  headers.emplace_back(name, value);
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexText(digest, sizeof digest);
}

std::string amzDate(Time time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string signV4(SigV4Request& request, const S3Credentials& credentials,
                   const std::string& region, const std::string& service, Time time) {
  const std::string date = amzDate(time);
  const std::string day = date.substr(0, 8);
  // These headers must be in place before the canonical map is built, or they would not be signed.
  setHeader(request.headers, "x-amz-date", date);
  setHeader(request.headers, "x-amz-content-sha256", request.payloadHash);
  if (!credentials.sessionToken.empty()) {
    setHeader(request.headers, "x-amz-security-token", credentials.sessionToken);
  }

  // Lower-case names, values of repeated names joined by ",".
  std::map<std::string, std::string> canonical;
  // The map gives the byte order of names that the signature requires; repeated names keep their
  // values in request order.
  for (const auto& [name, value] : request.headers) {
    auto key = lower(name);
    auto v = trimAll(value);
    auto [it, inserted] = canonical.emplace(key, v);
    if (!inserted) it->second += "," + v;
  }
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : canonical) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  // The path goes in as it stands, so it must already be encoded as sent. Each canonical header
  // ends in a newline, and the extra one after them makes the required blank line.
  std::string canonicalRequest = request.method + "\n" + request.path + "\n" +
                                 s3CanonicalQuery(request.query) + "\n" + canonicalHeaders + "\n" +
                                 signedHeaders + "\n" + request.payloadHash;
  const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256Hex(canonicalRequest);

  // The chain binds the key to the same day, region and service that the scope names; a mismatch
  // in any of them gives another signature.
  std::string key = hmacSha256("AWS4" + credentials.secretKey, day);
  key = hmacSha256(key, region);
  key = hmacSha256(key, service);
  key = hmacSha256(key, "aws4_request");
  const std::string sig = hmacSha256(key, stringToSign);
  const std::string signature =
      hexText(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

  return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" + scope +
         ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

}  // namespace korimo::platform
