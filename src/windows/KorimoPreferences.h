// The settings pane of a service connection: the connection's name (its
// saved label, editable), its bucket path, and one button that mounts or
// unmounts it.
//
// Validation saves a changed name at once and announces
// "AttachedPluginsDidChange". The mount button validates and calls the
// host's completion on the GUI thread, then runs the remote check and the
// mount (or the unmount) on the global queue with the button disabled; the
// outcome comes back to the GUI thread (a pane deleted meanwhile is skipped,
// the announcement is still made). Alerts from the worker go through
// alertOnMainThread, so the window keeps serving events meanwhile.
//
// Widgets carry object names for tests: the pane "KorimoPreferences",
// "mount", "icon", "captionLabel", "nameLabel", "remotePathLabel",
// "connectionName", "remotePath".
//
// Threading: every member is used on the GUI thread only; the worker touches
// none. No locks of its own (the saved labels are guarded by the saved
// connection settings' own lock).
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <map>
#include <string>

#include "windows/FSPluginPreferencesController.h"

namespace korimo {

class KorimoPreferences : public FSPluginPreferencesController {
  Q_OBJECT

 public:
  explicit KorimoPreferences(QWidget* parent = nullptr);

  const ConnectionClass& connectionClass() const override;
  // Empty name, then the name rule; a passing validation of a saved
  // connection stores a changed name and announces the change.
  SettingsValidation validateSettings() override;
  // Mounts or unmounts the connection (see the file comment).
  void mountAction() override;
  bool isPlainPane() const override { return false; }

  // Fills the pane once (labels, placeholder, fields, icon, button title);
  // later calls do nothing.
  void awakeFromNib();
  void setupLabels();
  // The bucket field from "remotePath", the name field from the saved label
  // (empty, showing its placeholder, when there is none).
  void fillFromSettings(const std::map<std::string, std::string>& settings);
  // Whether the name field differs from the saved label; canonically
  // equivalent texts count as equal.
  bool isNameChanged();

  QPointer<QLabel> nameLabel, remotePathLabel;
  QPointer<QLineEdit> connectionName, remotePath;

 protected:
  void buildView() override;

 private:
  bool alreadyLoad_ = false;
};

}  // namespace korimo
