#include "app/QuitFlow.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "windows/AlertAnswers.h"
#include "windows/AlertPresenter.h"
#include "app/UploadCommands.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "engine/uploads/PendingUploadStore.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"

namespace korimo {

namespace {

void removeMountFolderAtQuit(const std::string& path) {
  Status removed = platform::removeMountFolder(path);
  if (!removed && removed.error().code != ENOENT) {
    writeLog("the folder of the volume at " + path + " stays: " + removed.error().localizedDescription());
  }
}

}  // namespace

bool shouldTerminate(const QuitState& state) {
  const std::size_t mounted = copyConnectionList(false).size();
  // A file written moments ago waits in its quiet period before it is
  // scheduled: pending all the same.
  const bool pending = uploadsPending(countUploads());
  if (state.encryptionRunning) {
    alertOnMainThread(RDLAnswer::ok, localizedText("ecryption_in_progress_title"),
                      localizedText("ecryption_in_progress_detail"));
    return false;
  }
  const std::string reminder = rawValue(MountPreferencesKeys::DontShowQuitReminder);
  const bool askAboutVolumes = mounted > 0 && !standardUserDefaults().boolForKey(reminder);
  if (pending) {
    if (state.isRebooting) return true;
    // One question that says both, when volumes are mounted too: its answer
    // stands for both.
    RDLAnswer answer = alertOnMainThread(
        RDLAnswer::yes | RDLAnswer::no, localizedText("someUploadingTitle"),
        localizedText(askAboutVolumes ? "someUploadingAndMountedDetail" : "someUploadingDetail"));
    return !contains(answer, RDLAnswer::no);
  }
  if (!askAboutVolumes || state.isRebooting) return true;
  RDLAnswer answer = alertOnMainThread(RDLAnswer::yes | RDLAnswer::no | dontShowAnswer,
                                       localizedText("someMountedTitle"), localizedText("someMountedDetail"));
  if (contains(answer, dontShowAnswer)) {
    standardUserDefaults().setBool(true, reminder);
    (void)standardUserDefaults().synchronize();
  }
  return !contains(answer, RDLAnswer::no);
}

void stopUploadsForQuit(std::chrono::milliseconds bound) {
  std::vector<ConnectionPtr> connections = copyConnectionList(true);
  for (const auto& connection : copyConnectionList(false)) connections.push_back(connection);
  for (const auto& connection : connections) connection->stopUploads.store(true);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (const auto& connection : connections) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection->uploadQueue->waitUntilAllOperationsAreFinished(left)) {
      writeLog("uploads still running at quit; their files stay for the next start");
      break;
    }
  }
  savePendingUploadRecordsNow();
}

UnmountReport unmountAllForQuit(std::chrono::milliseconds deadline) {
  UnmountReport report;
  std::vector<ConnectionPtr> mounted = copyConnectionList(false);
  // Each unmount runs on a thread of its own, so one stuck volume does not
  // hold up the others or the deadline.
  std::vector<std::pair<ConnectionPtr, std::future<void>>> running;
  for (const auto& connection : mounted) {
    running.emplace_back(connection, std::async(std::launch::async, [connection] { connection->unmount(); }));
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& [connection, done] : running) {
    bool finished = done.wait_until(until) == std::future_status::ready;
    const auto path = connection->mountPath();
    if (finished && !connection->isMounted()) {
      ++report.unmounted;
    } else if (path) {
      writeLog("volume still mounted at quit, detaching: " + *path);
      if (platform::forceUnmount(*path, 10000).ok()) ++report.forced;
    }
    // The volume's folder goes with it, so that nothing written to its path
    // after the quit lands on the local disk unnoticed. rmdir only, once it
    // is no longer a mount point: one still mounted, or holding anything,
    // stays. (The unmount notice that would remove it comes too late for a
    // quitting process.)
    if (path) removeMountFolderAtQuit(*path);
  }
  // A late unmount keeps running on its own thread; std::async's future
  // would wait for it here, so the futures are let go of on a detached
  // thread instead.
  auto leftovers = std::make_shared<decltype(running)>(std::move(running));
  std::thread([leftovers] { leftovers->clear(); }).detach();
  return report;
}

void removeCacheFolder(const std::string& path, bool createdThisRun) {
  if (!createdThisRun || path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace korimo
