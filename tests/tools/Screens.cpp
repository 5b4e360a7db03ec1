// Renders the status menu (logged in, two connections, uploads running and
// one failed), the About panel and the login and sign-up windows to PNG
// files for review:
//   korimo-screens OUTPUT_FOLDER
// Run it under a virtual display (xvfb-run) or with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <string>

#include "app/AboutPanel.h"
#include "app/StatusMenuModel.h"
#include "app/UploadCommands.h"
#include "windows/LoginWindow.h"
#include "windows/SignupWindow.h"

namespace {

class ShownHandler : public korimo::StatusMenuHandler {
 public:
  bool isLoggedIn() override { return true; }
};

nlohmann::json entry(const std::string& bucket, const std::string& label) {
  return {{"MountFSClassName", "KorimoConnection"},
          {"MountFSOptions", {{"remotePath", "/" + bucket}}},
          {"MountFSLabel", label}};
}

bool save(QWidget* widget, const QString& file) {
  widget->adjustSize();
  widget->show();
  QApplication::processEvents();
  const bool ok = widget->grab().save(file);
  widget->hide();
  if (!ok) std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  ShownHandler handler;
  korimo::StatusMenuModel model(handler, true);
  model.updateMenu(nlohmann::json::array({entry("korimo--cloud-6f1c2a9e-3b7d-4c1e-9a2f-5d8e7b6c4a10", "Korimo Cloud"),
                                          entry("korimo-immutable-cloud-6f1c2a9e-3b7d-4c1e-9a2f-5d8e7b6c4a10",
                                                "Korimo Immutable Cloud")}),
                   2);
  model.setUploadCounts({.known = 2, .uploads = 3, .failed = 1});
  model.validateSkeleton();
  bool ok = save(model.menu(), folder + "/status-menu.png");
  korimo::AboutPanel about;
  ok = save(&about, folder + "/about.png") && ok;
  korimo::LoginWindow login;
  ok = save(&login, folder + "/login.png") && ok;
  korimo::SignupWindow signup;
  ok = save(&signup, folder + "/signup.png") && ok;
  return ok ? 0 : 1;
}
