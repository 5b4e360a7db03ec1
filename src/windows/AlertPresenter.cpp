#include "windows/AlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/RankedMutex.h"
#include "windows/AlertAnswers.h"
#include "windows/AlertPlacement.h"
#include "windows/IconlessMessageBox.h"
#include "windows/PlainMessageBox.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/WakeSignal.h"

namespace korimo {

namespace {

struct PresenterSlot {
  RankedMutex mu{lockRank::leaf, "the alert presenter slot mu"};
  // protects the following
  std::shared_ptr<AlertPresenter> presenter = std::make_shared<MessageBoxPresenter>();
};

PresenterSlot& slot() {
  static auto* s = new PresenterSlot;
  return *s;
}

// Wakes the threads that wait for an answer: notified when one comes and
// when the main loop has gone.
const WakeSignal& alertWake() {
  static auto* signal = new WakeSignal;
  return *signal;
}

StopFlag shutDown{alertWake()};

// The longest single wait of a thread for an answer; it then looks again.
constexpr std::chrono::minutes answerWaitRound{10};

// The innermost scope's window; GUI thread only.
QPointer<QWidget>& scopedParent() {
  static QPointer<QWidget> window;
  return window;
}

RDLAnswer carefulAnswer(RDLAnswer buttons) {
  if (contains(buttons, RDLAnswer::no)) return RDLAnswer::no;
  if (contains(buttons, RDLAnswer::cancel)) return RDLAnswer::cancel;
  return RDLAnswer::ok;
}

}  // namespace

AlertParentScope::AlertParentScope(QWidget* window) : previous_(scopedParent()) {
  scopedParent() = window ? window->window() : nullptr;
}

AlertParentScope::~AlertParentScope() { scopedParent() = previous_; }

QWidget* alertParentWindow() {
  if (QWidget* scoped = scopedParent()) return scoped;
  QWidget* active = QApplication::activeWindow();
  return active && active->isVisible() ? active : nullptr;
}

RDLAnswer MessageBoxPresenter::present(RDLAnswer buttons, const std::string& message,
                                       const std::string& detail) {
  QWidget* parent = alertParentWindow();
  QMessageBox box(parent);
  // Above a parent that stays on top of other windows, the alert must too.
  if (parent && parent->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  box.setTextFormat(Qt::PlainText);
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(QString::fromStdString(Localizer::localizedStringForKey("appName")));
  box.setText(QString::fromStdString(message));
  setPlainInformativeText(&box, detail);
  QCheckBox* check = nullptr;
  if (contains(buttons, dontShowAnswer) || contains(buttons, applyAllAnswer)) {
    const char* key = contains(buttons, dontShowAnswer) ? "button-dont-show" : "apply-all";
    check = new QCheckBox(QString::fromStdString(Localizer::localizedStringForKey(key)).replace("&", "&&"));
    box.setCheckBox(check);
  }
  const std::vector<std::pair<RDLAnswer, std::string>> order = {
      {changePasswordAnswer, Localizer::localizedStringForKey("changepassword")},
      {RDLAnswer::yes, Localizer::yesButtonTitle()},
      {retryAnswer, Localizer::localizedStringForKey("retry")},
      {RDLAnswer::no, Localizer::noButtonTitle()},
      {RDLAnswer::cancel, Localizer::cancelButtonTitle()},
      {RDLAnswer::ok, Localizer::okButtonTitle()},
  };
  std::vector<std::pair<QAbstractButton*, RDLAnswer>> added;
  for (const auto& [member, title] : order) {
    if (!contains(buttons, member)) continue;
    QPushButton* button =
        box.addButton(QString::fromStdString(title).replace("&", "&&"), QMessageBox::ActionRole);
    if (added.empty()) box.setDefaultButton(button);
    added.emplace_back(button, member);
  }
  if (added.empty()) {
    QPushButton* button = box.addButton(QString::fromStdString(Localizer::okButtonTitle()).replace("&", "&&"),
                                        QMessageBox::AcceptRole);
    added.emplace_back(button, RDLAnswer::ok);
  }
  dropEmptyIconColumn(&box);
  // A second alert while this one is up opens beside it, not on top of it.
  OpenAlertScope showing(&box);
  QApplication::setActiveWindow(&box);
  box.exec();
  RDLAnswer answer = RDLAnswer::none;
  if (check && check->isChecked()) {
    answer = contains(buttons, dontShowAnswer) ? dontShowAnswer : applyAllAnswer;
  }
  RDLAnswer pressed = carefulAnswer(buttons);
  for (const auto& [button, member] : added) {
    if (box.clickedButton() == button) pressed = member;
  }
  return answer | pressed;
}

std::shared_ptr<AlertPresenter> alertPresenter() {
  std::lock_guard g(slot().mu);
  return slot().presenter;
}

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
  if (!presenter) presenter = std::make_shared<MessageBoxPresenter>();
  std::lock_guard g(slot().mu);
  slot().presenter = std::move(presenter);
}

void markAlertsShutDown() { shutDown.store(true); }

RDLAnswer alertOnMainThread(RDLAnswer buttons, const std::string& message, const std::string& detail) {
  writeLog("Msg=" + message + ". Detail=" + detail);
  if (isMainThread()) return alertPresenter()->present(buttons, message, detail);
  if (shutDown.load()) return carefulAnswer(buttons);

  struct Cell {
    RankedMutex mu{lockRank::leaf, "the alert presenter cell mu"};
    // protected by mu
    bool done = false;
    RDLAnswer answer = RDLAnswer::none;
  };
  auto cell = std::make_shared<Cell>();
  mainQueue()->async([cell, buttons, message, detail] {
    RDLAnswer answer = alertPresenter()->present(buttons, message, detail);
    {
      std::lock_guard g(cell->mu);
      cell->answer = answer;
      cell->done = true;
    }
    alertWake().notify();
  });
  // The user may take as long as they like (each round of the wait has a
  // deadline, then it looks again); the wait only ends early when the main
  // loop has gone, so that no thread hangs at exit.
  const auto answered = [&] {
    std::lock_guard g(cell->mu);
    return cell->done;
  };
  while (!alertWake().waitFor(answerWaitRound, [&] { return answered() || shutDown.load(); })) {
  }
  if (!answered()) return carefulAnswer(buttons);
  std::lock_guard g(cell->mu);
  return cell->answer;
}

}  // namespace korimo
