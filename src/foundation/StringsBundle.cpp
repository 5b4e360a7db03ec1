/*
 * Answers text lookups from JSON tables, with a cache in front of the disk. localizedString asks
 * tableNamed, which looks in tables_ under mu_ and otherwise lets load parse the file with the
 * lock released. A missing or unreadable table becomes an empty one that is cached too, so its
 * file is not tried again, and the lookup falls back to the given value or the key. Language and
 * table names that become paths pass isPlainName first.
 */
#include "foundation/StringsBundle.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>
#include <vector>

#include "foundation/DataFolders.h"
#include "foundation/Log.h"

namespace korimo {

namespace fs = std::filesystem;

namespace {

// A table name becomes a file name; anything that could leave the folder
// names no table.
bool isPlainName(std::string_view name) {
  // The leading-dot test covers ".." and "." as well as hidden names, while "a.b" passes.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool isDirectory(const fs::path& p) {
  // The error_code overload does not throw; a path that is missing or can't be examined answers
  // false.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

const StringsBundle& StringsBundle::main() {
  static const StringsBundle* bundle = [] {
    std::vector<std::string> candidates = dataFolders().preferredLanguageCandidates();
    for (const auto& language : candidates) {
      auto folder = localizationFolder(language);
      // Only the folder has to exist, whatever it holds: for candidates "de", "fr" with just a
      // "fr" folder, French is chosen.
      if (folder && isDirectory(*folder)) return new StringsBundle(language, folder);
    }
    std::string language(developmentLanguage);
    // This folder is not checked; if it is absent, every table loads empty and lookups answer
    // their fallback.
    return new StringsBundle(language, localizationFolder(language));
  }();  // never destroyed: lookups may run while the process exits
  return *bundle;
}

std::optional<fs::path> StringsBundle::localizationFolder(std::string_view language) {
  auto data = dataFolders().dataDirectory();
  if (!data || !isPlainName(language)) return std::nullopt;
  return *data / "strings" / std::string(language);
}

StringsBundle::StringsBundle(std::string language, std::optional<fs::path> folder)
    : language_(std::move(language)), folder_(std::move(folder)) {}

std::string StringsBundle::localizedString(std::string_view key,
                                           std::optional<std::string_view> value,
                                           std::optional<std::string_view> table) const {
  std::string_view name = table && !table->empty() ? *table : defaultStringsTable;
  if (auto strings = tableNamed(name)) {
    if (auto it = strings->find(key); it != strings->end()) return it->second;
  }
  if (value && !value->empty()) return std::string(*value);
  return std::string(key);
}

std::shared_ptr<const StringsBundle::Table> StringsBundle::tableNamed(std::string_view name) const {
  {
    std::lock_guard guard(mu_);
    if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  }
  auto loaded = load(name);
  std::lock_guard guard(mu_);
  // Another thread may have loaded it meanwhile; the first one stays.
  return tables_.try_emplace(std::string(name), std::move(loaded)).first->second;
}

std::shared_ptr<const StringsBundle::Table> StringsBundle::load(std::string_view name) const {
  auto table = std::make_shared<Table>();
  // An empty table rather than null, so tableNamed can cache the miss.
  if (!folder_ || !isPlainName(name)) return table;
  fs::path file = *folder_ / (std::string(name) + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return table;  // a table this language does not have

  // With exceptions off, a syntax error gives a discarded value, which is not an object, so the
  // next test catches it as well.
  nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    writeLog("Can't read strings table " + file.string());
    return table;
  }
  for (const auto& [key, text] : json.items()) {
    // Entries that are not text are left out, so their keys count as missing.
    if (text.is_string()) table->emplace(key, text.get<std::string>());
  }
  return table;
}

}  // namespace korimo
