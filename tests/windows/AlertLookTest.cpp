// The real alerts, off screen: an alert without an icon starts its texts at
// the left margin, and an alert that opens while another is up is not
// placed on top of it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "windows/AlertAnswers.h"
#include "windows/AlertPresenter.h"
#include "windows/IconlessMessageBox.h"

namespace korimo {
namespace {

std::vector<QMessageBox*> showingAlerts() {
  std::vector<QMessageBox*> alerts;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) alerts.push_back(box);
  }
  return alerts;
}

// Runs `look` once `count` alerts are showing (polling from the event loop
// that the newest alert runs), then presses the first button of each.
void whenShowing(std::size_t count, std::function<void(const std::vector<QMessageBox*>&)> look) {
  auto* poll = new QTimer(QCoreApplication::instance());
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, count, look] {
    const auto alerts = showingAlerts();
    if (alerts.size() < count) return;
    poll->stop();
    poll->deleteLater();
    look(alerts);
    for (QMessageBox* box : alerts) box->buttons().first()->click();
  });
  poll->start();
}

struct TextsAt {
  int margin = -1, text = -1, detail = -1;
};

TextsAt textsOf(QMessageBox* box) {
  TextsAt at;
  at.margin = box->layout()->contentsMargins().left();
  if (auto* l = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) at.text = l->mapTo(box, QPoint()).x();
  if (auto* l = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    at.detail = l->mapTo(box, QPoint()).x();
  }
  return at;
}

class AlertLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testApplication();
    setAlertPresenter(std::make_shared<MessageBoxPresenter>());
  }
  void TearDown() override { setAlertPresenter(nullptr); }
};

TEST_F(AlertLookTest, AnAlertWithoutIconHasNoIconColumn) {
  struct Case {
    RDLAnswer buttons;
    const char* why;
  } cases[] = {
      {RDLAnswer::ok, "one button"},
      {RDLAnswer::yes | RDLAnswer::no | dontShowAnswer, "a check box rebuilds the layout"},
  };
  for (const auto& c : cases) {
    TextsAt at;
    whenShowing(1, [&](const std::vector<QMessageBox*>& alerts) { at = textsOf(alerts.front()); });
    alertPresenter()->present(c.buttons, "Volume not mounted", "The volume “Photos” could not be mounted: no FUSE.");
    EXPECT_GE(at.margin, 0) << c.why;
    EXPECT_EQ(at.text, at.margin) << c.why << ": the message starts at the left margin";
    EXPECT_EQ(at.detail, at.margin) << c.why << ": and so does the detail";
  }

  // A box with an icon keeps its column: only the empty one goes.
  QMessageBox warning;
  warning.setIcon(QMessageBox::Warning);
  warning.setText(QStringLiteral("text"));
  dropEmptyIconColumn(&warning);
  warning.show();
  QApplication::processEvents();
  EXPECT_GT(textsOf(&warning).text, textsOf(&warning).margin + 16);
}

TEST_F(AlertLookTest, ASecondAlertOpensBesideTheFirst) {
  std::vector<QRect> frames;
  // The second alert comes while the first is up, as two mount failures
  // told one after the other do.
  whenShowing(1, [&](const std::vector<QMessageBox*>&) {
    whenShowing(2, [&](const std::vector<QMessageBox*>& alerts) {
      for (QMessageBox* box : alerts) frames.push_back(box->frameGeometry());
    });
    alertPresenter()->present(RDLAnswer::ok, "Volume not mounted", "The volume “Projects” did not come up.");
  });
  // The look of the inner poll presses both alerts' buttons.
  alertPresenter()->present(RDLAnswer::ok, "Volume not mounted", "The volume “Photos” did not come up.");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].topLeft(), frames[1].topLeft());
  const QPoint apart = frames[1].topLeft() - frames[0].topLeft();
  EXPECT_GE(std::abs(apart.x()) + std::abs(apart.y()), 2 * 20) << "far enough apart to see two alerts";
}

}  // namespace
}  // namespace korimo
