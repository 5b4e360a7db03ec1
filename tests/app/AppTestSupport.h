// Shared pieces of the shell tests: one QApplication per test process with
// the main queue served by its event loop, an event pump with a real-time
// bound, and an alert presenter that answers from a script.
#pragma once

#include <QApplication>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/AlertPresenter.h"
#include "app/MainQueueBridge.h"
#include "support/EventPump.h"

namespace korimo::test {

inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = [] {
    // The shell's tests never use a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* made = new QApplication(argc, argv);
    installMainQueueOnQt();
    return made;
  }();
  return *app;
}

// Answers alerts from a script (the last answer repeats) and records them.
class ScriptedPresenter : public AlertPresenter {
 public:
  explicit ScriptedPresenter(std::vector<RDLAnswer> answers) : answers_(answers.begin(), answers.end()) {}
  RDLAnswer present(RDLAnswer buttons, const std::string& message, const std::string& detail) override {
    std::lock_guard<std::mutex> g(mu_);
    asked_.push_back({buttons, message, detail});
    RDLAnswer answer = answers_.empty() ? RDLAnswer::ok : answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  struct Question {
    RDLAnswer buttons;
    std::string message, detail;
  };
  std::vector<Question> asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  // protects the following
  std::deque<RDLAnswer> answers_;
  std::vector<Question> asked_;
};

}  // namespace korimo::test
