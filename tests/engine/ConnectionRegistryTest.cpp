// The connection registry and factory: one connection object per (class,
// options) while it is registered, identity and hashing of connections,
// lookups over saved descriptions, and the removal of a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/ConnectionClass.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FrozenClock.h"
#include "engine/EngineTestSupport.h"

namespace korimo::test {
namespace {

// Exercises the path from a class and its options to one shared connection object, and the removal
// of that object. The factory looks among registered connections and those of open encryption
// windows before it keeps a new one, and files its answer in the class's known or mounted list.
// Saved descriptions lead back to the same objects by class name and options. The lists, the class
// names and the counters of live objects and sweeps outlast a single call, so most tests install a
// RecordingShell first and clear mount handles before they end.
bool holds(const std::vector<ConnectionPtr>& list, const ConnectionPtr& c) {
  // Compares pointers, not options, and wants exactly one entry: a connection listed twice fails
  // like one not listed.
  return std::count(list.begin(), list.end(), c) == 1;
}

TEST(ConnectionIdentity, EqualityAndHashFollowClassAndOptions) {
  auto a = subConnectionClass().makeConnection(bucket("photos"));
  auto b = subConnectionClass().makeConnection(bucket("photos"));
  auto other = subConnectionClass().makeConnection(bucket("music"));
  auto derived = derivedSubConnectionClass().makeConnection(bucket("photos"));
  // A base connection has no settings to compare, which is why it equals nothing below and has no
  // options, not even the null it was made with.
  auto plain = baseConnectionClass().makeConnection(nullptr);

  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*other));
  EXPECT_EQ(a->hash(), other->hash()) << "the hash is the class name's";
  EXPECT_FALSE(a->isEqual(*derived)) << "another class never equals, even with equal options";
  EXPECT_FALSE(derived->isEqual(*a));
  EXPECT_FALSE(plain->isEqual(*plain)) << "a plain base connection equals nothing, itself included";
  EXPECT_TRUE(a->hasOptions(bucket("photos")));
  EXPECT_FALSE(plain->hasOptions(nullptr));
}

TEST(ConnectionClasses, FoundByNameOnlyWhenConnectionClasses) {
  const auto& sub = subConnectionClass();
  const auto& derived = derivedSubConnectionClass();
  EXPECT_EQ(connectionClassNamed("SubConnection"), &sub);
  EXPECT_EQ(connectionClassNamed("DerivedSubConnection"), &derived);
  EXPECT_EQ(connectionClassNamed("baseConnection"), &baseConnectionClass());
  EXPECT_EQ(connectionClassNamed("NoSuchConnection"), nullptr);
  EXPECT_TRUE(derived.isSubclassOf(sub));
  EXPECT_TRUE(derived.isSubclassOf(baseConnectionClass()));
  EXPECT_FALSE(sub.isSubclassOf(derived));

  // A class outside the tree is not a connection class.
  static SubConnectionClass stray("StrayConnection", nullptr);
  // The stray class has no superclass, so its chain does not reach the base class, and registering
  // it is not enough for the lookup to find it. It is static because registration takes it by
  // reference and it must outlive this test.
  registerConnectionClass(stray);
  EXPECT_EQ(connectionClassNamed("StrayConnection"), nullptr);
}

TEST(ConnectionFactory, AnswersTheRegisteredObjectWhateverList) {
  RecordingShell shell;
  const auto& cls = subConnectionClass();
  // The flag picks the list: false files the connection as mounted, true as known only. Being in
  // the mounted list does not mean that a volume is mounted.
  auto first = cls.connectionForOptions(bucket("photos"), false);
  auto second = cls.connectionForOptions(bucket("photos"), false);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(holds(cls.mountedConnections(), first));
  EXPECT_TRUE(cls.knownConnections().empty());

  // Known first, then asked for a mount: the same object in both lists.
  auto known = cls.connectionForOptions(bucket("music"), true);
  auto mounted = cls.connectionForOptions(bucket("music"), false);
  EXPECT_EQ(known, mounted);
  EXPECT_TRUE(holds(cls.knownConnections(), known));
  EXPECT_TRUE(holds(cls.mountedConnections(), known));
  // Two entries, photos and music: asking again for photos and moving on from known to mounted
  // added no duplicates.
  EXPECT_EQ(cls.mountedConnections().size(), 2u);
}

