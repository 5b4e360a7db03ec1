// The program's updater: it reads a small release feed over HTTPS, compares
// the version there with its own, tells the user and, when the user agrees,
// opens the download page in the browser. It never downloads or runs code.
//
// Feed: a JSON object {"version": "1.2.3", "url": "https://…/download"}, at
// most maxFeedBytes, from the HTTPS address stored under the setting
// feedUrlKey. Without that setting there is nothing to check.
//
// No locks: the static functions keep no state; the fetch runs on the global
// queue and the answer is shown on the user-interface thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace korimo {

struct ReleaseInfo {
  std::string version;
  std::string pageUrl;
};

class UpdateChecker {
 public:
  UpdateChecker() = delete;

  static constexpr const char* feedUrlKey = "UpdateFeedURL";
  static constexpr std::size_t maxFeedBytes = 64 * 1024;
  static constexpr std::chrono::seconds fetchTimeout{60};

  // Orders two version texts: digits separated by dots ("1.10.2"; a
  // leading "v" is allowed, missing parts count as 0), optionally followed
  // by "-pre.release" (before the same version without it) and "+build"
  // (ignored). -1, 0 or 1; none when either text is not a version.
  static std::optional<int> compareVersions(std::string_view a, std::string_view b);

  // Reads a feed. Fails unless it is a JSON object with a version text that
  // compareVersions accepts and an https:// address without spaces or
  // control characters.
  static Result<ReleaseInfo> parseFeed(std::string_view text);

  // GETs an https:// address with libcurl (TLS verified, HTTPS redirects
  // only, bounded in size and time). The body of a 200 answer.
  static Result<std::string> fetchFeed(const std::string& url);

  enum class Outcome { newer, upToDate, failed, noFeed };
  struct Check {
    Outcome outcome = Outcome::noFeed;
    ReleaseInfo release;  // with newer and upToDate
    Error error;          // with failed
  };
  // What the feed says about `feedText` against `currentVersion`.
  static Check evaluate(const std::string& feedText, const std::string& currentVersion);
  // Fetches the stored feed and evaluates it; blocks (worker threads).
  static Check check(const std::string& currentVersion);

  // The "sysMenuUpdate" action (`userInitiated`) and the quiet check at
  // start-up: checks on the global queue, then on the user-interface thread
  // offers the download page when a newer version exists. A check the user
  // asked for also reports "up to date", a missing feed and errors.
  static void checkForUpdates(bool userInitiated);

  // Tells the user about `result`; user-interface thread.
  static void present(const Check& result, bool userInitiated);
};

}  // namespace korimo
