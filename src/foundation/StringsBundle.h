// The string tables of one language: the folder <data>/strings/<language>/
// holds one JSON object per table (<table>.json, key -> text). Tables are
// read on first use and kept for the life of the bundle.
//
// Thread-safe. Lock: mu_ guards tables_ only; it is never held while a file
// is read.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/RankedMutex.h"

namespace korimo {

// The language the program is written in; its tables hold every key.
inline constexpr std::string_view developmentLanguage = "en";
// The table used when a lookup names none (or an empty name).
inline constexpr std::string_view defaultStringsTable = "Localizable";

class StringsBundle {
 public:
  // The program's bundle in the user's language: the first of the user's
  // language candidates that has a folder in the data folder, else the
  // development language. Made on first use (from the environment at that
  // moment) and kept for the life of the process.
  static const StringsBundle& main();

  // The folder that holds (or would hold) the tables of `language`; none
  // when no data folder is known. Does not check that it exists.
  static std::optional<std::filesystem::path> localizationFolder(std::string_view language);

  // A bundle of the tables in `folder`; with no folder every lookup misses.
  StringsBundle(std::string language, std::optional<std::filesystem::path> folder);
  StringsBundle(const StringsBundle&) = delete;
  StringsBundle& operator=(const StringsBundle&) = delete;

  const std::string& language() const { return language_; }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  // The language the program's tables were written in.
  static std::string developmentLocalization() { return std::string(developmentLanguage); }

  // The text of `key` in `table` (none or "" = the default table). A key
  // the table lacks (or a table that does not exist or cannot be read)
  // answers `value`, or the key itself when `value` is none or empty.
  std::string localizedString(std::string_view key, std::optional<std::string_view> value = {},
                              std::optional<std::string_view> table = {}) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;

  std::shared_ptr<const Table> tableNamed(std::string_view name) const;
  std::shared_ptr<const Table> load(std::string_view name) const;

  const std::string language_;
  const std::optional<std::filesystem::path> folder_;

  mutable RankedMutex mu_{lockRank::leaf, "StringsBundle::mu_"};
  // protects the following
  mutable std::map<std::string, std::shared_ptr<const Table>, std::less<>> tables_;
};

}  // namespace korimo
