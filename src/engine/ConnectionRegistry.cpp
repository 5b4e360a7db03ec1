/*
 * Keeps two vectors of shared connection pointers and a closed flag behind one lock, and finds
 * connections by their settings. The small list functions take the lock for one step each; a
 * function that needs several steps as one holds it around them and relies on the monitor being
 * recursive, since the inner calls lock again. Lookups compare settings through the class's
 * matches(), while adding and removing compare pointers. A saved description is first turned into
 * a class and options, then looked up among the mounted connections in the same way.
 */
#include "engine/ConnectionRegistry.h"

#include <algorithm>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "foundation/Constants.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"

namespace korimo {

namespace {

struct Registry {
  Monitor lock{lockRank::registry, "registryLock"};
  // guarded by lock
  std::vector<ConnectionPtr> mounted;
  std::vector<ConnectionPtr> known;
  // Guarded by the lock too, so that testing it and adding to the mounted list can be one step.
  bool mountingClosed = false;
};

// Never destroyed: connections may be looked up until the process ends.
Registry& registry() {
  static auto* made = new Registry;
  return *made;
}

void addUnlessPresent(std::vector<ConnectionPtr>& list, const ConnectionPtr& connection) {
  // A null is dropped here, so callers may pass one. The search below compares addresses: two
  // distinct connections with equal settings can both be listed.
  if (!connection) return;
  if (std::find(list.begin(), list.end(), connection) == list.end()) list.push_back(connection);
}

void removeIdentical(std::vector<ConnectionPtr>& list, const baseConnection* connection) {
  // The list gives up its reference while the caller still holds the registry lock; if it was the
  // last one, the connection ends there.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ConnectionPtr& c) { return c.get() == connection; }),
             list.end());
}

// The class and options a saved description names; none when a key is
// missing, the name names no connection class or the options are null.
struct Described {
  const ConnectionClass* cls = nullptr;
  ConnectionOptions options;
};

std::optional<Described> describedConnection(const MountDescription& description) {
  if (!description.is_object()) return std::nullopt;
  auto name = description.find(mountClassNameKey);
  // The type is tested before get<std::string>(), which throws on anything but a string.
  if (name == description.end() || !name->is_string()) return std::nullopt;
  const ConnectionClass* cls = connectionClassNamed(name->get<std::string>());
  if (cls == nullptr) return std::nullopt;
  auto options = description.find(mountOptionsKey);
  if (options == description.end() || options->is_null()) return std::nullopt;
  // The options are copied, so the result does not depend on the description; an empty options
  // object is accepted, unlike null.
  return Described{cls, *options};
}

}  // namespace

Monitor& registryLock() { return registry().lock; }
// Hands out the live vector, not a copy: a reference or iterator into it is good only while the
// caller holds registryLock().
std::vector<ConnectionPtr>& mountedConnectionList() { return registry().mounted; }
std::vector<ConnectionPtr>& knownConnectionList() { return registry().known; }

void addToMountedList(const ConnectionPtr& connection) {
  synchronizedOn(registryLock(), [&] { addUnlessPresent(mountedConnectionList(), connection); });
}

void addToKnownList(const ConnectionPtr& connection) {
  synchronizedOn(registryLock(), [&] { addUnlessPresent(knownConnectionList(), connection); });
}

void removeFromMountedList(const baseConnection* connection) {
  synchronizedOn(registryLock(), [&] { removeIdentical(mountedConnectionList(), connection); });
}

void removeFromKnownList(const baseConnection* connection) {
  synchronizedOn(registryLock(), [&] { removeIdentical(knownConnectionList(), connection); });
}

// The copy lets callers walk the connections without the lock. Its shared pointers keep them
// alive, but the list itself may have changed by then.
std::vector<ConnectionPtr> copyConnectionList(bool known) {
  return synchronizedOn(registryLock(), [&] {
    return known ? knownConnectionList() : mountedConnectionList();
  });
}

void closeMounting() {
  synchronizedOn(registryLock(), [&] { registry().mountingClosed = true; });
}

void reopenMounting() {
  synchronizedOn(registryLock(), [&] { registry().mountingClosed = false; });
}

// The answer may be out of date once the lock is released, so a mount must rely on
// admitToMountedList() instead.
bool mountingClosed() {
  return synchronizedOn(registryLock(), [&] { return registry().mountingClosed; });
}

