// Quitting: the questions in their order, then every volume unmounted, the
// cache folder of this run removed, and pending uploads kept for the next
// start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "windows/AlertAnswers.h"
#include "app/AppDelegate.h"
#include "app/AppTestSupport.h"
#include "app/UploadCommands.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/cache/cacheObj.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/Localizer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
    options_.withTrayIcon = false;
    options_.withAccountWindows = false;
    options_.exitLoop = [this] { exited_ = true; };
  }
  void TearDown() override {
    reopenMounting();  // closed by a quit
    setAlertPresenter(nullptr);
    setAppDelegate(nullptr);
    Clock::shared().setScale(1.0);
  }
  std::shared_ptr<ScriptedPresenter> answers(std::vector<RDLAnswer> list) {
    auto presenter = std::make_shared<ScriptedPresenter>(std::move(list));
    setAlertPresenter(presenter);
    return presenter;
  }
  static ConnectionOptions volumeOptions() { return {{"remotePath", "/bucket"}}; }
  // The program's delegate with the test remote's bucket mounted.
  void startWithAMountedVolume(MountCleanup& cleanup, std::shared_ptr<AppDelegate>& delegate,
                               std::shared_ptr<TestRemoteConnection>& c, std::string& mountPoint) {
    baseConnectionClass().classSetup();
    setOsxfuseUsable(true);
    delegate = std::make_shared<AppDelegate>(options_);
    setAppDelegate(delegate);
    c = std::dynamic_pointer_cast<TestRemoteConnection>(testRemoteConnectionClass().connectionForOptions(volumeOptions(), false));
    ASSERT_TRUE(c);
    cleanup.add(c);
    ASSERT_TRUE(testRemoteConnectionClass().mount(volumeOptions(), true));
    mountPoint = c->mountPath().value_or("");
    ASSERT_TRUE(pumpUntil([&] { return platform::isMountPoint(mountPoint); }));
  }
  AppDelegateOptions options_;
  bool exited_ = false;
};

TEST_F(QuitTest, NothingKnownOrMountedQuitsWithoutAQuestion) {
  auto presenter = answers({RDLAnswer::no});
  AppDelegate delegate(options_);
  delegate.requestQuit();
  ASSERT_TRUE(pumpUntil([&] { return exited_; }));
  EXPECT_TRUE(presenter->asked().empty());
}

TEST_F(QuitTest, DecliningTheUploadsQuestionKeepsRunningWithoutTheSecond) {
  auto c = TestRemoteConnection::make("/bucket");
  addToKnownList(c);
  auto presenter = answers({RDLAnswer::no});
  AppDelegate delegate(options_);
  delegate.requestQuit();
  QCoreApplication::processEvents();
  EXPECT_FALSE(delegate.isTerminating());
  EXPECT_FALSE(exited_);
  ASSERT_EQ(presenter->asked().size(), 1u);
  EXPECT_EQ(presenter->asked()[0].message, Localizer::localizedStringForKey("someUploadingTitle"));

  // During a power-off nothing is asked.
  delegate.setRebooting();
  delegate.requestQuit();
  ASSERT_TRUE(pumpUntil([&] { return exited_; }));
  EXPECT_EQ(presenter->asked().size(), 1u);
  removeFromKnownList(c.get());
}