TEST(ConnectionFactory, NeverMatchesAcrossClasses) {
  RecordingShell shell;
  // The derived connection is registered first, so the second call meets a candidate with equal
  // options that it has to pass over because of its class.
  auto derived = derivedSubConnectionClass().connectionForOptions(bucket("photos"), false);
  auto sub = subConnectionClass().connectionForOptions(bucket("photos"), false);
  EXPECT_NE(derived, sub);
  EXPECT_EQ(sub->className(), "SubConnection");
  EXPECT_EQ(derived->className(), "DerivedSubConnection");

  // Plain base connections never match: every call registers a new one.
  auto p1 = baseConnectionClass().connectionForOptions(nullptr, true);
  auto p2 = baseConnectionClass().connectionForOptions(nullptr, true);
  EXPECT_NE(p1, p2);
  EXPECT_TRUE(holds(baseConnectionClass().knownConnections(), p1));
  EXPECT_TRUE(holds(baseConnectionClass().knownConnections(), p2));
}

TEST(ConnectionFactory, FindsTheConnectionOfAnOpenEncryptionWindow) {
  RecordingShell shell;
  // Made directly, so it is in neither list. The factory can find it only through the window, and
  // then files it as mounted.
  auto windowConnection = subConnectionClass().makeConnection(bucket("vault"));
  shell.shell->windows.push_back(std::make_shared<FakeEncryptWindow>(windowConnection));
  auto answer = subConnectionClass().connectionForOptions(bucket("vault"), false);
  EXPECT_EQ(answer, windowConnection);
  EXPECT_TRUE(holds(subConnectionClass().mountedConnections(), windowConnection));
}

// A candidate the factory drops leaves nothing: the object is gone at once,
// no sweep of it fires, nothing appears in the home folder.
TEST(ConnectionFactory, DroppedCandidateLeavesNothingBehind) {
  RecordingShell shell;
  FrozenClock clock;
  const auto& cls = subConnectionClass();
  auto kept = cls.connectionForOptions(bucket("photos"), false);
  // The counter covers the whole process, so this also requires that no connection of an earlier
  // test is still alive.
  ASSERT_EQ(liveSubConnections().load(), 1);

  // Counts the entries of the home folder, to be compared once the dropped candidate has had time
  // to leave something there.
  auto homeBefore = std::distance(std::filesystem::directory_iterator(platform::homeDirectory()),
                                  std::filesystem::directory_iterator());
  auto again = cls.connectionForOptions(bucket("photos"), false);
  EXPECT_EQ(again, kept);
  EXPECT_EQ(liveSubConnections().load(), 1) << "the candidate was destroyed";

  // An hour later only the kept connection sweeps its cache.
  clock.advance(std::chrono::minutes(61));
  // Waits for the first sweep, then settles so that a second one, from a dropped candidate, would
  // have time to show up. Checking for exactly 1 straight away could miss it.
  ASSERT_TRUE(eventually([] { return subConnectionSweeps().load() >= 1; }));
  settle();
  EXPECT_EQ(subConnectionSweeps().load(), 1);
  auto homeAfter = std::distance(std::filesystem::directory_iterator(platform::homeDirectory()),
                                 std::filesystem::directory_iterator());
  EXPECT_EQ(homeAfter, homeBefore);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(platform::homeDirectory()) / ".KorimoClient"));
}

TEST(ConnectionRegistry, AppConnectionsAnswersOnlyTheFirstWindowsConnection) {
  RecordingShell shell;
  auto first = subConnectionClass().makeConnection(bucket("one"));
  auto second = subConnectionClass().makeConnection(bucket("two"));
  // A window without a connection is passed over, so the answer is the second window's connection,
  // and the third window's is left out.
  shell.shell->windows.push_back(std::make_shared<FakeEncryptWindow>(nullptr));
  shell.shell->windows.push_back(std::make_shared<FakeEncryptWindow>(first));
  shell.shell->windows.push_back(std::make_shared<FakeEncryptWindow>(second));
  auto answer = subConnectionClass().appConnections();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], first);
}

TEST(ConnectionRegistry, IsMountedNeedsAMountedListEntryThatIsMounted) {
  RecordingShell shell;
  const auto& cls = subConnectionClass();
  auto c = cls.connectionForOptions(bucket("photos"), true);
  EXPECT_FALSE(cls.isMounted(bucket("photos"))) << "only known";
  // The same object now joins the mounted list, but it has neither a handle nor a mount path yet.
  // Both are needed, and the steps below set one at a time before setting them together.
  cls.connectionForOptions(bucket("photos"), false);
  EXPECT_FALSE(cls.isMounted(bucket("photos"))) << "listed but not mounted";
  c->setHvdHandle(7);
  EXPECT_FALSE(c->isMounted()) << "a handle without a mount point";
  c->setHvdHandle(std::nullopt);
  c->setMountPath("/somewhere");
  EXPECT_FALSE(c->isMounted()) << "a mount point without a handle";
  c->setHvdHandle(7);
  EXPECT_TRUE(cls.isMounted(bucket("photos")));
  c->setHvdHandle(std::nullopt);  // nothing to unmount at the end
}

