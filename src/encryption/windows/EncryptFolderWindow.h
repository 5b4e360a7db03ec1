// The encrypt-folder window controller, also the base of the unlock and
// decrypt windows. It owns two windows built in code: the main window
// (passwords, hint, options, encrypt and cancel buttons) and the progress
// window (title, bar, line, cancel button) that replaces it while a folder
// job runs. Controls carry the object names of their outlets ("pass",
// "pass2", "hint", "encrypt", "cancel2", ...); a kind of window builds only
// the controls it has, and the set-up skips the groups it lacks.
//
// The opener (EncryptionWindows) sets `cn` and `folder`, then asks for
// window(): the first access builds the windows and runs windowDidLoad().
// Closing the main window (unless the progress window took over) or the
// progress window runs windowWillClose(), which takes the controller out of
// the list of open encryption windows; while a job runs (from the progress
// window's showing to jobEnded()) the progress window refuses the user's
// close and Escape, and the controller stays listed whatever closes it, so
// that the quit check sees the job until it has ended.
//
// Threading: GUI thread, except jobProgress() and the start-sequence
// client, which the job's threads call: they touch no control, read the
// shared cancel flag and post their updates to the GUI thread (dropped when
// the controller has gone). No locks of its own.
#pragma once

#include <QObject>
#include <QPointer>

#include "encryption/windows/HintPopover.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace korimo {

class baseConnection;
class cacheObj;
class EncryptionStartClient;
class MyButton;

class EncryptFolderWindow : public QObject {
  Q_OBJECT

 public:
  explicit EncryptFolderWindow(QObject* parent = nullptr);
  ~EncryptFolderWindow() override;

  // ---- model ------------------------------------------------------------------
  std::shared_ptr<baseConnection> cn;
  std::optional<std::string> folder;
  std::string folderName;
  // Set when the start sequence locks the window (the quit check reads it).
  bool processing = false;
  bool cancelled() const { return cancelled_->load(); }
  // The marker waiting for its upload (the start sequence's write-cache file).
  std::shared_ptr<cacheObj> encLocal;

  // ---- windows ----------------------------------------------------------------
  // The main window: built and set up on the first call.
  QDialog* window();
  QDialog* progressWindow = nullptr;
  // Outlets (null where this kind of window has none).
  QLineEdit* pass = nullptr;
  QLabel* passLabel = nullptr;
  QLineEdit* pass2 = nullptr;
  QLabel* pass2Label = nullptr;
  QCheckBox* save2keychain = nullptr;
  QCheckBox* encryptNames = nullptr;
  QCheckBox* encryptOnlyNew = nullptr;
  QProgressBar* progress = nullptr;
  QProgressBar* progress2 = nullptr;
  QLabel* progressLabel = nullptr;
  MyButton* encrypt = nullptr;
  QLabel* passNotEqual = nullptr;
  QLabel* hintLabel = nullptr;
  QLabel* hintLabel2 = nullptr;
  QLabel* hintLabel3 = nullptr;
  QLineEdit* hint = nullptr;
  QLabel* title = nullptr;
  QLabel* title2 = nullptr;
  QLabel* optionsLabel = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* cancel2 = nullptr;
  QLabel* progressTitle = nullptr;
  // Why the last action was refused or failed; hidden otherwise.
  QLabel* refusal = nullptr;
  HintPopover* hintPopover() const { return hintPop_; }
  // Whether the main window's close button closes it (off while locked).
  bool closeButtonEnabled() const { return closeEnabled_; }

  // ---- operations -------------------------------------------------------------
  virtual void windowDidLoad();
  // The action of the encrypt button (the start sequence).
  virtual void encryptAction();
  virtual void cancelAction();
  void cancelAction2();
  void controlTextDidChange();
  void windowWillClose();
  void bringToFront();
  // The hint popover half a second after a shake; nothing for "".
  virtual void showPasswordHint(const std::string& hint);
  void presentHintPopover(const std::string& hint);
  void showProgressWindow();
  // The job has returned: the progress window closes and the controller
  // leaves the list; with a `failure` (how a job that did not finish
  // ended) the progress window stays and shows it until the user closes it.
  void jobEnded(const std::string& failure = {});
  // Whether a job runs under the progress window.
  bool jobActive() const { return jobActive_; }
  // The job's progress block: posts updateProgress, answers !cancelled.
  // Any thread.
  bool jobProgress(std::int64_t bytesDone, std::int64_t bytesTotal, std::int64_t fileNumber, std::int64_t fileCount,
                   const std::string& fileName);
  void updateProgress(std::int64_t bytesDone, std::int64_t bytesTotal, std::int64_t fileNumber,
                      std::int64_t fileCount, const std::string& fileName);
  void encryptionFailed(const std::string& reason);
  // The window back in its editing state, with `reason` (why the action
  // was refused) shown in it.
  void showRefusal(const std::string& reason);
  void showEncryptedSubfolderAlert(const std::string& fullPath);
  // A refused password: field cleared, set-up again, shake, then the hint.
  void handleWrongPassword();
  // The main window's close button on or off.
  void setCloseButtonEnabled(bool enabled) { closeEnabled_ = enabled; }

 signals:
  void willClose();

 protected:
  // Builds the controls of this kind of window into `main` (and the
  // progress window when it has one).
  virtual void buildWindows(QDialog* main);
  // Builds the progress window (for the encrypt and decrypt windows).
  void buildProgressWindow();
  // The buttons' actions and the password fields' edits, once per build.
  void connectActions();
  // The job threads' view of this controller.
  std::shared_ptr<EncryptionStartClient> startClient();
  // Runs `body` on the GUI thread later, unless the controller is gone.
  void postToGui(std::function<void(EncryptFolderWindow&)> body);
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);

 private:
  void lockControls();

  std::unique_ptr<QDialog> main_;
  std::unique_ptr<QDialog> progress_;
  QPointer<HintPopover> hintPop_;
  bool mainHasDelegate_ = true;
  bool closeEnabled_ = true;
  bool closing_ = false;
  bool jobActive_ = false;
};

}  // namespace korimo
