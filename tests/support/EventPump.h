// Runs the Qt event loop of a test until a condition holds, with a bound in
// real time. QtCore only: the suites that include it link Qt.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace korimo::test {

// Runs the event loop until `done` holds or `limit` of real time passed.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace korimo::test