bool admitToMountedList(const ConnectionPtr& connection) {
  return synchronizedOn(registryLock(), [&] {
    // Only the switch can refuse: a connection that is already listed still gets true, and so does
    // a null, which adds nothing.
    if (registry().mountingClosed) return false;
    addUnlessPresent(mountedConnectionList(), connection);
    return true;
  });
}

void postUploadsDidChange() {
  mainQueue()->async([] { NotificationCenter::defaultCenter().post(uploadsDidChangeNotification); });
}

void postAttachedPluginsDidChange() {
  mainQueue()->async(
      [] { NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification); });
}

// ---- class operations over the registry --------------------------------

std::vector<ConnectionPtr> ConnectionClass::mountedConnections() const {
  // The whole list comes back, not filtered by this class; callers pick theirs with matches().
  return copyConnectionList(false);
}

std::vector<ConnectionPtr> ConnectionClass::knownConnections() const {
  return copyConnectionList(true);
}

std::vector<ConnectionPtr> ConnectionClass::appConnections() const {
  for (const auto& window : appDelegate().encryptControllers()) {
    if (!window) continue;
    // The first window that has a connection ends the search, so the result holds one connection
    // at most.
    if (auto connection = window->connection()) return {connection};
  }
  return {};
}

ConnectionPtr ConnectionClass::connectionForOptions(const ConnectionOptions& options, bool known) const {
  // The candidate is made before the lock is taken; when a registered
  // connection answers instead, the candidate is dropped after the lock is
  // released (it was never mounted, so its end does nothing).
  ConnectionPtr candidate = makeConnection(options);
  // Searching and adding happen under one hold of the lock, so two threads asking for the same
  // options cannot both register a candidate of their own. The order is mounted, known, open
  // windows, then the candidate.
  ConnectionPtr answer = synchronizedOn(registryLock(), [&]() -> ConnectionPtr {
    ConnectionPtr found;
    for (const auto& c : mountedConnections()) {
      if (c && matches(*c, options)) {
        found = c;
        break;
      }
    }
    if (!found) {
      for (const auto& c : knownConnections()) {
        if (c && matches(*c, options)) {
          found = c;
          break;
        }
      }
    }
    if (!found) {
      for (const auto& window : appDelegate().encryptControllers()) {
        if (!window) continue;
        auto c = window->connection();
        if (c && matches(*c, options)) {
          found = c;
          break;
        }
      }
    }
    if (!found) found = candidate;
    // The match may come from the other list. With known true and a match in the mounted list, the
    // connection ends up in both.
    if (found) addUnlessPresent(known ? knownConnectionList() : mountedConnectionList(), found);
    return found;
  });
  candidate.reset();
  return answer;
}

bool ConnectionClass::isMounted(const ConnectionOptions& options) const {
  for (const auto& c : mountedConnections()) {
    // Being listed is not enough, as a listed connection may still be mounting, so the connection
    // itself is asked. The first match decides, and it is asked without the registry lock.
    if (c && matches(*c, options)) return c->isMounted();
  }
  return false;
}

// ---- operations over a saved description --------------------------------

ConnectionPtr mountedConnection(const MountDescription& description) {
  auto described = describedConnection(description);
  if (!described) return nullptr;
  for (const auto& c : described->cls->mountedConnections()) {
    if (c && described->cls->matches(*c, described->options)) return c;
  }
  return nullptr;
}

bool isMountedConnection(const MountDescription& description) {
  auto described = describedConnection(description);
  if (!described) return false;
  // The base implementation, whatever the class.
  return described->cls->ConnectionClass::isMounted(described->options);
}

std::optional<std::string> mountPathOfConnection(const MountDescription& description) {
  auto described = describedConnection(description);
  if (!described) return std::nullopt;
  // The lock is held from the search through mountPath(), so the lists cannot change between
  // finding the connection and reading its path.
  return synchronizedOn(registryLock(), [&]() -> std::optional<std::string> {
    for (const auto& c : described->cls->mountedConnections()) {
      if (c && described->cls->matches(*c, described->options)) return c->mountPath();
    }
    return std::nullopt;
  });
}

}  // namespace korimo
