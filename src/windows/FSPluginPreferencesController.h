// The settings pane of a saved connection, as the connections window shows
// it beside its list. The base pane holds the options being edited, the
// host's completion callback, the mount button and a small header (icon,
// name and caption); a connection class with settings of its own subclasses
// it and adds its fields in buildView().
//
// The widgets are made on the first call of view(). The mount button's
// action is mountAction(); the base action only disables the button for
// 3 s. A pane that runs work on a worker keeps the button disabled until
// both the work and the 3 s are over (holdMountButton / releaseMountButton).
//
// Threading: GUI thread only, every member. No locks of its own; workers
// started by subclasses touch no member and come back through the main
// queue, skipping a pane deleted meanwhile.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QVBoxLayout;

namespace korimo {

class ConnectionClass;

// The answer of a pane's validation: `message` is shown to the user when
// `valid` is false.
struct SettingsValidation {
  bool valid = true;
  std::optional<std::string> message;
};

class FSPluginPreferencesController : public QWidget {
  Q_OBJECT

 public:
  using CompleteHandler = std::function<void(const std::optional<nlohmann::json>& settings)>;

  explicit FSPluginPreferencesController(QWidget* parent = nullptr);
  ~FSPluginPreferencesController() override;

  // The connection options being edited (absent: a new connection) and the
  // host's callback; both set before view().
  std::optional<nlohmann::json> options;
  CompleteHandler completeHandler;

  // Builds the widgets on the first call and answers this pane.
  QWidget* view();
  bool viewIsLoaded() const { return viewIsLoaded_; }

  // The connection class whose options this pane edits (base: the plain
  // base class).
  virtual const ConnectionClass& connectionClass() const;
  // Titles the mount button "Unmount" when the options are mounted, else
  // "Mount".
  virtual void updateMountButton();
  bool isNewConnection() const { return !options.has_value(); }
  // Whether the edited settings may be kept (base: always).
  virtual SettingsValidation validateSettings();
  // The mount button's action (base: the button is disabled for 3 s).
  virtual void mountAction();
  // The name rule of every pane: no "/", no control, format or line-break
  // character, and fewer than 128 UTF-8 bytes. The empty name passes.
  static bool isValidConnectionName(const std::string& name);
  // True only for a pane of exactly this class, which the host treats as
  // always valid.
  virtual bool isPlainPane() const { return true; }

  QPointer<QPushButton> mount;
  QPointer<QLabel> icon, pluginName, captionLabel, caption;

  // Whether a pane's mount or unmount of these options is still running
  // (the pane that started it may be gone). GUI thread.
  static bool isWorking(const nlohmann::json& options);

  // How long the base action keeps the button disabled.
  static constexpr std::chrono::milliseconds mountButtonHoldTime{3000};

 protected:
  // Makes the widgets: the header, an empty body (bodyLayout()) and the
  // mount button wired to mountAction(). Subclasses call this first, then
  // add their fields to bodyLayout().
  virtual void buildView();
  QVBoxLayout* bodyLayout() const { return body_; }

  // The button stays disabled while at least one hold is out.
  void holdMountButton();
  void releaseMountButton();
  // Marks work on `options` as running until endWork; a pane of the same
  // options shown meanwhile keeps its button disabled until its next
  // updateMountButton after the end. Counted, GUI thread.
  static void beginWork(const nlohmann::json& options);
  static void endWork(const nlohmann::json& options);

 private:
  bool viewIsLoaded_ = false;
  int mountHolds_ = 0;
  QVBoxLayout* body_ = nullptr;
};

// The settings pane of a connection class: a KorimoPreferences for
// "KorimoConnection", none for any other class. The caller owns the pane
// (the host parents it).
std::unique_ptr<FSPluginPreferencesController> preferencesController(
    const std::string& className, const std::optional<nlohmann::json>& options,
    FSPluginPreferencesController::CompleteHandler completeHandler);

}  // namespace korimo
