// A connection class: what the platform's class object was for connections.
// Each kind of connection (the plain base, the service connection, a test
// remote) has one ConnectionClass object, registered by its run-time class
// name, which saved connections record under "MountFSClassName". The class
// operations act on the process-wide registry (mounted and known lists).
//
// Every method is safe to call from any thread. They take the registry lock
// (the monitor of mountedConnectionList); lock order: docs/locking.md.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ConnectionOptions.h"

namespace korimo {

class baseConnection;
using ConnectionPtr = std::shared_ptr<baseConnection>;

class ConnectionClass {
 public:
  virtual ~ConnectionClass() = default;

  // The run-time class name ("baseConnection", "KorimoConnection", ...).
  virtual std::string className() const = 0;
  // The class this one derives from; none for the base class.
  virtual const ConnectionClass* superclass() const { return nullptr; }
  // True for this class and every class derived from it.
  bool isSubclassOf(const ConnectionClass& other) const;

  // init(options:): a new connection of this class, registered nowhere.
  virtual ConnectionPtr makeConnection(const ConnectionOptions& options) const = 0;

  // Whether two options objects name the same connection. Base: equality of
  // the objects, where null (no settings) equals nothing.
  virtual bool optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const;
  // Whether two saved descriptions describe the same connection.
  bool isSameMount(const MountDescription& a, const MountDescription& b) const;

  // The factory: the registered connection of this class with equal options,
  // else a new one; added to the known list (known == true) or the mounted
  // list unless that list holds that very object already. May answer null
  // (a subclass refusing the options).
  virtual ConnectionPtr connectionForOptions(const ConnectionOptions& options, bool known) const;

  // Closes and forgets every matching connection, removes the saved entry,
  // posts "AttachedPluginsDidChange".
  virtual void removeConnection(const ConnectionOptions& options) const;

  // Snapshots of the registry lists, and the connection of the first open
  // folder-encryption window (zero or one).
  std::vector<ConnectionPtr> mountedConnections() const;
  std::vector<ConnectionPtr> knownConnections() const;
  std::vector<ConnectionPtr> appConnections() const;

  // Whether a matching connection is registered as mounted and is mounted.
  bool isMounted(const ConnectionOptions& options) const;

  // Mounts the saved connection with these options; answers whether it is
  // mounted afterwards. An automatic mount (viaUI false) first asks the
  // remote side for the attributes of "/".
  virtual bool mount(const ConnectionOptions& options, bool viaUI = true) const;
  // The engine's own mount routine that mount() ends in.
  bool mountWithOptions(const ConnectionOptions& options, bool viaUI) const;

  // The user's unmount: asks first when uploads are unfinished; a volume
  // that a program of this user still uses (a shell inside it, a file open
  // there) stays mounted, and the user is told which programs use it.
  virtual void unmountWithWarning(const ConnectionOptions& options) const;

  // The one-time engine set-up (timers, FUSE check, mount observers).
  virtual void classSetup() const;

  // Saved settings of this class (base: an empty array).
  virtual nlohmann::json connectionItems() const { return nlohmann::json::array(); }
  // Text naming the kind of connection (base: the class name).
  virtual std::string localizedDescription() const { return className(); }
  // Path of the class's icon file.
  virtual std::string iconPath() const;
  // Whether a settings pane may be taken to add a connection: never.
  virtual bool acceptPreferences() const { return false; }

  // Whether `connection` is of exactly this class and has these options.
  bool matches(const baseConnection& connection, const ConnectionOptions& options) const;

 protected:
  // Second step of making a connection, for makeConnection of every class:
  // starts what needs the object to be owned (the hourly cache sweep).
  static ConnectionPtr finishConstruction(ConnectionPtr connection);
};

// The class object of the plain base connection.
const ConnectionClass& baseConnectionClass();

// Makes a class findable by its name (as saved under "MountFSClassName").
void registerConnectionClass(const ConnectionClass& cls);
// The registered class of that name when it is baseConnection or derives
// from it; null otherwise.
const ConnectionClass* connectionClassNamed(const std::string& name);

// Operations over a saved description ("MountFSClassName", "MountFSOptions").
ConnectionPtr mountedConnection(const MountDescription& description);
bool isMountedConnection(const MountDescription& description);
std::optional<std::string> mountPathOfConnection(const MountDescription& description);

}  // namespace korimo
