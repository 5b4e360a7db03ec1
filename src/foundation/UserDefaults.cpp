/*
 * Holds what settings stores share, whatever keeps their data, and the one store of the process.
 * The typed readers fetch through the virtual objectForKey and answer false or none when the type
 * does not fit; the writers here end in the virtual setters and removal. standardMutex guards both
 * the standard object and its factory, which has to be installed before the first
 * standardUserDefaults call.
 */
#include "foundation/UserDefaults.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "YES"/"true" in any case, or a text that starts with a non-zero integer.
bool textIsTrue(const std::string& text) {
  // Only leading blanks are skipped; "yes " with a trailing blank is not true.
  size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos) return false;
  std::string_view t(text.data() + start, text.size() - start);
  if (equalsIgnoringCase(t, "yes") || equalsIgnoringCase(t, "true")) return true;
  // std::from_chars accepts a minus sign but no plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  long long number = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
  // Text after the digits is ignored, so "12abc" is true, while "0.5" stops after the 0 and is
  // false. A number too large for long long sets ec and is false.
  return ec == std::errc() && end != t.data() && number != 0;
}

// The standard object. Made on first use and deliberately never destroyed,
// so that threads still running at exit never see a destroyed store.
RankedMutex standardMutex{lockRank::leaf, "standardMutex"};
// protected by standardMutex
UserDefaults* standardObject = nullptr;
// protected by standardMutex
UserDefaultsFactory standardFactory;

}  // namespace

bool UserDefaults::boolForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<long long>() != 0;
  if (value->is_number_unsigned()) return value->get<unsigned long long>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return textIsTrue(value->get_ref<const std::string&>());
  // Null, arrays and objects are never true.
  return false;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<nlohmann::json> UserDefaults::arrayForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_array()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> UserDefaults::dictionaryForKey(const std::string& key) const {
  auto value = objectForKey(key);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

bool UserDefaults::setEntryUnsaved(const json& value, const std::string& entry, const std::string& key) {
  // Works on a copy of the whole object, so the cost of this version grows with its entries; an
  // implementation may override it.
  std::optional<json> stored = objectForKey(key);
  json object = stored && stored->is_object() ? std::move(*stored) : json::object();
  if (value.is_null()) {
    // Removing an absent entry changes nothing, so nothing is stored.
    if (object.erase(entry) == 0) return false;
  } else {
    auto at = object.find(entry);
    // An equal value is not stored again.
    if (at != object.end() && *at == value) return false;
    object[entry] = value;
  }
  setObjectUnsaved(object, key);
  return true;
}

void UserDefaults::setValue(const std::optional<json>& value, const std::string& key) {
  if (value) {
    setObject(*value, key);
  } else {
    removeObjectForKey(key);
  }
}

void setStandardUserDefaultsFactory(UserDefaultsFactory factory) {
  std::lock_guard guard(standardMutex);
  // A standard object that already exists stays in use; the new factory serves the next creation.
  standardFactory = std::move(factory);
}

UserDefaults& standardUserDefaults() {
  // Held while the factory runs, so two threads can't both create the store. The factory must
  // therefore not call this function.
  std::lock_guard guard(standardMutex);
  if (standardObject == nullptr) {
    if (!standardFactory) {
      std::fputs("korimo: no settings store installed at start\n", stderr);
      std::abort();
    }
    // The raw pointer has no owner that would destroy the store at exit.
    standardObject = standardFactory().release();
  }
  return *standardObject;
}

std::unique_ptr<UserDefaults> replaceStandardUserDefaultsForTesting(
    std::unique_ptr<UserDefaults> replacement) {
  std::lock_guard guard(standardMutex);
  // Takes ownership back from the raw pointer; null when no store has been made yet.
  std::unique_ptr<UserDefaults> previous(standardObject);
  standardObject = replacement.release();
  return previous;
}

}  // namespace korimo
