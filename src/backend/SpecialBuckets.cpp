// The account's two special buckets (recognised by name, created when
// missing), the display names of buckets, and the logout.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <regex>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Constants.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

// Answers the text between "korimo-" and "-cloud-": "korimo-a-cloud-" followed by a lower-case id
// gives "a". With nothing between them the answer is an empty string, which still counts as
// special, so callers must test for a value and not for text.
std::optional<std::string> IsBucketSpecial(const std::string& name) {
  static const std::regex pattern(
      "^korimo-(.*)-cloud-[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$");
  // Bucket names are at most 63 characters; the bound keeps the matcher's
  // recursion small whatever a listing holds.
  if (name.size() > 255) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return std::nullopt;
  return match[1].str();
}

// Lists the account through a connection at "/", keeps the names IsBucketSpecial accepts and
// creates what is missing. An error from the listing or from a creation step is returned in place
// of the names.
Result<std::vector<std::string>> KorimoConnectionClass::fetchAvailableBuckets() const {
  const bool hasKey = synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().AccessKeyId.has_value(); });
  if (!hasKey) return posixError(EIO);
  auto root = KorimoConnection::make(ConnectionOptions{{remotePathKey, "/"}});
  if (!root) return posixError(EIO);
  // Closes the connection on every way out below, the early error returns included.
  struct CloseAtEnd {
    std::shared_ptr<KorimoConnection> c;
    ~CloseAtEnd() { c->close(); }
  } closeAtEnd{root};

  auto names = root->contentsOfDirectory(std::optional<std::string>("/"));
  if (!names) return names.error();
  std::vector<std::string> kept;
  for (const auto& name : *names) {
    if (IsBucketSpecial(name)) kept.push_back(name);
  }
  // Both buckets share one id, lowered because IsBucketSpecial takes only a-f: with capitals, the
  // next listing would not recognise them.
  std::string uuid = newUUIDString();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* text) {
    return std::any_of(kept.begin(), kept.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  if (!has("--")) {
    const std::string plain = plainBucketPrefix + uuid;
    if (auto status = root->createBucket(plain); !status) return status.error();
    kept.push_back(plain);
  }
  if (!has("-immutable-")) {
    const std::string immutable = immutableBucketPrefix + uuid;
    if (auto status = root->createBucket(immutable); !status) return status.error();
    if (auto status = root->putBucketCompliance(immutable); !status) return status.error();
    kept.push_back(immutable);
  }
  return kept;
}

// Works from the end, where a dashed id takes 36 characters: in a 50-character name, index 37 must
// be the dash before the last 12 digits, and the first 14 characters are compared as the prefix.
// An id without dashes fails the dash test, so that name is shown unchanged.
std::string KorimoConnectionClass::bucketDisplayName(const std::string& bucket) const {
  if (bucket.size() < 42) return bucket;
  if (bucket[bucket.size() - 13] != '-') return bucket;
  std::string prefix = bucket.substr(0, bucket.size() - 36);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prefix == plainBucketPrefix) return Localizer::localizedStringForKey("backet1");
  if (prefix == immutableBucketPrefix) return Localizer::localizedStringForKey("backet2");
  return bucket;
}

void KorimoConnectionClass::logout() const {
  for (const auto& item : connectionItems()) {
    auto options = item.find(mountOptionsKey);
    if (options == item.end() || !options->is_object()) continue;
    synchronizedOn(bucketSettingsLock(), [&] {
      auto& list = savedBucketSettings();
      for (auto it = list.begin(); it != list.end(); ++it) {
        // Only the first equal entry goes. The loop must stop here, since erase invalidates the
        // iterator it would advance.
        if (*it == *options) {
          list.erase(it);
          break;
        }
      }
      saveBucketSettings();
    });
    ConnectionClass::removeConnection(*options);
  }
  // Keys and bucket list go under one hold of the lock that fetchAvailableBuckets takes to test
  // for a key.
  synchronizedOn(availableBucketsLock(), [] {
    sharedCredentials().clear();
    availableBuckets().clear();
  });
  // Adapters made with the old keys must not serve anyone after the logout:
  // every service connection still open (mounted, known or short-lived in
  // a window) loses its adapters.
  resetBucketConnections();
}

}  // namespace korimo