TEST(SavedDescriptions, LookupsByClassNameAndOptions) {
  RecordingShell shell;
  auto c = subConnectionClass().connectionForOptions(bucket("photos"), false);
  c->setMountPath("/mnt/photos");
  // Together with the mount path, the handle makes the connection count as mounted without a real
  // volume. It is cleared at the end so that nothing is left to unmount.
  c->setHvdHandle(3);
  MountDescription description = {{"MountFSClassName", "SubConnection"},
                                  {"MountFSOptions", bucket("photos")}};
  EXPECT_EQ(mountedConnection(description), c);
  EXPECT_TRUE(isMountedConnection(description));
  EXPECT_EQ(mountPathOfConnection(description), std::optional<std::string>("/mnt/photos"));

  struct Case {
    const char* what;
    MountDescription description;
  };
  // Each row spoils one thing about the description that matched above. The "other class" row
  // keeps the photos options, so only the class name can rule it out.
  const Case incomplete[] = {
      {"no class name", {{"MountFSOptions", bucket("photos")}}},
      {"no options", {{"MountFSClassName", "SubConnection"}}},
      {"null options", {{"MountFSClassName", "SubConnection"}, {"MountFSOptions", nullptr}}},
      {"unknown class", {{"MountFSClassName", "Nope"}, {"MountFSOptions", bucket("photos")}}},
      {"other class", {{"MountFSClassName", "DerivedSubConnection"}, {"MountFSOptions", bucket("photos")}}},
      {"other options", {{"MountFSClassName", "SubConnection"}, {"MountFSOptions", bucket("music")}}},
      {"not a dictionary", "SubConnection"},
  };
  // Registers the derived class in case this test runs alone. Otherwise "other class" would fail
  // as an unknown name and repeat the row before it.
  derivedSubConnectionClass();
  for (const auto& k : incomplete) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(mountedConnection(k.description), nullptr);
    EXPECT_FALSE(isMountedConnection(k.description));
    EXPECT_EQ(mountPathOfConnection(k.description), std::nullopt);
  }
  c->setHvdHandle(std::nullopt);
}

