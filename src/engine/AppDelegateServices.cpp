#include "engine/AppDelegateServices.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "engine/PrivatePlaces.h"
#include "engine/baseMount.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"
#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

namespace {

// Why each of the two folders was last refused ("" while it is in order),
// by the folder's kind.
struct Refusals {
  RankedMutex mu{lockRank::leaf, "privateFolder refusals mu"};
  // protects the following
  std::map<std::string, std::string> byKind;
};

Refusals& refusals() {
  static auto* state = new Refusals;  // engine threads may ask at exit
  return *state;
}

void noteRefusal(const std::string& kind, const std::string& why) {
  auto& state = refusals();
  std::lock_guard hold(state.mu);
  state.byKind[kind] = why;
}

std::string refusalOf(const std::string& kind) {
  auto& state = refusals();
  std::lock_guard hold(state.mu);
  auto found = state.byKind.find(kind);
  return found == state.byKind.end() ? std::string() : found->second;
}

// Makes `path` ("korimo-client/<folder>" below a base folder, both levels
// the program's own) when missing, 0700 whatever the umask. When the last
// level is a link or another user's folder while the program's folder above
// it is in order, it is set aside under a new name, never written into, and
// a new private folder takes its place; the user hears of it in the log.
// Anything else that cannot be made private answers an empty path, so that
// nothing is written anywhere; the cause is kept under `kind`
// for privateFoldersRefusal().
std::string privateFolder(const std::filesystem::path& path, const std::string& kind) {
  Status made = platform::makePrivateFolder(path, 2);
  if (made) {
    noteRefusal(kind, {});
    return path.string();
  }
  // A refusal names its folder; a plain system error gets it added.
  std::string why = made.error().localizedDescription();
  if (!why.starts_with("The folder ")) {
    why = "The folder " + path.string() + " cannot be made private: " + why;
  }
  noteRefusal(kind, why);
  if (made.error().code == EACCES && platform::makePrivateFolder(path.parent_path(), 1)) {
    const std::string aside = path.string() + ".refused-" + std::to_string(::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      writeLog(why + ". It was set aside as " + aside + ", and a new private folder is used in its place");
      if (platform::makePrivateFolder(path, 2)) {
        noteRefusal(kind, {});
        return path.string();
      }
    }
  }
  static RankedMutex toldMu{lockRank::leaf, "privateFolder toldMu"};
  static std::set<std::string> told;  // guarded by toldMu
  bool first = false;
  {
    std::lock_guard hold(toldMu);
    first = told.insert(path.string()).second;
  }
  if (first) writeLog(why + ". Nothing is kept there until the folder is made private again");
  return {};
}

struct InstalledServices {
  RankedMutex mu{lockRank::leaf, "AppDelegateServices slot mu"};
  // protects the following
  std::shared_ptr<AppDelegateServices> services = std::make_shared<RecordingAppDelegateServices>();
  // Services replaced since: kept, because callers hold plain references.
  std::vector<std::shared_ptr<AppDelegateServices>> retired;
};

// Never destroyed: engine threads may still ask for the services at exit.
InstalledServices& installed() {
  static auto* state = new InstalledServices;
  return *state;
}

// Whether a saved entry describes (className, options). Options without
// settings (null) match no entry.
bool entryMatches(const nlohmann::json& entry, const ConnectionOptions& options,
                  const std::string& className) {
  if (!entry.is_object() || options.is_null()) return false;
  auto cls = entry.find(mountClassNameKey);
  auto opts = entry.find(mountOptionsKey);
  if (cls == entry.end() || opts == entry.end() || !cls->is_string()) return false;
  return cls->get<std::string>() == className && *opts == options;
}

}  // namespace

std::string AppDelegateServices::cacheFolderPath() {
  return privateFolder(std::filesystem::path(platform::cacheHome()) / "korimo-client" / ".cache", "cache");
}

std::string AppDelegateServices::uploadsFolderPath() {
  return privateFolder(std::filesystem::path(platform::dataHome()) / "korimo-client" / ".uploads", "uploads");
}

std::optional<std::string> privateFoldersRefusal() {
  AppDelegateServices& services = appDelegate();
  const std::pair<std::string, std::string> folders[] = {
      {"uploads", services.uploadsFolderPath()},
      {"cache", services.cacheFolderPath()},
  };
  for (const auto& [kind, path] : folders) {
    if (!path.empty() && path.front() == '/') continue;
    std::string why = refusalOf(kind);
    if (why.empty()) {
      why = kind == "uploads" ? "The folder for files waiting for upload cannot be used"
                              : "The folder for download copies cannot be used";
    }
    return why;
  }
  if (volumesFolder().empty()) {
    const std::string why = volumesFolderRefusal();
    return why.empty() ? std::string("The volumes folder cannot be used") : why;
  }
  return std::nullopt;
}

AppDelegateServices& appDelegate() {
  auto& state = installed();
  std::lock_guard g(state.mu);
  return *state.services;
}

void setAppDelegate(std::shared_ptr<AppDelegateServices> services) {
  if (!services) services = std::make_shared<RecordingAppDelegateServices>();
  auto& state = installed();
  std::lock_guard g(state.mu);
  state.retired.push_back(std::move(state.services));
  state.services = std::move(services);
}

std::optional<bool> RecordingAppDelegateServices::connectionAppleDouble(
    const ConnectionOptions& options, const std::string& className) {
  std::lock_guard g(mu);
  for (const auto& entry : savedConnections) {
    if (!entryMatches(entry, options, className)) continue;
    auto flag = entry.find(mountAppleDoubleKey);
    if (flag != entry.end() && flag->is_boolean()) return flag->get<bool>();
    return std::nullopt;
  }
  return std::nullopt;
}

void RecordingAppDelegateServices::setConnectionAutoMount(bool on, const ConnectionOptions& options,
                                                          const std::string& className) {
  std::lock_guard g(mu);
  for (auto& entry : savedConnections) {
    if (entryMatches(entry, options, className)) {
      entry[mountAutoMountKey] = on;
      return;
    }
  }
}

void RecordingAppDelegateServices::removeConnectionSettings(const ConnectionOptions& options,
                                                            const std::string& className) {
  std::lock_guard g(mu);
  for (auto it = savedConnections.begin(); it != savedConnections.end(); ++it) {
    if (entryMatches(*it, options, className)) {
      savedConnections.erase(it);
      return;
    }
  }
}

RDLAnswer RecordingAppDelegateServices::showAlert(RDLAnswer buttons, const std::string& message,
                                                  const std::string& detail) {
  writeLog("Msg=" + message + ". Detail=" + detail);
  std::lock_guard g(mu);
  alerts.push_back(Alert{buttons, message, detail});
  return alertAnswer;
}

void RecordingAppDelegateServices::showNotification(const std::string& title,
                                                    const std::string& detail) {
  std::lock_guard g(mu);
  notifications.emplace_back(title, detail);
}

std::vector<std::shared_ptr<EncryptFolderWindowRef>> RecordingAppDelegateServices::encryptControllers() {
  std::lock_guard g(mu);
  return windows;
}

void RecordingAppDelegateServices::revealInFileManager(const std::string& path) {
  std::lock_guard g(mu);
  revealed.push_back(path);
}

}  // namespace korimo