TEST_F(QuitTest, UploadsAndMountedVolumesAreAskedAboutThenUnmountedAndNothingIsLost) {
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  Clock::shared().setScale(5);
  MountCleanup cleanup;
  std::shared_ptr<AppDelegate> delegate;
  std::shared_ptr<TestRemoteConnection> c;
  std::string mountPoint;
  ASSERT_NO_FATAL_FAILURE(startWithAMountedVolume(cleanup, delegate, c, mountPoint));

  // A pending upload (its data written, not yet sent) and a download copy
  // in the cache folder made during this run.
  auto pending = entryWithFile(c, "/todo.txt", cacheObjState::writeInProgress);
  EXPECT_TRUE(pending->storeUpload(c, "/todo.txt"));
  c->waitingUploads.set("/todo.txt", Clock::shared().now() + std::chrono::hours(1));
  addToKnownList(c);
  const std::string local = pending->localUrl();
  const std::string cache = delegate->cacheFolderPath();
  ASSERT_TRUE(fs::is_directory(cache));

  // First quit: one question that says both (uploads pending, volumes
  // mounted); its No keeps everything running.
  auto presenter = answers({RDLAnswer::no});
  delegate->requestQuit();
  EXPECT_FALSE(delegate->isTerminating());
  ASSERT_EQ(presenter->asked().size(), 1u);
  EXPECT_EQ(presenter->asked()[0].message, Localizer::localizedStringForKey("someUploadingTitle"));
  EXPECT_EQ(presenter->asked()[0].detail, Localizer::localizedStringForKey("someUploadingAndMountedDetail"));
  EXPECT_FALSE(contains(presenter->asked()[0].buttons, dontShowAnswer));
  EXPECT_TRUE(platform::isMountPoint(mountPoint));

  // With the mounted-volumes reminder switched off, the question names the
  // uploads alone.
  standardUserDefaults().setBool(true, rawValue(MountPreferencesKeys::DontShowQuitReminder));
  presenter = answers({RDLAnswer::no});
  delegate->requestQuit();
  ASSERT_EQ(presenter->asked().size(), 1u);
  EXPECT_EQ(presenter->asked()[0].detail, Localizer::localizedStringForKey("someUploadingDetail"));
  standardUserDefaults().setBool(false, rawValue(MountPreferencesKeys::DontShowQuitReminder));

  // Mounted volumes alone: their own question, with "don't show" (ticked
  // here, with No). The file waiting in its quiet period is pending too, so
  // its due time goes for this question.
  removeFromKnownList(c.get());
  c->waitingUploads.remove("/todo.txt");
  presenter = answers({RDLAnswer::no | dontShowAnswer});
  delegate->requestQuit();
  EXPECT_FALSE(delegate->isTerminating());
  ASSERT_EQ(presenter->asked().size(), 1u);
  EXPECT_EQ(presenter->asked()[0].message, Localizer::localizedStringForKey("someMountedTitle"));
  EXPECT_TRUE(contains(presenter->asked()[0].buttons, dontShowAnswer));
  EXPECT_TRUE(standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::DontShowQuitReminder)));
  c->waitingUploads.set("/todo.txt", Clock::shared().now() + std::chrono::hours(1));
  addToKnownList(c);

  // Then Yes: one answer for both, and everything goes down.
  presenter = answers({RDLAnswer::yes});
  delegate->requestQuit();
  ASSERT_TRUE(pumpUntil([&] { return exited_; }, std::chrono::seconds(60)));
  // The mount's reveal in the file manager may have told that xdg-open
  // failed (no desktop here); of the quit, one question was asked.
  std::size_t quitQuestions = 0;
  for (const auto& q : presenter->asked()) {
    if (q.message != Localizer::localizedStringForKey("open-failed-title")) ++quitQuestions;
  }
  EXPECT_EQ(quitQuestions, 1u);
  EXPECT_FALSE(platform::isMountPoint(mountPoint));
  EXPECT_FALSE(fs::exists(mountPoint)) << "the volume's folder goes with it";
  EXPECT_TRUE(copyConnectionList(false).empty());
  EXPECT_FALSE(testRemoteConnectionClass().mount(volumeOptions(), true)) << "no volume comes up once the quit began";
  EXPECT_FALSE(platform::isMountPoint(mountPoint));
  EXPECT_FALSE(fs::exists(cache)) << "the cache folder of this run is removed";
  EXPECT_TRUE(fs::exists(local)) << "the pending upload's data stays";
  auto records = cacheObj::loadPendingUploads("TestRemoteConnection").value_or(json::object());
  EXPECT_TRUE(records.contains(local)) << "and its record, for the next start";
  removeFromKnownList(c.get());
}

// What counts as pending, through a real mount: the quit question names the
// uploads (and the status menu counts the file) for every state in which a
// change has not reached the service yet, a file still in its quiet period
// included; a due time whose file already left the write cycle is nothing.
TEST_F(QuitTest, EveryPendingStateIsAskedAboutAsUploads) {
  if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
  MountCleanup cleanup;
  std::shared_ptr<AppDelegate> delegate;
  std::shared_ptr<TestRemoteConnection> c;
  std::string mountPoint;
  ASSERT_NO_FATAL_FAILURE(startWithAMountedVolume(cleanup, delegate, c, mountPoint));
  FrozenClock frozen;  // a file in its quiet period stays there

  struct Row {
    const char* what;
    std::function<void()> make;
    bool pending;
  };
  const Row rows[] = {
      {"nothing written", [] {}, false},
      {"a file written through the volume a moment ago",
       [&] {
         std::ofstream out(fs::path(mountPoint) / "copied.txt", std::ios::binary);
         out << "copied just now";
         out.close();
         ASSERT_TRUE(out.good()) << "the copy into the volume failed";
       },
       true},
      {"a file being sent",
       [&] {
         entryWithFile(c, "/sending.txt", cacheObjState::uploadInProgress);
         addToKnownList(c);
       },
       true},
      {"an upload that failed and waits to try again",
       [&] {
         entryWithFile(c, "/retrying.txt", cacheObjState::uploadInProgress)->setWaitingToRetry(true);
         addToKnownList(c);
       },
       true},
      {"a failed upload",
       [&] {
         entryWithFile(c, "/failed.txt", cacheObjState::uploadError);
         addToKnownList(c);
       },
       true},
      {"a due time whose file left the write cycle",
       [&] {
         entryWithFile(c, "/sent.txt", cacheObjState::none);
         c->waitingUploads.set("/sent.txt", Clock::shared().now() + std::chrono::hours(1));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    const UploadCounts counts = countUploads();
    EXPECT_EQ(uploadsPending(counts), row.pending);
    EXPECT_EQ(counts.quiet + counts.uploads + counts.waiting + counts.failed > 0, row.pending)
        << "the status menu counts nothing";
    auto presenter = answers({RDLAnswer::no});
    delegate->requestQuit();
    EXPECT_FALSE(delegate->isTerminating());
    ASSERT_EQ(presenter->asked().size(), 1u);
    EXPECT_EQ(presenter->asked()[0].message,
              Localizer::localizedStringForKey(row.pending ? "someUploadingTitle" : "someMountedTitle"));
    // The next row starts from nothing pending.
    removeFromKnownList(c.get());
    synchronizedOn(c->waitingUploads, [&] { c->waitingUploads.entries.clear(); });
    synchronizedOn(c->cachedFiles, [&] { c->cachedFiles.entries.clear(); });
  }
}

}  // namespace
}  // namespace korimo::test
