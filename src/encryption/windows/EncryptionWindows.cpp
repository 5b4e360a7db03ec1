/*
 * Keeps one process-wide list that pairs each open controller with the engine's reference to it.
 * Opening searches that list before a controller is made, removal takes the entry out and
 * schedules the deletion, and the readers copy what they need under the list's lock and work on
 * the copy after releasing it. Two replaceable hooks, guarded by a mutex of their own, take the
 * place of the internet check and the reveal alert while they are set.
 */
#include "encryption/windows/EncryptionWindows.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <mutex>

#include "windows/IconlessMessageBox.h"
#include "windows/PlainMessageBox.h"
#include "windows/InternetCheck.h"
#include "encryption/windows/DecryptFolderWindow.h"
#include "encryption/windows/EncryptFolderWindow.h"
#include "encryption/windows/UnlockFolderWindow.h"
#include "encryption/windows/WindowParts.h"
#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/Monitor.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// The engine's view of one open window: its connection, and the click on
// its cancel button (run on the main queue by the engine).
class WindowRef : public EncryptFolderWindowRef {
 public:
  WindowRef(EncryptFolderWindow* window, std::shared_ptr<baseConnection> connection)
      : window_(window), connection_(std::move(connection)) {}
  std::shared_ptr<baseConnection> connection() const override { return connection_; }
  void clickCancel() override {
    // The guarded pointer turns null when the controller is deleted, so a click through a
    // reference that outlived its window does nothing.
    if (!window_) return;
    // The progress window replaces the main one during a folder job, so its visibility decides
    // which cancel button gets the click.
    if (window_->progressWindow && window_->progressWindow->isVisible()) {
      window_->cancel2->click();
    } else if (window_->cancel) {
      window_->cancel->click();
    }
  }

 private:
  QPointer<EncryptFolderWindow> window_;
  // A copy of its own, so the connection can be asked for without touching the controller.
  const std::shared_ptr<baseConnection> connection_;
};

struct Entry {
  // Not owned here: the controller deletes itself later, once remove() has taken out its entry.
  EncryptFolderWindow* controller;
  std::shared_ptr<WindowRef> ref;
};

struct OpenWindows {
  Monitor lock{lockRank::encryptionWindows, "OpenWindows::lock"};
  std::vector<Entry> entries;  // guarded by lock
  RankedMutex hooksMu{lockRank::leaf, "OpenWindows::hooksMu"};
  // protects the following
  std::function<bool()> internetCheck;
  std::function<bool()> revealAnswer;
};

OpenWindows& openWindows() {
  // Never freed, so a thread still running at exit can use the list and its locks.
  static auto* state = new OpenWindows;
  return *state;
}

}  // namespace

const char* encryptionWindowName(EncryptionWindowKind kind) {
  switch (kind) {
    case EncryptionWindowKind::encrypt: return "EncryptFolderWindow";
    case EncryptionWindowKind::decrypt: return "DecryptFolderWindow";
    case EncryptionWindowKind::unlock: return "UnlockFolderWindow";
  }
  return "";
}

void EncryptionWindows::lock(const std::shared_ptr<baseConnection>& connection, const std::string& folder) {
  // The secret store and the refresh may wait: off the GUI thread.
  globalQueue()->async([connection, folder] {
    // Both values were captured by copy, so they stay valid after the caller has returned.
    connection->lockFolder(folder);
    connection->setSavedFolderPassword(folder, std::nullopt);
  });
}

