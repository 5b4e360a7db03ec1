/*
 * Ties the stop-signal descriptor to a socket notifier whose handler starts the delegate's quit,
 * or only logs when a quit is under way or the delegate is gone.
 */
#include "app/SignalQuit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include "app/AppDelegate.h"
#include "foundation/Log.h"
#include "platform/signals/StopSignals.h"

namespace korimo {

void quitOnStopSignals(AppDelegate& delegate) {
  auto fd = platform::installStopSignals();
  if (!fd) {
    writeLog("the stop signals cannot be handled: " + fd.error().localizedDescription());
    return;
  }
  // The application object owns the notifier; while it exists, a repeated call adds no second one.
  static QPointer<QSocketNotifier> notifier;
  if (notifier) return;
  notifier = new QSocketNotifier(*fd, QSocketNotifier::Read, QCoreApplication::instance());
  QPointer<AppDelegate> target(&delegate);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [target] {
    // One activation may stand for several signals, so they are taken until none is left.
    while (auto signo = platform::takeStopSignal()) {
      const std::string name = platform::stopSignalName(*signo);
      if (!target || target->isTerminating()) {
        writeLog(name + " received while quitting");
        continue;
      }
      writeLog(name + " received: quitting");
      target->quitWithoutQuestions();
    }
  });
}

}  // namespace korimo
