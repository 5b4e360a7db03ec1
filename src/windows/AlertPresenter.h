// Modal alerts. An AlertPresenter shows one alert on the GUI thread and
// answers the button pressed (plus a ticked check box); the real one is a
// QMessageBox with plain text, tests install a fake. alertOnMainThread() may
// be called from any thread: it logs the question, hops to the main queue
// and waits for the answer.
//
// Lock: the installed presenter is guarded by an internal mutex, never held
// while an alert is up.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

#include "engine/AppDelegateServices.h"

namespace korimo {

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // GUI thread only. `buttons` names the buttons and at most one check box.
  virtual RDLAnswer present(RDLAnswer buttons, const std::string& message, const std::string& detail) = 0;
};

// While one lives, alerts shown on the GUI thread are parented to `window`
// (a window asking its own question). Scopes nest; GUI thread only.
class AlertParentScope {
 public:
  explicit AlertParentScope(QWidget* window);
  ~AlertParentScope();
  AlertParentScope(const AlertParentScope&) = delete;
  AlertParentScope& operator=(const AlertParentScope&) = delete;

 private:
  QPointer<QWidget> previous_;
};

// The window the next alert belongs to: the innermost AlertParentScope's,
// else the application's active window, else none. GUI thread only.
QWidget* alertParentWindow();

// QMessageBox, plain text only; buttons in the fixed order changePassword,
// yes, retry, no, cancel, ok, the first one the default. It is parented to
// alertParentWindow(), so it opens above that window (also above one that
// stays on top of the others). It has no icon and no empty icon column; one
// opened while another is up is placed down and to the right of it.
class MessageBoxPresenter : public AlertPresenter {
 public:
  RDLAnswer present(RDLAnswer buttons, const std::string& message, const std::string& detail) override;
};

// The presenter in use (a MessageBoxPresenter until replaced).
std::shared_ptr<AlertPresenter> alertPresenter();
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);

// Shows the alert on the main queue and waits for it. When the main queue
// stops serving (the program is ending), the wait gives up and answers the
// most careful button asked: no, else cancel, else ok.
RDLAnswer alertOnMainThread(RDLAnswer buttons, const std::string& message, const std::string& detail);

// Tells waiting and later alert calls that the main loop has ended.
void markAlertsShutDown();

}  // namespace korimo
