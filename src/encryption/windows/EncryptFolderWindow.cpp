/*
 * Runs the window side of a folder encryption with two dialogs: one takes the password and
 * options, the other shows the job. A click locks the first dialog and hands copies of the input
 * to a worker, which makes the marker and starts the sequence; the results return as calls posted
 * to the GUI thread. From there the window either becomes editable again with a reason, closes, or
 * gives way to the progress dialog. The cancel flag is the one piece of state the job's thread
 * reads directly; the other flags decide which closes count as the end of the window.
 */
#include "encryption/windows/EncryptFolderWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/crypt/CryptJobSupport.h"
#include "encryption/EncryptionStart.h"
#include "encryption/windows/EncryptionWindows.h"
#include "encryption/windows/HintPopover.h"
#include "encryption/windows/WindowParts.h"
#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"
#include "windows/FieldFrame.h"
#include "windows/FocusingTextField.h"
#include "windows/MyButton.h"
#include "windows/WindowShake.h"

namespace korimo {

namespace {

// Runs `body` on the GUI thread later, unless the window has gone by then.
// Any thread; `window` must have been taken on the GUI thread.
void postToWindow(QPointer<EncryptFolderWindow> window, std::function<void(EncryptFolderWindow&)> body) {
  // Queued even when called on the GUI thread, so posts from one thread run in the order they were
  // made. The window is tested inside the posted call, on the thread that uses it, so it cannot
  // vanish between test and use.
  QMetaObject::invokeMethod(
      qApp, [window = std::move(window), body = std::move(body)] {
        if (window) body(*window);
      },
      Qt::QueuedConnection);
}

// What the start sequence and the job tell the window, from their threads:
// every call is posted to the GUI thread and dropped when the window is gone.
class WindowStartClient : public EncryptionStartClient {
 public:
  WindowStartClient(QPointer<EncryptFolderWindow> window, std::shared_ptr<std::atomic<bool>> cancelled)
      : window_(std::move(window)), cancelled_(std::move(cancelled)) {}

  void refuseEncryptedFolder(const std::string& fullPath) override {
    post([fullPath](EncryptFolderWindow& w) { w.showEncryptedSubfolderAlert(fullPath); });
  }
  void closeMainWindow() override {
    post([](EncryptFolderWindow& w) { w.window()->close(); });
  }
  void encryptionFailed(const std::string& reason) override {
    post([reason](EncryptFolderWindow& w) { w.encryptionFailed(reason); });
  }
  void showProgressWindow() override {
    post([](EncryptFolderWindow& w) { w.showProgressWindow(); });
  }
  void closeProgressWindow(const std::string& failure) override {
    post([failure](EncryptFolderWindow& w) { w.jobEnded(failure); });
  }
  bool jobProgress(std::int64_t done, std::int64_t total, std::int64_t number, std::int64_t count,
                   const std::string& name) override {
    post([=](EncryptFolderWindow& w) { w.updateProgress(done, total, number, count, name); });
    // Answers at once from the shared flag without waiting for the GUI thread, so a busy window
    // does not hold up the job. The flag is owned jointly, so it can still be read after the
    // window is gone.
    return !cancelled_->load();
  }

 private:
  void post(std::function<void(EncryptFolderWindow&)> body) { postToWindow(window_, std::move(body)); }

