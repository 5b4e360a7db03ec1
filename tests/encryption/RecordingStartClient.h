// A window stand-in for the encryption start sequence: records what the
// sequence tells it and answers the job's progress (optionally stopping it
// after a number of files); `beforeJob`, when set, runs as the progress
// window is asked for, on the thread that then runs the job.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "encryption/EncryptionStart.h"
#include "support/FrozenClock.h"

namespace korimo::test {

class RecordingStartClient : public EncryptionStartClient {
 public:
  void refuseEncryptedFolder(const std::string& fullPath) override { end("refused " + fullPath); }
  void closeMainWindow() override { end("closed"); }
  void encryptionFailed(const std::string& reason) override { end("failed " + reason); }
  void showProgressWindow() override {
    record("progress window");
    if (beforeJob) beforeJob();
  }
  void closeProgressWindow(const std::string& failure) override {
    end(failure.empty() ? std::string("job done") : "job failed " + failure);
  }
  bool jobProgress(std::int64_t done, std::int64_t total, std::int64_t number, std::int64_t count,
                   const std::string& name) override {
    lastDone = done;
    lastTotal = total;
    if (onProgress) (void)onProgress(done, total, number, count, name);
    // Stops at the first call for file number stopAtFile + 1.
    return stopAtFile < 0 || number <= stopAtFile;
  }

  // Waits for the end of the sequence; answers its last event.
  std::string waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    eventually([&] { return ended.load(); }, timeout);
    std::lock_guard<std::mutex> g(mu);
    return events.empty() ? std::string("<nothing>") : events.back();
  }

  std::atomic<int> stopAtFile{-1};
  std::function<void()> beforeJob;  // set before the sequence starts
  CryptProgressBlock onProgress;    // set before the sequence starts; sees every progress call
  std::atomic<std::int64_t> lastDone{0}, lastTotal{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu

 private:
  void record(const std::string& event) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(event);
  }
  void end(const std::string& event) {
    record(event);
    ended = true;
  }
};

}  // namespace korimo::test
