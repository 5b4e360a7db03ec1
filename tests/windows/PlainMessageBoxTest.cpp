// Outside text in a message box's informative line stays text: no markup,
// no links.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>

#include "app/AppTestSupport.h"
#include "windows/PlainMessageBox.h"

namespace korimo {
namespace {

TEST(PlainMessageBoxTest, InformativeTextIsShownAsWritten) {
  test::testApplication();
  const std::string detail = "<b>bold</b> <a href=\"https://example.org\">click</a> & <i>x</i>";
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  setPlainInformativeText(&box, detail);
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_FALSE(label->openExternalLinks());
  EXPECT_EQ(label->text().toStdString(), detail);
}

}  // namespace
}  // namespace korimo
