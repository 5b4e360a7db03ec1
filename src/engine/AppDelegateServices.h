// What the engine needs of the application shell: saved-connection flags,
// alerts, notifications, the open encryption windows and the cache and
// uploads folders. The shell installs its implementation at start; until
// then (and in tests) a recording one answers.
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ConnectionOptions.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class baseConnection;

// Alert buttons and answers.
enum class RDLAnswer : std::uint32_t { none = 0, ok = 1, cancel = 2, yes = 4, no = 8 };
inline RDLAnswer operator|(RDLAnswer a, RDLAnswer b) {
  return static_cast<RDLAnswer>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
inline bool contains(RDLAnswer set, RDLAnswer value) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(value)) != 0;
}

// An open folder-encryption window, as the engine sees it.
class EncryptFolderWindowRef {
 public:
  virtual ~EncryptFolderWindowRef() = default;
  virtual std::shared_ptr<baseConnection> connection() const = 0;
  // Clicks "cancel2" of the progress window when it is visible, else "cancel".
  virtual void clickCancel() = 0;
};

class AppDelegateServices {
 public:
  virtual ~AppDelegateServices() = default;

  // The saved "MountFSAppleDouble" flag of the matching saved connection.
  virtual std::optional<bool> connectionAppleDouble(const ConnectionOptions& options,
                                                    const std::string& className) = 0;
  // Sets "MountFSAutoMount" of the matching saved connection and saves.
  virtual void setConnectionAutoMount(bool on, const ConnectionOptions& options,
                                      const std::string& className) = 0;
  // Removes the matching saved connection and saves.
  virtual void removeConnectionSettings(const ConnectionOptions& options,
                                        const std::string& className) = 0;
  // Shows a modal alert (on the main thread) and answers the button pressed.
  virtual RDLAnswer showAlert(RDLAnswer buttons, const std::string& message,
                              const std::string& detail) = 0;
  // Delivers a desktop notification a moment later; never blocks.
  virtual void showNotification(const std::string& title, const std::string& detail) = 0;
  // The open folder-encryption windows, in order (a snapshot).
  virtual std::vector<std::shared_ptr<EncryptFolderWindowRef>> encryptControllers() = 0;
  // Download copies: $XDG_CACHE_HOME/korimo-client/.cache (0700), made on first use.
  virtual std::string cacheFolderPath();
  // Files waiting for upload: $XDG_DATA_HOME/korimo-client/.uploads (0700).
  virtual std::string uploadsFolderPath();
  // Reveals a folder in the file manager.
  virtual void revealInFileManager(const std::string& path) = 0;
};

// The installed services (a RecordingAppDelegateServices until the shell
// installs its own).
AppDelegateServices& appDelegate();
void setAppDelegate(std::shared_ptr<AppDelegateServices> services);

// Keeps what it is told in memory and answers alerts with a preset answer.
// Saved connections live in `savedConnections` (the "CustomPluginSettings"
// array form).
class RecordingAppDelegateServices : public AppDelegateServices {
 public:
  std::optional<bool> connectionAppleDouble(const ConnectionOptions& options,
                                            const std::string& className) override;
  void setConnectionAutoMount(bool on, const ConnectionOptions& options,
                              const std::string& className) override;
  void removeConnectionSettings(const ConnectionOptions& options,
                                const std::string& className) override;
  RDLAnswer showAlert(RDLAnswer buttons, const std::string& message,
                      const std::string& detail) override;
  void showNotification(const std::string& title, const std::string& detail) override;
  std::vector<std::shared_ptr<EncryptFolderWindowRef>> encryptControllers() override;
  void revealInFileManager(const std::string& path) override;

  struct Alert {
    RDLAnswer buttons;
    std::string message, detail;
  };
  RankedMutex mu{lockRank::leaf, "RecordingAppDelegateServices::mu"};
  // protects the following
  nlohmann::json savedConnections = nlohmann::json::array();
  RDLAnswer alertAnswer = RDLAnswer::yes;
  std::vector<Alert> alerts;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::shared_ptr<EncryptFolderWindowRef>> windows;
  std::vector<std::string> revealed;
};

}  // namespace korimo