  QPointer<EncryptFolderWindow> window_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The width the encryption windows open with.
constexpr int windowWidth = 440;

void centre(QWidget* window) {
  // Resized first, because the centring below uses the final width and height.
  window->adjustSize();
  if (QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
}

void setBusy(QProgressBar* bar, bool busy) {
  if (!bar) return;
  // Qt shows the range 0 to 0 as a moving busy bar; 0 to 1 with value 0 is a still, empty one.
  bar->setRange(0, busy ? 0 : 1);
  bar->setValue(0);
  bar->setVisible(busy);
}

}  // namespace

EncryptFolderWindow::EncryptFolderWindow(QObject* parent) : QObject(parent) {}

EncryptFolderWindow::~EncryptFolderWindow() {
  if (hintPop_) delete hintPop_.data();
}

QDialog* EncryptFolderWindow::window() {
  if (!main_) {
    // Assigned before the dialog is filled, because windowDidLoad calls window() again; with main_
    // still null that call would build a second dialog and recurse.
    main_ = std::make_unique<QDialog>();
    main_->setObjectName(QStringLiteral("window"));
    main_->installEventFilter(this);
    connect(main_.get(), &QDialog::finished, this, [this] {
      // False once the progress window has taken over, so that closing the main dialog for the
      // hand-over does not end the whole window.
      if (mainHasDelegate_) windowWillClose();
    });
    buildWindows(main_.get());
    main_->setMinimumWidth(windowWidth);
    if (progressWindow) progressWindow->setMinimumWidth(windowWidth);
    windowDidLoad();
  }
  return main_.get();
}

void EncryptFolderWindow::buildWindows(QDialog* main) {
  auto* layout = new QVBoxLayout(main);
  title = windowLabel(main, "title", true);
  title2 = windowLabel(main, "title2");
  passLabel = windowLabel(main, "passLabel");
  pass = passwordField(main, "pass");
  pass2Label = windowLabel(main, "pass2Label");
  pass2 = passwordField(main, "pass2");
  passNotEqual = windowLabel(main, "passNotEqual");
  hintLabel = windowLabel(main, "hintLabel");
  hint = new QLineEdit(main);
  hint->setObjectName(QStringLiteral("hint"));
  hintLabel2 = windowLabel(main, "hintLabel2");
  hintLabel3 = windowLabel(main, "hintLabel3");
  optionsLabel = windowLabel(main, "optionsLabel", true);
  encryptNames = checkBox(main, "encryptNames");
  encryptOnlyNew = checkBox(main, "encryptOnlyNew");
  save2keychain = checkBox(main, "save2keychain");
  progress2 = busyIndicator(main, "progress2");
  refusal = refusalLabel(main);
  cancel = plainButton(main, "cancel");
  encrypt = primaryButton(main, "encrypt");
  for (QWidget* w : std::initializer_list<QWidget*>{title, title2, passLabel, new FieldFrame(pass, main), pass2Label,
                                                     new FieldFrame(pass2, main), passNotEqual, hintLabel,
                                                     new FieldFrame(hint, main),
                                                     hintLabel2, hintLabel3, optionsLabel, encryptNames,
                                                     encryptOnlyNew, save2keychain, progress2, refusal}) {
    layout->addWidget(w);
  }
  layout->addLayout(buttonRow(cancel, encrypt));
  connectActions();
  buildProgressWindow();
}

void EncryptFolderWindow::connectActions() {
  if (encrypt) connect(encrypt, &QPushButton::clicked, this, [this] { encryptAction(); });
  if (cancel) connect(cancel, &QPushButton::clicked, this, [this] { cancelAction(); });
  // The decrypt window has no second password field, hence the null test.
  for (QLineEdit* field : {pass, pass2}) {
    if (field) connect(field, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
  }
}

void EncryptFolderWindow::buildProgressWindow() {
  progress_ = std::make_unique<QDialog>();
  progressWindow = progress_.get();
  progressWindow->setObjectName(QStringLiteral("progressWindow"));
  progressWindow->installEventFilter(this);
  // Fires for every close of the progress dialog; windowWillClose itself ignores it while the job
  // is running.
  connect(progressWindow, &QDialog::finished, this, [this] { windowWillClose(); });
  auto* layout = new QVBoxLayout(progressWindow);
  progressTitle = windowLabel(progressWindow, "progressTitle", true);
  progress = new QProgressBar(progressWindow);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setTextVisible(false);
  progressLabel = windowLabel(progressWindow, "progressLabel");
  cancel2 = plainButton(progressWindow, "cancel2");
  layout->addWidget(progressTitle);
  layout->addWidget(progress);
  layout->addWidget(progressLabel);
  layout->addLayout(buttonRow(cancel2, nullptr));
  connect(cancel2, &QPushButton::clicked, this, [this] { cancelAction2(); });
}

// Brings the window into its editable state, at first and again after a refusal or a wrong
// password, and so undoes lockControls. It leaves typed text and chosen options alone, but hides
// the refusal, so a new reason has to be shown after this call.
void EncryptFolderWindow::windowDidLoad() {
  QDialog* main = window();
  const std::string where = folder.value_or("/");
  folderName = cn ? folderDisplayName(*cn, where) : lastPathComponent(where);

  if (pass) {
    passLabel->setText(L("encrypt_window_password"));
    pass->setEnabled(true);
    if (save2keychain) {
      save2keychain->setText(buttonTitle("add-to-keychain-label"));
      save2keychain->setEnabled(true);
    }
  }
  // The second password label stands for the whole encrypt form: when it exists, the other
  // controls used in this block are taken to exist too. The decrypt window builds none of them and
  // skips the block.
  if (pass2Label) {
    pass2Label->setText(L("encrypt_window_password_confirm"));
    passNotEqual->setText(L("encrypt_window_error_pass_unconfirmed"));
    encryptNames->setText(buttonTitle("encrypt_window_encrypt_names"));
    encryptOnlyNew->setText(buttonTitle("encrypt_window_encrypt_only_new"));
    encrypt->setText(buttonTitle("menu_encrypt"));
    passNotEqual->setVisible(false);
    title->setText(formatted("encrypt_window_title", {folderName}));
    title2->setText(L("encrypt_window_detail"));
    hintLabel->setText(L("encrypt_window_hint"));
    hintLabel2->setText(L("encrypt_window_hint2"));
    hintLabel3->setText(L("encrypt_window_hint3"));
    optionsLabel->setText(L("encrypt_window_options"));
    pass2->setEnabled(true);
    encryptNames->setEnabled(true);
    encryptOnlyNew->setEnabled(true);
    hint->setEnabled(true);
    // Set once only, since this method runs again after each refusal and would otherwise add
    // another validator to the field every time.
    if (!hint->validator()) hint->setValidator(new HintTextFormatter(hint));
  }
  if (progressWindow) {
    cancel->setText(buttonTitle("button-cancel"));
    progressWindow->setWindowTitle(L("menu_encrypt"));
    progress->setRange(0, 1);
    progress->setValue(0);
    progressLabel->setText(QString());
    cancel2->setText(buttonTitle("button-cancel"));
    progressTitle->setText(formatted("encrypting_window_title", {folderName}));
    cancel->setEnabled(true);
    // The button needs a password: after a refusal the typed one is still there and the button
    // comes back enabled, after a wrong password the field is empty and it stays disabled.
    encrypt->setEnabled(pass && !pass->text().isEmpty());
  }
  main->setWindowTitle(L("menu_encrypt"));
  if (refusal) refusal->setVisible(false);
  if (pass) pass->setFocus();
  closeEnabled_ = true;
  setBusy(progress2, false);
  main->adjustSize();
}

void EncryptFolderWindow::controlTextDidChange() {
  if (passNotEqual) passNotEqual->setVisible(false);
  if (encrypt && pass) encrypt->setEnabled(!pass->text().isEmpty());
  if (hintPop_) hintPop_->close();
}

// Called on the GUI thread before the worker starts. The controls stay locked until windowDidLoad
// runs again, so each refusal has to pass through it.
void EncryptFolderWindow::lockControls() {
  if (refusal) refusal->setVisible(false);
  setBusy(progress2, true);
  closeEnabled_ = false;
  for (QWidget* w : std::initializer_list<QWidget*>{encrypt, cancel, pass, pass2, hint, encryptOnlyNew, encryptNames,
                                                     save2keychain}) {
    if (w) w->setEnabled(false);
  }
  // The same flag object is shared with every client of this window, so a cancel from an earlier
  // start has to be cleared before a new job can read it.
  cancelled_->store(false);
  processing = true;
}

void EncryptFolderWindow::encryptAction() {
  if (!cn || !folder || !pass || !pass2) return;
  const std::string typed = pass->text().toStdString();
  const std::string again = pass2->text().toStdString();
  // Compared in decomposed form, so an é typed as one character equals an e followed by a
  // combining accent. Text that cannot be decomposed is compared as typed. The password passed on
  // keeps the form of the first field.
  if (unicode::decomposed(typed).value_or(typed) != unicode::decomposed(again).value_or(again)) {
    pass->setFocus();
    passNotEqual->setVisible(true);
    return;
  }
  // Asked before the controls are locked, so returning here leaves the window editable.
  if (!EncryptionWindows::checkInternetConnection()) return;
  EncryptionChoices choices;
  choices.password = typed;
  choices.encryptNames = encryptNames->isChecked();
  choices.saveToKeychain = save2keychain->isChecked();
  choices.encryptOnlyNew = encryptOnlyNew->isChecked();
  const std::string hintText = hint->text().toStdString();
  // Making the marker derives the key, which takes longer with every byte
  // of the password: a worker does it while the locked window shows its
  // busy bar.
  lockControls();
  auto connection = cn;
  const std::string where = *folder;
  auto client = startClient();
  QPointer<EncryptFolderWindow> self(this);
  globalQueue()->async([connection, where, choices, hintText, client, self] {
    auto marker = writeNewMarker(connection, choices.password, choices.encryptNames, hintText);
    if (!marker) {
      // The window is editable again as it was typed, and says why.
      const std::string reason =
          choices.password.size() > static_cast<std::size_t>(maxFolderPasswordLength)
              ? Localizer::localizedStringForKey("encrypt_password_too_long")
              : localizedFormat("encrypt_marker_not_made", {marker.error().localizedDescription()});
      postToWindow(self, [reason](EncryptFolderWindow& w) { w.showRefusal(reason); });
      return;
    }
    // Posted before the sequence starts, so encLocal is set before any call of the sequence
    // reaches the window.
    postToWindow(self, [local = marker.value()](EncryptFolderWindow& w) { w.encLocal = local; });
    prepareEncryption(connection, where, marker.value(), choices, client);
  });
}

void EncryptFolderWindow::cancelAction() { window()->close(); }

void EncryptFolderWindow::cancelAction2() {
  // The job stops only when it next reports progress and gets false as the answer. Until then the
  // button stays disabled, as the request has already been made.
  cancelled_->store(true);
  if (cancel2) cancel2->setEnabled(false);
}

void EncryptFolderWindow::windowWillClose() {
  // A window closed under a running job stays listed until the job ends:
  // the quit check must see it, and the file manager's request finds it.
  if (closing_ || jobActive_) return;
  // Closing can be reported by either dialog and by jobEnded; this flag lets willClose and the
  // removal happen once. The removal comes last, and no member is used after it.
  closing_ = true;
  if (hintPop_) hintPop_->close();
  emit willClose();
  EncryptionWindows::remove(this);
}

void EncryptFolderWindow::bringToFront() {
  // After the hand-over to the job the main dialog stays closed, and the progress dialog is raised
  // instead.
  if (main_ && mainHasDelegate_) {
    main_->show();
    main_->raise();
    main_->activateWindow();
    return;
  }
  if (!progressWindow) return;
  if (progressWindow->isMinimized()) progressWindow->showNormal();
  progressWindow->show();
  progressWindow->raise();
  progressWindow->activateWindow();
}

void EncryptFolderWindow::showPasswordHint(const std::string& text) {
  QPointer<EncryptFolderWindow> self(this);
  // Waits until the shake is over, so that the popover is not placed against a moving window. The
  // timer is bound to this object and does not fire after its destruction.
  QTimer::singleShot(shakeDuration, this, [self, text] {
    if (self) self->presentHintPopover(text);
  });
}

void EncryptFolderWindow::presentHintPopover(const std::string& text) {
  // An empty text means there is no hint to show, so no popover opens.
  if (text.empty() || !pass) return;
  if (hintPop_) hintPop_->close();
  hintPop_ = new HintPopover(QString::fromStdString(text), window());
  hintPop_->showBelow(pass);
}

void EncryptFolderWindow::showProgressWindow() {
  // Both flags must change before the close below: it emits finished at once, and with their old
  // values windowWillClose would take the window off the list while its job is starting.
  jobActive_ = true;
  mainHasDelegate_ = false;
  window()->close();
  if (!progressWindow) return;
  centre(progressWindow);
  progressWindow->show();
  progressWindow->raise();
  progressWindow->activateWindow();
  // Busy until the first progress report with a known total sets a real range.
  progress->setRange(0, 0);
}

void EncryptFolderWindow::jobEnded(const std::string& failure) {
  // Cleared first, because windowWillClose returns early and the event filter blocks the user's
  // close as long as this is set.
  jobActive_ = false;
  processing = false;
  if (!failure.empty() && progressWindow && progressWindow->isVisible()) {
    // A job that did not finish says so where its progress was shown; the
    // window goes when the user closes it.
    progress->setRange(0, 1);
    progress->setValue(0);
    progressLabel->setText(QString::fromStdString(failure));
    if (cancel2) {
      cancel2->setText(buttonTitle("button-ok"));
      cancel2->setEnabled(true);
      // The old handler has to go, or the OK button would still ask for a cancel and disable
      // itself. Closing the dialog now leads through finished to windowWillClose.
      disconnect(cancel2, nullptr, this, nullptr);
      connect(cancel2, &QPushButton::clicked, progressWindow, &QDialog::close);
    }
    return;
  }
  if (progressWindow && progressWindow->isVisible()) progressWindow->close();
  // Also when the window was already closed while the job ran.
  windowWillClose();
}

bool EncryptFolderWindow::jobProgress(std::int64_t bytesDone, std::int64_t bytesTotal, std::int64_t fileNumber,
                                      std::int64_t fileCount, const std::string& fileName) {
  // The client made here shares the window's cancel flag, so its answer is the same one the job
  // gets.
  return startClient()->jobProgress(bytesDone, bytesTotal, fileNumber, fileCount, fileName);
}

void EncryptFolderWindow::updateProgress(std::int64_t bytesDone, std::int64_t bytesTotal, std::int64_t fileNumber,
                                         std::int64_t fileCount, const std::string& fileName) {
  if (!progress) return;
  // A total of 0 is taken as the file list still being read; returning here also keeps the
  // division below from dividing by zero.
  if (bytesTotal == 0) {
    progress->setRange(0, 0);
    progressLabel->setText(L("ecryption_retrieving_file_list"));
    return;
  }
  // The bar counts in thousandths: byte counts overflow its int range.
  progress->setRange(0, 1000);
  // With 3,000,000,000 of 4,000,000,000 bytes done the bar stands at 750. The product is formed as
  // a double, so it cannot overflow an integer, and the clamp holds the bar at 1000 if more bytes
  // are reported than the total.
  progress->setValue(static_cast<int>(std::clamp<double>(static_cast<double>(bytesDone) * 1000.0 /
                                                             static_cast<double>(bytesTotal), 0.0, 1000.0)));
  progressLabel->setText(
      formatted("encrypt_window_enc_progress", {fileName, std::to_string(fileNumber), std::to_string(fileCount)}));
}

void EncryptFolderWindow::encryptionFailed(const std::string& reason) {
  const std::string detail = localizedFormat("ecryption_failed_detail", {folderName, reason});
  showRefusal(detail);
  appDelegate().showNotification(Localizer::localizedStringForKey("ecryption_failed_title"), detail);
}

void EncryptFolderWindow::showRefusal(const std::string& reason) {
  // Unlocks the controls and hides any earlier refusal, so it has to run before the new text is
  // set and shown. Being virtual, it also restores the decrypt window's own titles.
  windowDidLoad();
  processing = false;
  if (refusal) {
    refusal->setText(QString::fromStdString(reason));
    refusal->setVisible(true);
    window()->adjustSize();
  }
}

void EncryptFolderWindow::showEncryptedSubfolderAlert(const std::string& fullPath) {
  // Closing from code passes the event filter even though the controls are still locked. The
  // question comes afterwards and uses only the parameter, no member of the window.
  window()->close();
  if (EncryptionWindows::askToRevealEncryptedFolder()) {
    // Opens the parent, where the encrypted folder can be seen: for /V/a/b that is /V/a.
    appDelegate().revealInFileManager(deletingLastPathComponent(fullPath));
  }
}

void EncryptFolderWindow::handleWrongPassword() {
  // Emptied before windowDidLoad, which then finds no password and leaves the encrypt button
  // disabled until something is typed.
  if (pass) pass->clear();
  windowDidLoad();
  processing = false;
  shake(window());
  // The marker is read on a worker: the window stays responsive meanwhile.
  auto connection = cn;
  const std::string where = folder.value_or("/");
  QPointer<EncryptFolderWindow> self(this);
  globalQueue()->async([connection, where, self] {
    // Without a connection the hint is empty, and presentHintPopover then shows nothing.
    std::string text = connection ? connection->readPasswordHint(where) : std::string();
    postToWindow(self, [text](EncryptFolderWindow& w) { w.showPasswordHint(text); });
  });
}

std::shared_ptr<EncryptionStartClient> EncryptFolderWindow::startClient() {
  return std::make_shared<WindowStartClient>(QPointer<EncryptFolderWindow>(this), cancelled_);
}

void EncryptFolderWindow::postToGui(std::function<void(EncryptFolderWindow&)> body) {
  postToWindow(QPointer<EncryptFolderWindow>(this), std::move(body));
}

bool EncryptFolderWindow::eventFilter(QObject* watched, QEvent* event) {
  // While the main window is locked, and while the progress window shows a
  // running job, neither the close button nor Escape closes them (the job
  // is stopped with the cancel button); the sequence's own closes still do.
  const bool guarded = (watched == main_.get() && !closeEnabled_) || (watched == progress_.get() && jobActive_);
  if (guarded) {
    // Qt marks a close as spontaneous when it comes from the window system, such as the title bar
    // button; a close() from the code is not and goes through. Ignoring the event keeps the dialog
    // open, and returning true keeps the dialog from handling it.
    if (event->type() == QEvent::Close && event->spontaneous()) {
      event->ignore();
      return true;
    }
    // Needs its own test, because QDialog answers Escape by rejecting the dialog without a close
    // event that the test above could catch.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace korimo
