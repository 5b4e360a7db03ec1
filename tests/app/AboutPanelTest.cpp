/*
 * Opens the about window, checks its plain-text labels, then checks that a repeated request
 * returns the open panel and that one after closing gives a visible panel again.
 */
#include <gtest/gtest.h>

#include "app/QtTestEnv.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "app/AboutPanel.h"

namespace korimo {
namespace {

TEST(AboutPanel, ShowsNameAndVersionAsPlainTextOnceAtATime) {
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  // Comes before the QApplication, whose constructor picks the platform plugin.
  test::useOffscreenPlatform();
  QApplication app(argc, argv);
  QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

  AboutPanel* panel = AboutPanel::showAboutController();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->nameLabel()->text(), QStringLiteral("Korimo"));
  EXPECT_EQ(panel->nameLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel->versionLabel()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(panel->versionLabel()->text().isEmpty());
  EXPECT_EQ(panel->versionLabel()->text().toStdString(), AboutPanel::programVersion());

  EXPECT_EQ(AboutPanel::showAboutController(), panel) << "a second request raises the same window";
  panel->close();
  // Runs the event loop so the deferred deletion happens before the next request; panel must not
  // be used after this.
  QTest::qWait(50);  // deleteLater of the closed window
  AboutPanel* again = AboutPanel::showAboutController();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
  again->close();
}

}  // namespace
}  // namespace korimo
