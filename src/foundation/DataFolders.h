// Where the program's own data lives: the user's home folder, the installed
// data folder and the user's languages (which pick a folder of string
// tables). Foundation owns this interface; the platform layer answers it
// from the environment, and the program plugs that answer in at start,
// before anything reads it.
//
// Threads: installDataFolders() is called once at start; dataFolders() may
// then be called from any thread. An implementation needs no lock of its own
// (it reads the environment on every call).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korimo {

class DataFolders {
 public:
  virtual ~DataFolders() = default;

  // The user's home folder.
  virtual std::string homeDirectory() const = 0;
  // The installed data folder (string tables, images); none when unknown.
  virtual std::optional<std::filesystem::path> dataDirectory() const = 0;
  // The user's language names, most specific first; empty: no preference.
  virtual std::vector<std::string> preferredLanguageCandidates() const = 0;
};

// Plugs in the answer of the platform layer (a later call replaces it).
void installDataFolders(std::shared_ptr<const DataFolders> folders);

// The plugged-in answer. Calling it before installDataFolders() is a fault
// of the program: it is logged to stderr and the process aborts.
const DataFolders& dataFolders();

}  // namespace korimo
