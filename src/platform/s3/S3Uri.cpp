/*
 * Escapes buckets, keys and query parameters byte by byte for requests and links, and takes an
 * endpoint URL apart. The wire and canonical queries share one encoder, so that what is signed and
 * what is sent differ only in order and in the "=" after a name without a value. Inputs must be
 * raw: a "%" already in the text becomes "%25".
 */
#include "platform/s3/S3Uri.h"

#include <algorithm>
#include <cctype>

namespace korimo::platform {
namespace {

// Upper case because Signature Version 4 asks for it in escapes; "%2f" would give another
// signature than "%2F".
constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string s3UriEncode(std::string_view text, bool keepSlash) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The bound keeps a locale's extra letters out of isalnum, so each byte of a UTF-8 sequence is
    // escaped.
    if (c < 0x80 && (isUnreserved(c) || (keepSlash && c == '/'))) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string s3RequestPath(const std::string& bucket, const std::string& key) {
  if (bucket.empty()) return "/";
  std::string path = "/" + s3UriEncode(bucket, false);
  // Slashes in a key stay as path separators: key "a/b c" in bucket "x" gives "/x/a/b%20c".
  if (!key.empty()) path += "/" + s3UriEncode(key, true);
  return path;
}

std::string s3WireQuery(const S3QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += s3UriEncode(name, false);
    // An empty value sends the bare name, "uploads", where the canonical form has "uploads=".
    if (!value.empty()) out += "=" + s3UriEncode(value, false);
  }
  return out;
}

std::string s3CanonicalQuery(const S3QueryParams& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(s3UriEncode(name, false), s3UriEncode(value, false));
  }
  // Sorted after encoding, since escapes change the order: raw "a0" comes before "a:", but "a%3A"
  // comes before "a0". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

std::string s3LinkEscape(std::string_view text) {
  static constexpr std::string_view kKept = "-_.~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && (std::isalnum(c) != 0 || kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

S3Endpoint parseS3Endpoint(const std::string& url) {
  S3Endpoint ep;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return ep;
  std::string scheme = url.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" && scheme != "http") return ep;
  std::string rest = url.substr(schemeEnd + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ \t\r\n") != std::string::npos) return ep;
  std::string host = rest;
  std::string port;
  if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.front() != '[') {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // The length test precedes stoi, which therefore sees at most five digits and cannot overflow.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
      return ep;
    }
  }
  if (host.empty()) return ep;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool defaultPort = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  ep.ok = true;
  ep.scheme = scheme;
  ep.host = host;
  ep.hostHeader = defaultPort ? host : host + ":" + port;
  ep.base = scheme + "://" + ep.hostHeader;
  return ep;
}

}  // namespace korimo::platform
