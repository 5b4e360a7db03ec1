// The About window: the program's icon, name and version as plain text, and
// no credits. One window at a time; showing it again brings it to the front.
//
// No locks: user-interface thread only (the instance pointer included).
#pragma once

#include <QDialog>

#include <string>

class QLabel;

namespace korimo {

class AboutPanel : public QDialog {
  Q_OBJECT

 public:
  explicit AboutPanel(QWidget* parent = nullptr);

  // Shows the one About window (made on first use), raised and activated.
  // The menu action of "sysMenuAbout".
  static AboutPanel* showAboutController();

  // The program's version: KORIMO_VERSION when the build defines it, else
  // the application object's version; "?" when neither is known.
  static std::string programVersion();

  QLabel* nameLabel() const { return name_; }
  QLabel* versionLabel() const { return version_; }

 private:
  QLabel* name_ = nullptr;
  QLabel* version_ = nullptr;
};

}  // namespace korimo