EncryptFolderWindow* EncryptionWindows::open(EncryptionWindowKind kind, const std::shared_ptr<baseConnection>& connection,
                                             const std::string& folder) {
  auto& state = openWindows();
  EncryptFolderWindow* existing = synchronizedOn(state.lock, [&]() -> EncryptFolderWindow* {
    for (const Entry& entry : state.entries) {
      EncryptFolderWindow* w = entry.controller;
      // The kind is not compared: an unlock request for a folder whose encrypt window is open gets
      // that encrypt window. Connections are matched by their options, so a different connection
      // object with the same options counts as the same one.
      if (w->cn && w->folder && w->cn->hasOptions(connection->options()) && *w->folder == folder) return w;
    }
    return nullptr;
  });
  if (existing) {
    existing->bringToFront();
    return existing;
  }
  EncryptFolderWindow* made = kind == EncryptionWindowKind::decrypt  ? new DecryptFolderWindow()
                              : kind == EncryptionWindowKind::unlock ? new UnlockFolderWindow()
                                                                  : new EncryptFolderWindow();
  // Both fields must be set before window(), whose first call builds the controls and runs
  // windowDidLoad().
  made->cn = connection;
  made->folder = folder;
  synchronizedOn(state.lock, [&] { state.entries.push_back(Entry{made, std::make_shared<WindowRef>(made, connection)}); });
  QDialog* window = made->window();
  window->adjustSize();
  if (QScreen* screen = window->screen()) {
    // With an available area of 1920 by 1040 at the origin and a window of 400 by 300, the centre
    // (959, 519) less (200, 150) puts the top-left corner at (759, 369).
    window->move(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->show();
  window->raise();
  window->activateWindow();
  return made;
}

std::vector<EncryptFolderWindow*> EncryptionWindows::controllers() {
  auto& state = openWindows();
  // A copy lets the caller go through the windows while closing them changes the list.
  return synchronizedOn(state.lock, [&] {
    std::vector<EncryptFolderWindow*> all;
    for (const Entry& entry : state.entries) all.push_back(entry.controller);
    return all;
  });
}

std::vector<std::shared_ptr<EncryptFolderWindowRef>> EncryptionWindows::refs() {
  auto& state = openWindows();
  return synchronizedOn(state.lock, [&] {
    std::vector<std::shared_ptr<EncryptFolderWindowRef>> all;
    for (const Entry& entry : state.entries) all.push_back(entry.ref);
    return all;
  });
}

bool EncryptionWindows::jobRunning() {
  for (EncryptFolderWindow* w : controllers()) {
    if (w->processing) return true;
  }
  return false;
}

void EncryptionWindows::remove(EncryptFolderWindow* controller) {
  auto& state = openWindows();
  const bool removed = synchronizedOn(state.lock, [&] {
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
      if (it->controller == controller) {
        state.entries.erase(it);
        return true;
      }
    }
    return false;
  });
  // Only the call that found the entry schedules the deletion, so removing twice does not delete
  // twice. It waits for the event loop because the controller's own close handling may still be on
  // the stack.
  if (removed) controller->deleteLater();
}

bool EncryptionWindows::checkInternetConnection() {
  std::function<bool()> check;
  {
    std::lock_guard g(openWindows().hooksMu);
    // Copied out so that the check runs without the mutex, which has leaf rank and must not be
    // held while other locks are taken or an alert is up.
    check = openWindows().internetCheck;
  }
  return check ? check() : windowsInternetCheck();
}

void EncryptionWindows::setInternetCheckForTesting(std::function<bool()> check) {
  std::lock_guard g(openWindows().hooksMu);
  openWindows().internetCheck = std::move(check);
}

bool EncryptionWindows::askToRevealEncryptedFolder() {
  std::function<bool()> answer;
  {
    std::lock_guard g(openWindows().hooksMu);
    answer = openWindows().revealAnswer;
  }
  if (answer) return answer();
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(L("appName"));
  box.setText(L("encrypt_has_enc_subfolder_title"));
  setPlainInformativeText(&box, Localizer::localizedStringForKey("encrypt_has_enc_subfolder_detail"));
  QPushButton* ok = box.addButton(buttonTitle("button-ok"), QMessageBox::AcceptRole);
  QPushButton* show = box.addButton(buttonTitle("sysMenuShow"), QMessageBox::ActionRole);
  box.setDefaultButton(ok);
  dropEmptyIconColumn(&box);
  box.exec();
  // Only a click on the show button answers true; the default OK button answers false.
  return box.clickedButton() == show;
}

void EncryptionWindows::setRevealAnswerForTesting(std::function<bool()> answer) {
  std::lock_guard g(openWindows().hooksMu);
  openWindows().revealAnswer = std::move(answer);
}

}  // namespace korimo