TEST(SavedDescriptions, IsSameMountTable) {
  // The classes register themselves on first use, so both calls are needed for their names to be
  // found in the table below.
  subConnectionClass();
  derivedSubConnectionClass();
  // Builds a description with gaps: a null name leaves out the class key and a discarded value
  // leaves out the options key. Null options are kept as a real null entry, which the base class
  // row uses.
  auto d = [](nlohmann::json name, nlohmann::json options) {
    MountDescription out = nlohmann::json::object();
    if (!name.is_null()) out["MountFSClassName"] = name;
    if (!options.is_discarded()) out["MountFSOptions"] = options;
    return out;
  };
  // Turns into a discarded json value when passed to d, which keeps "no options key" apart from
  // "options are null".
  const auto none = nlohmann::json::value_t::discarded;
  struct Case {
    const char* what;
    MountDescription a, b;
    bool same;
  };
  // Equal descriptions are not enough: the rows with an unknown class, a class name that is not
  // text and the plain base class compare identical values and still expect false. Keys other than
  // the class name and options do not count, so an added label changes nothing.
  const Case cases[] = {
      {"same class and options", d("SubConnection", bucket("x")), d("SubConnection", bucket("x")), true},
      {"extra keys beside", [&] { auto x = d("SubConnection", bucket("x")); x["MountFSLabel"] = "L"; return x; }(),
       d("SubConnection", bucket("x")), true},
      {"other options", d("SubConnection", bucket("x")), d("SubConnection", bucket("y")), false},
      {"class names differ", d("SubConnection", bucket("x")), d("DerivedSubConnection", bucket("x")), false},
      {"unknown class", d("Nope", bucket("x")), d("Nope", bucket("x")), false},
      {"class name not text", d(5, bucket("x")), d(5, bucket("x")), false},
      {"first lacks the class", d(nullptr, bucket("x")), d("SubConnection", bucket("x")), false},
      {"second lacks the options", d("SubConnection", bucket("x")), d("SubConnection", none), false},
      {"plain base class", d("baseConnection", nullptr), d("baseConnection", nullptr), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(baseConnectionClass().isSameMount(k.a, k.b), k.same);
  }
}

TEST(RemoveConnection, ForgetsStopsAndRemovesTheSavedEntry) {
  RecordingShell shell;
  NotificationRecorder notes({uploadsDidChangeNotification, attachedPluginsDidChangeNotification});
  const auto& cls = subConnectionClass();
  shell.shell->savedConnections = nlohmann::json::array(
      {{{"MountFSClassName", "SubConnection"}, {"MountFSOptions", bucket("photos")}},
       {{"MountFSClassName", "SubConnection"}, {"MountFSOptions", bucket("music")}}});
  // Asking twice puts the one object in both lists, so the removal has to clear both. The music
  // connection is the control that must stay untouched.
  auto c = cls.connectionForOptions(bucket("photos"), true);
  cls.connectionForOptions(bucket("photos"), false);
  auto keep = cls.connectionForOptions(bucket("music"), false);
  // The path is taken now because the entry leaves the cache with the removal, while its file has
  // to stay on disk.
  const std::string pendingFile = entryWithFile(c, "/pending.txt", cacheObjState::writeInProgress)->localUrl();
  c->waitingUploads.set("/pending.txt", Clock::shared().now());

  cls.removeConnection(bucket("photos"));
  // Lets work that the removal queued on the main queue finish before the lists and notification
  // counts are read.
  ASSERT_TRUE(flushMainQueue());

  // Local changes not uploaded yet leave the connection, but their data
  // stays in the uploads folder (the user did not confirm discarding them).
  EXPECT_EQ(c->cachedFiles.get("/pending.txt"), nullptr);
  EXPECT_EQ(c->waitingUploads.count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(pendingFile));

  EXPECT_FALSE(holds(cls.mountedConnections(), c));
  EXPECT_FALSE(holds(cls.knownConnections(), c));
  EXPECT_TRUE(holds(cls.mountedConnections(), keep));
  EXPECT_TRUE(c->stopUploads.load());
  EXPECT_TRUE(c->stopDownloads.load());
  EXPECT_FALSE(keep->stopUploads.load());
  EXPECT_EQ(notes.count(uploadsDidChangeNotification), 1);
  EXPECT_EQ(notes.count(attachedPluginsDidChangeNotification), 1);
  {
    // The lock ends with this block, before the next removal changes the same list.
    std::lock_guard g(shell.shell->mu);
    ASSERT_EQ(shell.shell->savedConnections.size(), 1u);
    EXPECT_EQ(shell.shell->savedConnections[0]["MountFSOptions"], bucket("music"));
  }

  // Options no connection uses: the entry still goes and listeners hear it.
  shell.shell->savedConnections.push_back({{"MountFSClassName", "SubConnection"}, {"MountFSOptions", bucket("gone")}});
  cls.removeConnection(bucket("gone"));
  ASSERT_TRUE(flushMainQueue());
  // One more than before, as the saved list changed again. The uploads count stays at 1 because no
  // connection, and so no upload, was affected.
  EXPECT_EQ(notes.count(attachedPluginsDidChangeNotification), 2);
  EXPECT_EQ(notes.count(uploadsDidChangeNotification), 1);
  std::lock_guard g(shell.shell->mu);
  EXPECT_EQ(shell.shell->savedConnections.size(), 1u);
}

TEST(RemoveConnection, CancelsOnlyAFirstWindowThatWorksOnIt) {
  RecordingShell shell;
  // Neither connection is in a class list; they are reachable only through the windows.
  auto first = subConnectionClass().makeConnection(bucket("one"));
  auto second = subConnectionClass().makeConnection(bucket("two"));
  auto w1 = std::make_shared<FakeEncryptWindow>(first);
  auto w2 = std::make_shared<FakeEncryptWindow>(second);
  shell.shell->windows = {w1, w2};

  // The connection "two" belongs to the second window, and only the first window is considered, so
  // neither gets a cancel click. Removing "one" then matches the first window and clicks it once.
  subConnectionClass().removeConnection(bucket("two"));
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(w1->cancelClicks.load(), 0);
  EXPECT_EQ(w2->cancelClicks.load(), 0);

  subConnectionClass().removeConnection(bucket("one"));
  ASSERT_TRUE(flushMainQueue());
  EXPECT_EQ(w1->cancelClicks.load(), 1);
}

}  // namespace
}  // namespace korimo::test
