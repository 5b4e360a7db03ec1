// The bottom edge of the windows a new user meets first (About, sign-up,
// connections, the last two with the status menu in their menu bar as on a
// desktop without a tray), drawn off screen: under the lowest control there
// is only the window's background, no piece of a frame, a separator or a
// size grip.
#include <gtest/gtest.h>

#include <QImage>
#include <QLayout>
#include <QMenu>

#include <memory>
#include <string>

#include "app/AboutPanel.h"
#include "app/AppTestSupport.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionSettings.h"
#include "foundation/Constants.h"
#include "windows/ConnectionsWindow.h"
#include "windows/SignupWindow.h"
#include "windows/StatusMenuBar.h"

namespace korimo {
namespace {

using json = nlohmann::json;

// The rows under every child of `window`, as drawn: how many of their
// pixels differ from the window's background.
struct BottomBand {
  int rows = 0;
  int stray = 0;
};

BottomBand bottomBand(QWidget* window) {
  window->show();
  QApplication::processEvents();
  int lowest = 0;
  for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible() && !child->isWindow()) lowest = std::max(lowest, child->geometry().bottom());
  }
  const QImage shot = window->grab().toImage();
  const QColor background = window->palette().color(QPalette::Window);
  BottomBand band;
  for (int y = lowest + 1; y < shot.height(); ++y) {
    ++band.rows;
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixelColor(x, y) != background) ++band.stray;
    }
  }
  window->hide();
  return band;
}

TEST(WindowBottomEdgeTest, OnlyBackgroundUnderTheLowestControl) {
  test::testApplication();
  korimoConnectionClass();
  setServiceDomain("127.0.0.1:9");  // nothing reaches a service
  synchronizedOn(availableBucketsLock(), [] {
    sharedCredentials().AccessKeyId = "AKTEST";
    availableBuckets() = {"a", "b"};
  });
  synchronizedOn(bucketSettingsLock(), [] {
    savedBucketSettings() = json::array({json{{remotePathKey, "/a"}}, json{{remotePathKey, "/b"}}});
  });
  for (const char* bucket : {"a", "b"}) {
    ConnectionSettings::setConnectionLabel(bucket, json{{remotePathKey, std::string("/") + bucket}}, korimoClassName);
  }
  QMenu statusMenu(QStringLiteral("Korimo"));
  statusMenu.addAction(QStringLiteral("Quit"));

  AboutPanel about;
  SignupWindow signup;
  setWindowStatusMenu(&signup, &statusMenu);
  auto* connections = new ConnectionsWindow();  // deletes itself on close
  setWindowStatusMenu(connections, &statusMenu);
  const struct {
    QWidget* window;
    const char* name;
  } windows[] = {{&about, "About"}, {&signup, "sign-up"}, {connections, "connections"}};
  for (const auto& w : windows) {
    const BottomBand band = bottomBand(w.window);
    EXPECT_GT(band.rows, 0) << w.name << ": a margin under the lowest control";
    EXPECT_EQ(band.stray, 0) << w.name << ": " << band.stray << " pixels other than the background in the "
                             << band.rows << " bottom rows";
  }
  connections->close();
}

}  // namespace
}  // namespace korimo
