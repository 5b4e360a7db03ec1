/*
 * Keeps the account's login record: loads it from the secret store, renews it by logging in again,
 * and writes it back as JSON. sharedCredentials() loads the record once; after that the fields in
 * memory are what readers see, and save() copies them to the store. loginAgain() takes a snapshot
 * of the address, password and generation, logs in without availableBucketsLock(), then saves or
 * clears under it, provided the generation has not moved. Date handling stands apart:
 * parseCredentialsDate() turns a login reply's text into a Time, while the two reference-date
 * functions convert the stored number of seconds.
 */
#include "backend/KorimoCredentials.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Unicode.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"

namespace korimo {

namespace {

using json = nlohmann::json;

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double referenceDateOffset = 978307200.0;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last. For 2001-01-01 y becomes 2000, era 5, yoe 0, doy 306, and the result is 5
  // * 146097 + 306 - 719468 = 11323 days, which is 978307200 s.
  y -= m <= 2;
  // Division rounds toward zero, so a negative year is shifted by 399 first to land in the era
  // below: -1 gives era -1 and yoe 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(long long y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table unchecked; parseCredentialsDate() tests the
  // month before it calls this.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A cursor over the date text.
struct Scanner {
  // Held by reference, so the text must outlive the scanner.
  const std::string& s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    // compare() clips at the end of the text, so a remainder shorter than the word is simply no
    // match. It would throw for i beyond the end, which is why no step moves the cursor past
    // s.size().
    if (s.compare(i, n, word) == 0) {
      i += n;
      return true;
    }
    return false;
  }
  size_t digitsAhead() const {
    size_t n = 0;
    while (i + n < s.size() && std::isdigit(static_cast<unsigned char>(s[i + n]))) ++n;
    return n;
  }
  // Exactly `width` digits.
  bool fixed(size_t width, int& out) {
    // A failure leaves both the cursor and `out` as they were; only a complete field is consumed.
    if (i + width > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    out = v;
    return true;
  }
};

bool validOffset(int h, int m, int sec) { return h <= 23 && m <= 59 && sec <= 59; }

// The zone at the scanner, as seconds east of UTC.
std::optional<int> parseZone(Scanner& sc) {
  if (sc.literal('Z')) return 0;
  // "UTC" has to be tried before "UT", which would match its first two letters and leave the "C"
  // behind.
  bool gmt = sc.literal("GMT") || sc.literal("UTC") || sc.literal("UT");
  if (gmt && sc.done()) return 0;
  int sign;
  if (sc.literal('+')) {
    sign = 1;
  } else if (sc.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int h = 0, m = 0, sec = 0;
  // The number of digits up to the next other character picks the form. One-digit hours are
  // accepted only after GMT, UTC or UT, so "+5" alone is refused while "GMT+5" is read.
  size_t run = sc.digitsAhead();
  if (gmt && (run == 1 || run == 2) && sc.i + run < sc.s.size() && sc.s[sc.i + run] == ':') {
    // GMT+H:MM, GMT+HH:MM, GMT+HH:MM:SS
    if (!sc.fixed(run, h) || !sc.literal(':') || !sc.fixed(2, m)) return std::nullopt;
    if (sc.literal(':') && !sc.fixed(2, sec)) return std::nullopt;
  } else if (gmt && (run == 1 || run == 2 || run == 4 || run == 6)) {
    // GMT+H, GMT+HH, GMT+HHMM, GMT+HHMMSS
    if (!sc.fixed(run <= 2 ? run : 2, h)) return std::nullopt;
    if (run >= 4 && !sc.fixed(2, m)) return std::nullopt;
    if (run == 6 && !sc.fixed(2, sec)) return std::nullopt;
  } else if (!gmt && run == 2 && sc.i + 2 < sc.s.size() && sc.s[sc.i + 2] == ':') {
    // +HH:MM, +HH:MM:SS
    if (!sc.fixed(2, h) || !sc.literal(':') || !sc.fixed(2, m)) return std::nullopt;
    // Seconds are optional, but a second ":" commits to them: "+05:30:" fails.
    if (sc.literal(':') && !sc.fixed(2, sec)) return std::nullopt;
  } else if (!gmt && (run == 2 || run == 4 || run == 6)) {
    // +HH, +HHMM, +HHMMSS
    if (!sc.fixed(2, h)) return std::nullopt;
    if (run >= 4 && !sc.fixed(2, m)) return std::nullopt;
    if (run == 6 && !sc.fixed(2, sec)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!validOffset(h, m, sec)) return std::nullopt;
  // "+05:30" gives 19800 and "-0330" gives -12600.
  return sign * (h * 3600 + m * 60 + sec);
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<Time> parseCredentialsDate(const std::string& text) {
  Scanner sc{text};
  int year, month, day, hour, minute, second;
  if (!sc.fixed(4, year) || !sc.literal('-') || !sc.fixed(2, month) || !sc.literal('-') ||
      !sc.fixed(2, day) || !sc.literal('T') || !sc.fixed(2, hour) || !sc.literal(':') ||
      !sc.fixed(2, minute) || !sc.literal(':') || !sc.fixed(2, second) || !sc.literal('.')) {
    return std::nullopt;
  }
  size_t fractionDigits = sc.digitsAhead();
  if (fractionDigits == 0) return std::nullopt;
  int millis = 0;
  for (size_t k = 0; k < 3; ++k) {
    // Missing digits count as zero and digits after the third are cut off, not rounded: ".5" gives
    // 500 and ".1239" gives 123.
    millis = millis * 10 + (k < fractionDigits ? sc.s[sc.i + k] - '0' : 0);
  }
  sc.i += fractionDigits;
  auto offset = parseZone(sc);
  if (!offset || !sc.done()) return std::nullopt;
  // fixed() checks only that the fields are digits, so the ranges are tested here. The month goes
  // first, as daysInMonth() relies on it. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is east of UTC and therefore subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  long long seconds = days * 86400 + hour * 3600 + minute * 60 + second - *offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::milliseconds(millis)));
}

double secondsSinceReferenceDate(Time t) { return timeIntervalSince1970(t) - referenceDateOffset; }

Time dateFromReferenceSeconds(double seconds) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::duration<double>(seconds + referenceDateOffset)));
}

KorimoCredentials KorimoCredentials::loadFromStore() {
  KorimoCredentials empty;
  auto stored = platform::SecretStore::get(credentialsKeychainService, credentialsKeychainKey);
  // A store that cannot be read leaves its item untouched, so a later start may still find the
  // record. Only a record that was read but cannot be decoded is overwritten below.
  if (!stored.ok()) {
    writeLog("The stored account credentials cannot be read: " +
             stored.error().localizedDescription());
    return empty;
  }
  if (!stored.value()) return empty;
  auto decoded = decodeRecord(*stored.value());
  if (!decoded.ok()) {
    writeLog("The stored account credentials are damaged and replaced by an empty record: " +
             decoded.error().localizedDescription());
    empty.save();
    return empty;
  }
  return std::move(decoded).value();
}

bool KorimoCredentials::isExpired() const {
  if (!Expires) return true;
  // A date already past gives a negative difference and counts as expired as well; exactly 60 s
  // ahead is still usable.
  return secondsBetween(Clock::shared().now(), *Expires) < 60.0;
}

void KorimoCredentials::save() const {
  Status stored =
      platform::SecretStore::set(credentialsKeychainService, credentialsKeychainKey, encodeRecord());
  if (!stored.ok()) {
    writeLog("The account credentials could not be saved: " + stored.error().localizedDescription());
  }
}

// Takes no lock for the fields itself, so for the shared instance the caller holds
// availableBucketsLock() throughout. The new generation makes a login still under way drop its
// reply instead of filling the emptied record again.
void KorimoCredentials::clear() {
  advanceCredentialsGeneration();
  Password.reset();
  AccessKeyId.reset();
  SecretAccessKey.reset();
  Expires.reset();
  save();
}

bool KorimoCredentials::relogin() { return loginAgain().ok(); }

Status KorimoCredentials::loginAgain(Refusal refusal) {
  std::optional<std::string> email, password;
  std::uint64_t generation = 0;
  // All three are read under one hold of the lock, so the generation belongs to exactly this
  // address and password.
  synchronizedOn(availableBucketsLock(), [&] {
    email = Email;
    password = Password;
    generation = credentialsGeneration();
  });
  // Stays the result when either text is absent or empty, since the login is then skipped.
  Status result = makeError(posixErrorDomain, EACCES, "No stored e-mail address and password to log in with");
  if (email && password && !email->empty() && !password->empty()) {
    // Sent without availableBucketsLock; the reply counts only while the
    // record is still the one read above.
    auto unchanged = [generation] { return credentialsGeneration() == generation; };
    result = account::login(*email, *password, unchanged);
    if (result.ok()) {
      // The bucket list the login stored, read before availableBucketsLock:
      // the settings store's lock comes before it in the lock order.
      auto list = standardUserDefaults().arrayForKey(availableBucketsDefaultsKey);
      synchronizedOn(availableBucketsLock(), [&] {
        save();
        // One element that is not a string would make the conversion below throw, so such a list
        // is ignored and the buckets in memory stay as they are.
        if (list && std::all_of(list->begin(), list->end(),
                                [](const json& v) { return v.is_string(); })) {
          availableBuckets() = list->get<std::vector<std::string>>();
        }
      });
    } else {
      // The two refusals are recognised by their message text, compared in lower case. Other
      // failures, such as a lost network, leave the record alone whatever `refusal` says.
      std::string message = unicode::asciiLowercased(result.error().localizedDescription());
      if (refusal == Refusal::clearRecord &&
          (endsWith(message, "cannot be found.") || message == "password incorrect")) {
        // The generation is tested and the record cleared under one hold of the lock; otherwise a
        // login finishing in between would lose its new keys.
        const bool cleared = synchronizedOn(availableBucketsLock(), [&] {
          if (!unchanged()) return false;  // another login replaced the record meanwhile
          clear();
          return true;
        });
        if (cleared) {
          // Done after the lock is released, because the settings store's lock must not be taken
          // while availableBucketsLock() is held.
          standardUserDefaults().removeObjectForKey(availableBucketsDefaultsKey);
          (void)standardUserDefaults().synchronize();
        }
      }
    }
  }
  mainQueue()->asyncAfter(std::chrono::seconds(1), [] {
    NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
  });
  return result;
}

std::string KorimoCredentials::encodeRecord() const {
  // Starts as an object so that a record without fields is written as "{}"; a default json value
  // would be written as "null", which decodeRecord() refuses.
  json record = json::object();
  if (Email) record["Email"] = *Email;
  if (Password) record["Password"] = *Password;
  if (AccessKeyId) record["AccessKeyId"] = *AccessKeyId;
  if (SecretAccessKey) record["SecretAccessKey"] = *SecretAccessKey;
  if (Expires) record["Expires"] = secondsSinceReferenceDate(*Expires);
  return record.dump(2);
}

Result<KorimoCredentials> KorimoCredentials::decodeRecord(const std::string& text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next test turns
  // into an error.
  json record = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) {
    return makeError("NSCocoaErrorDomain", 4864, "The stored credentials are not a JSON object.");
  }
  KorimoCredentials result;
  // A missing or null key is fine and leaves the field absent; only a value of another type
  // returns false, and that fails the whole record rather than the one field.
  auto readText = [&](const char* key, std::optional<std::string>& field) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  bool ok = readText("Email", result.Email) && readText("Password", result.Password) &&
            readText("AccessKeyId", result.AccessKeyId) &&
            readText("SecretAccessKey", result.SecretAccessKey);
  if (ok) {
    auto it = record.find("Expires");
    if (it != record.end() && !it->is_null()) {
      // Beyond some 3000 years either way a date is no expiry but damage.
      if (!it->is_number() || !std::isfinite(it->get<double>()) ||
          std::fabs(it->get<double>()) > 1e11) {
        ok = false;
      } else {
        // Reached only for finite numbers within the bound above, which keeps extreme values away
        // from the duration conversion. A stored 60 means 2001-01-01 00:01:00 UTC.
        result.Expires = dateFromReferenceSeconds(it->get<double>());
      }
    }
  }
  if (!ok) {
    return makeError("NSCocoaErrorDomain", 4864,
                     "A field of the stored credentials has the wrong type.");
  }
  return result;
}

KorimoCredentials& sharedCredentials() {
  // Initialised once even if several threads arrive together; the others wait while the first
  // reads the secret store. Access to the fields afterwards still needs the lock.
  static KorimoCredentials instance = KorimoCredentials::loadFromStore();
  return instance;
}

namespace {
std::uint64_t generationValue = 0;  // guarded by availableBucketsLock()
}  // namespace

std::uint64_t credentialsGeneration() {
  // Callers may already hold the lock, as loginAgain() does, because the monitor is recursive. The
  // number is only compared for equality with an earlier reading.
  return synchronizedOn(availableBucketsLock(), [] { return generationValue; });
}

void advanceCredentialsGeneration() {
  synchronizedOn(availableBucketsLock(), [] { ++generationValue; });
}

}  // namespace korimo
