/*
 * Checks that colours and menus keep their meaning when converted between Qt's types and the
 * program's own. For menus, the wrapper strips Qt's "&" mnemonic markup on reading and escapes it
 * on writing, and hands validation back to a callback.
 */
#include <gtest/gtest.h>

#include "app/QtTestEnv.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <vector>

#include "app/QtColorAdapter.h"
#include "app/QtLocalizableMenu.h"

namespace korimo {
namespace {

TEST(QtAdapters, ColoursCrossBothWays) {
  // Two hex digits per channel: ff is 255, 80 is 128, 00 is 0. Alpha is absent from the string and
  // comes out opaque.
  QColor c = qColorFromHexRGB("#ff8000");
  EXPECT_EQ(c.red(), 255);
  EXPECT_EQ(c.green(), 128);
  EXPECT_EQ(c.blue(), 0);
  EXPECT_EQ(c.alpha(), 255);
  EXPECT_EQ(hexadecimalValueOfColor(fromQColor(QColor(0x12, 0x34, 0x56))), "#123456");
  // Text that is no colour falls back to black rather than an invalid QColor.
  EXPECT_EQ(qColorFromHexRGB("nonsense"), QColor(Qt::black));
}

TEST(QtAdapters, MenuTitlesArePlainTextBothWays) {
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  test::useOffscreenPlatform();
  QApplication app(argc, argv);
  QMenu menu(QStringLiteral("&File"));
  QAction* mnemonic = menu.addAction(QStringLiteral("&Open"));
  QAction* delegateAction = menu.addAction(QStringLiteral("Save && Quit"));
  // This property alone marks the action as aimed at the application delegate; items without it
  // report false.
  delegateAction->setProperty(delegateTargetProperty, true);
  QMenu* sub = menu.addMenu(QStringLiteral("More"));
  sub->addAction(QStringLiteral("Inner"));

  std::vector<QAction*> validated;
  QtLocalizableMenu wrapper(&menu, [&](QAction* a) { validated.push_back(a); });
  EXPECT_EQ(wrapper.title(), "File");
  auto items = wrapper.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->title(), "Open");
  EXPECT_EQ(items[1]->title(), "Save & Quit");
  EXPECT_FALSE(items[0]->isTargetApplicationDelegate());
  EXPECT_TRUE(items[1]->isTargetApplicationDelegate());
  EXPECT_EQ(items[0]->submenu(), nullptr);
  ASSERT_NE(items[2]->submenu(), nullptr);
  EXPECT_EQ(items[2]->submenu()->items().at(0)->title(), "Inner");
  EXPECT_EQ(wrapper.items()[0], items[0]) << "the same wrappers on every call";

  // A bucket name with "&" shows as itself.
  items[0]->setTitle("Tom & Jerry");
  EXPECT_EQ(mnemonic->text(), QStringLiteral("Tom && Jerry"));
  EXPECT_EQ(items[0]->title(), "Tom & Jerry");
  // Validation reaches the callback with the underlying QAction, not the wrapper.
  items[1]->validate();
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_EQ(validated[0], delegateAction);
}

}  // namespace
}  // namespace korimo
