/*
 * Compares the running version with the one named in a JSON release feed and offers to open the
 * download page when the feed's is newer; it installs nothing itself. checkForUpdates hands the
 * work to a background queue, where check fetches the feed with libcurl and evaluate parses and
 * compares it. The resulting Check then goes to the GUI thread for present. Failures travel inside
 * the Check as an outcome with an Error: they are logged in any case, but shown only when the user
 * asked for the check.
 */
#include "app/UpdateChecker.h"

#include <curl/curl.h>

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <cerrno>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/AboutPanel.h"
#include "app/PromptsThreading.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "platform/http/CurlSetup.h"

namespace korimo {

namespace {

constexpr const char* updateErrorDomain = "UpdateChecker";

// "1.4.0-rc.2" becomes core {1, 4, 0} and pre {"rc", "2"}.
struct Version {
  std::vector<unsigned long long> core;
  std::vector<std::string> pre;  // empty: a release
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and parseVersion can refuse the gap. The
// result has at least one piece, and the pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// At most 18 digits are accepted. The largest such value is below 10^18 and fits in 64 bits, so
// from_chars cannot overflow and its result needs no check.
std::optional<unsigned long long> number(std::string_view s) {
  if (!allDigits(s) || s.size() > 18) return std::nullopt;
  unsigned long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<Version> parseVersion(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut off before the dash is looked for, because it may contain dashes itself:
  // in "1.0+a-b" the "b" must not become a pre-release. "v1.4.0-rc.1+7" ends up as core 1, 4, 0
  // and pre rc, 1.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (std::string_view part : split(text, '.')) {
    auto n = number(part);
    if (!n) return std::nullopt;
    v.core.push_back(*n);
  }
  if (!pre.empty()) {
    for (std::string_view part : split(pre, '.')) {
      if (part.empty()) return std::nullopt;
      for (char c : part) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return std::nullopt;
      }
      v.pre.emplace_back(part);
    }
  }
  return v;
}

int sign(int x) { return (x > 0) - (x < 0); }

// A version without pre-release identifiers ranks above one that has them. Otherwise the first
// difference decides, numbers by value: rc.2 is below rc.10. If one list is the start of the
// other, the shorter ranks lower: rc is below rc.1.
int comparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = number(a[i]);
    auto nb = number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = a[i].compare(b[i]); c != 0) {
      // string::compare promises only the sign of its result, so it is reduced to -1 or 1.
      return sign(c);
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Applied to the feed address and to the download page named in the feed. The prefix must be lower
// case with something after its 8 characters, and spaces and control characters are refused before
// QUrl sees the text.
bool isSafeHttpsUrl(std::string_view url) {
  if (url.size() > 2048 || url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return QUrl(QString::fromStdString(std::string(url)), QUrl::StrictMode).isValid();
}

Error updateError(int code, std::string description) {
  return makeError(updateErrorDomain, code, std::move(description));
}

// libcurl may call this many times per transfer, with a piece of the body each time. Returning
// fewer bytes than were offered makes it stop with CURLE_WRITE_ERROR, which fetchFeed reports as a
// feed that is too large.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > UpdateChecker::maxFeedBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// The localised text of `key`, or `fallback` while the tables lack it.
QString text(const char* key, const char* fallback) {
  std::string found = Localizer::localizedStringForKey(key);
  return QString::fromStdString(found == key ? std::string(fallback) : found);
}

void tell(const QString& message) {
  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  // With the default automatic format, a message that looks like HTML would be rendered as markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())));
  box.setText(message);
  box.addButton(QString::fromStdString(Localizer::okButtonTitle()), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace

// Missing core numbers count as 0, so 1.2 equals 1.2.0, and numbers compare by value, so 1.10 is
// above 1.9. The pre-release parts matter only when the cores are equal. No result if either text
// cannot be parsed.
std::optional<int> UpdateChecker::compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return std::nullopt;
  const size_t n = std::max(va->core.size(), vb->core.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long long x = i < va->core.size() ? va->core[i] : 0;
    unsigned long long y = i < vb->core.size() ? vb->core[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return comparePre(va->pre, vb->pre);
}

// Parsing runs without exceptions and each check returns its own error code. The version is parsed
// here only as a test; the original text is what is returned.
Result<ReleaseInfo> UpdateChecker::parseFeed(std::string_view feed) {
  auto parsed = nlohmann::json::parse(feed.begin(), feed.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return updateError(1, "The release feed is not a JSON object");
  auto version = parsed.find("version");
  auto url = parsed.find("url");
  if (version == parsed.end() || !version->is_string() || version->get<std::string>().size() > 64 ||
      !parseVersion(version->get<std::string>())) {
    return updateError(2, "The release feed has no valid version");
  }
  if (url == parsed.end() || !url->is_string() || !isSafeHttpsUrl(url->get<std::string>())) {
    return updateError(3, "The release feed has no valid https download page");
  }
  return ReleaseInfo{version->get<std::string>(), url->get<std::string>()};
}

Result<std::string> UpdateChecker::fetchFeed(const std::string& url) {
  if (!isSafeHttpsUrl(url)) return updateError(4, "The release feed address is not an https address");
  // Must come before the first curl handle is created.
  platform::ensureCurlInitialised();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return updateError(5, "Cannot start a download of the release feed");
  platform::applyCurlDefaults(curl);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they are held to https as well; otherwise one could lead to a plain
  // http address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(fetchTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the cleanup, which frees the handle. After redirects this is the status of the
  // last response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before the general case so that reaching the size limit gets its own message.
  if (rc == CURLE_WRITE_ERROR) return updateError(6, "The release feed is too large");
  if (rc != CURLE_OK) return updateError(7, std::string("Cannot read the release feed: ") + curl_easy_strerror(rc));
  if (status != 200) return updateError(8, "The release feed answered HTTP " + std::to_string(status));
  return body;
}

UpdateChecker::Check UpdateChecker::evaluate(const std::string& feedText, const std::string& currentVersion) {
  Check result;
  auto release = parseFeed(feedText);
  if (!release) {
    result.outcome = Outcome::failed;
    result.error = release.error();
    return result;
  }
  // Filled in before the comparison, so it is set even if the outcome becomes failed below.
  result.release = *release;
  auto order = compareVersions(currentVersion, release->version);
  if (!order) {
    result.outcome = Outcome::failed;
    // parseFeed has already parsed the release's version, so a missing order can only come from
    // `currentVersion`.
    result.error = updateError(9, "The program's own version is unknown");
    return result;
  }
  // The running version is the left operand: 1.4.0-rc.1 against a feed with 1.4.0 gives -1, hence
  // newer.
  result.outcome = *order < 0 ? Outcome::newer : Outcome::upToDate;
  return result;
}

UpdateChecker::Check UpdateChecker::check(const std::string& currentVersion) {
  auto url = standardUserDefaults().stringForKey(feedUrlKey);
  if (!url || url->empty()) return Check{};
  auto feed = fetchFeed(*url);
  if (!feed) {
    Check result;
    result.outcome = Outcome::failed;
    result.error = feed.error();
    return result;
  }
  return evaluate(*feed, currentVersion);
}

void UpdateChecker::checkForUpdates(bool userInitiated) {
  const std::string current = AboutPanel::programVersion();
  // The lambda owns copies of its values, since it runs after this function may have returned.
  globalQueue()->async([current, userInitiated] {
    Check result = check(current);
    if (result.outcome == Outcome::failed) writeLog("Update check failed: " + result.error.localizedDescription());
    // Without a GUI thread there is nowhere to show the result; a failure has been logged by then.
    if (guiThread() == nullptr) return;
    runOnGuiThread([result, userInitiated] { present(result, userInitiated); });
  });
}

void UpdateChecker::present(const Check& result, bool userInitiated) {
  switch (result.outcome) {
    case Outcome::newer: {
      QMessageBox box;
      box.setIcon(QMessageBox::Information);
      // parseVersion ignores what follows a '+', so the version shown may contain other characters
      // there; plain text displays them as they are.
      box.setTextFormat(Qt::PlainText);
      box.setWindowTitle(QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())));
      box.setText(text("update-available", "A new version of Korimo is available:") + QLatin1Char(' ') +
                  QString::fromStdString(result.release.version) + QStringLiteral("\n") +
                  text("update-open-page", "Open the download page?"));
      QPushButton* open = box.addButton(text("update-download-button", "Download"), QMessageBox::AcceptRole);
      box.addButton(QString::fromStdString(Localizer::cancelButtonTitle()), QMessageBox::RejectRole);
      box.setDefaultButton(open);
      box.exec();
      // Cancelling or closing the box gives a different button or none, and no page is opened.
      if (box.clickedButton() == open) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(result.release.pageUrl), QUrl::StrictMode));
      }
      return;
    }
    case Outcome::upToDate:
      if (userInitiated) tell(text("update-up-to-date", "Korimo is up to date."));
      return;
    case Outcome::noFeed:
      if (userInitiated) tell(text("update-no-feed", "No update address is set."));
      return;
    case Outcome::failed:
      if (userInitiated) {
        tell(text("update-failed", "The update check failed:") + QLatin1Char(' ') +
             QString::fromStdString(result.error.localizedDescription()));
      }
      return;
  }
}

}  // namespace korimo
