/*
 * Builds the modal text prompt and brings its answer back to a caller on whichever thread asked.
 * On the GUI thread the presenter runs the dialog directly. A worker instead shares an Exchange
 * record with a closure posted to the GUI thread and sleeps until the closure stores the response
 * or the timeout passes. After a timeout the worker marks the record abandoned and posts a second
 * closure that closes a dialog still on screen.
 */
#include "app/PromptsPasswordDialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/PromptsThreading.h"
#include "foundation/Clock.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// A button text shown as is: "&" would otherwise mark a mnemonic.
QString plainButtonText(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

PasswordDialog::PasswordDialog(const InputAlertDescription& description, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())));
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  message_ = new QLabel(this);
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  message_->setText(QString::fromStdString(description.messageText));
  layout->addWidget(message_);

  field_ = new QLineEdit(this);
  field_->setFixedSize(300, 24);
  if (description.secureField) field_->setEchoMode(QLineEdit::Password);
  field_->installEventFilter(this);
  layout->addWidget(field_);

  if (description.showsSaveCheckBox) {
    saveBox_ = new QCheckBox(plainButtonText(description.saveCheckBoxTitle), this);
    layout->addWidget(saveBox_);
  }

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (size_t i = 0; i < description.buttonTitles.size(); ++i) {
    auto* button = new QPushButton(plainButtonText(description.buttonTitles[i]), this);
    // Codes follow button order: the first button gives alertFirstButtonReturn, the second one
    // more.
    const int code = alertFirstButtonReturn + static_cast<int>(i);
    if (i == 0) {
      button->setDefault(true);
      button->setAutoDefault(true);
    } else {
      // An auto-default button becomes the default when focused; switching this off keeps Enter
      // tied to the first button.
      button->setAutoDefault(false);
    }
    connect(button, &QPushButton::clicked, this, [this, code] {
      // Each button, a cancelling one included, ends the dialog through accept(), so the code
      // tells them apart and a rejected result is left for Escape or closing the window.
      closingCode_ = code;
      accept();
    });
    buttons_.push_back(button);
    row->addWidget(button);
  }
  layout->addLayout(row);

  connect(field_, &QLineEdit::textChanged, this, [this] { updateFirstButton(); });
  // textChanged has not fired yet, so the first button's initial state is set by hand.
  updateFirstButton();
  field_->setFocus(Qt::OtherFocusReason);
}

void PasswordDialog::updateFirstButton() {
  if (buttons_.empty()) return;
  buttons_.front()->setEnabled(InputAlert::firstButtonEnabled(field_->text().toStdString()));
}

bool PasswordDialog::eventFilter(QObject* watched, QEvent* event) {
  // An empty field keeps the focus against Tab; buttons still take clicks.
  if (watched == field_ && event->type() == QEvent::FocusOut) {
    auto* focus = static_cast<QFocusEvent*>(event);
    const bool tabbing = focus->reason() == Qt::TabFocusReason || focus->reason() == Qt::BacktabFocusReason;
    if (tabbing && !InputAlert::firstButtonEnabled(field_->text().toStdString())) {
      // Queued, because focus is still moving while this event is handled and the change under way
      // would override a direct call. The QPointer covers a field destroyed before the call runs.
      QMetaObject::invokeMethod(field_, [f = QPointer<QLineEdit>(field_)] {
        if (f) f->setFocus(Qt::OtherFocusReason);
      }, Qt::QueuedConnection);
    }
  }
  return QDialog::eventFilter(watched, event);
}

InputAlertResponse PasswordDialog::response() const {
  InputAlertResponse r;
  r.buttonCode = result() == QDialog::Accepted ? closingCode_ : 0;
  r.fieldText = field_->text().toStdString();
  // saveBox_ stays null when the description asks for no check box, which reads as off.
  r.saveCheckBoxOn = saveBox_ != nullptr && saveBox_->isChecked();
  return r;
}

InputAlertResponse QtInputAlertPresenter::runHere(const InputAlertDescription& description) {
  PasswordDialog dialog(description);
  dialog.exec();
  return dialog.response();
}

namespace {

struct Exchange {
  RankedMutex mu{lockRank::leaf, "the password dialog exchange mu"};
  // The _any variant is needed because the lock is a RankedMutex and not a std::mutex.
  std::condition_variable_any cv;
  // guarded by mu
  bool done = false;
  bool abandoned = false;
  InputAlertResponse response;
  QPointer<PasswordDialog> dialog;  // written and used on the user-interface thread
};

}  // namespace

InputAlertResponse QtInputAlertPresenter::runModal(const InputAlertDescription& description) {
  if (isGuiThread()) return runHere(description);
  if (guiThread() == nullptr) {
    writeLog("Password prompt: the application has no user interface");
    return {};
  }
  auto exchange = std::make_shared<Exchange>();
  runOnGuiThread([exchange, description] {
    {
      std::lock_guard hold(exchange->mu);
      // The worker gave up before this closure got its turn, so no dialog appears.
      if (exchange->abandoned) return;
    }
    PasswordDialog dialog(description);
    // The dialog lives on this stack frame; the QPointer turns null when it is destroyed, so a
    // late closing request finds nothing to reject.
    exchange->dialog = &dialog;
    // exec() runs a nested event loop, which is what lets the queued reject() below reach an open
    // dialog.
    dialog.exec();
    InputAlertResponse answer = dialog.response();
    {
      std::lock_guard hold(exchange->mu);
      exchange->response = std::move(answer);
      exchange->done = true;
    }
    exchange->cv.notify_all();
  });
  std::unique_lock lock(exchange->mu);
  if (Clock::shared().waitFor(exchange->cv, lock, workerTimeout_, [&] { return exchange->done; })) {
    return exchange->response;
  }
  // Set under the lock. If the first closure has already passed its check, the closing request
  // still runs only once exec() is processing events, by which time the dialog pointer is set.
  exchange->abandoned = true;
  lock.unlock();
  writeLog("Password prompt: no answer in time, the prompt is closed");
  runOnGuiThread([exchange] {
    if (exchange->dialog) exchange->dialog->reject();
  });
  return {};
}

}  // namespace korimo
