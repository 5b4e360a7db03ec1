/*
 * Keeps a process-wide table from class names to class objects and decides whether two connections
 * or saved descriptions are the same. A saved description is resolved through its class name to a
 * registered object, whose own rule then compares the options. The base class enters the table on
 * first use, while other classes must be registered before a lookup can find them.
 */
#include "engine/ConnectionClass.h"

#include <map>
#include <mutex>

#include "engine/baseConnection.h"
#include "foundation/RankedMutex.h"
#include "platform/resources/DataDirectory.h"

namespace korimo {

// Compares addresses, not names, while walking up the superclass chain, so each class needs one
// lasting object. A class counts as a subclass of itself.
bool ConnectionClass::isSubclassOf(const ConnectionClass& other) const {
  for (const ConnectionClass* cls = this; cls != nullptr; cls = cls->superclass()) {
    if (cls == &other) return true;
  }
  return false;
}

bool ConnectionClass::optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const {
  // A connection without settings is never the same as another one.
  if (a.is_null() || b.is_null()) return false;
  return a == b;
}

// The names must be equal, so a connection of a derived class does not match its base class.
bool ConnectionClass::matches(const baseConnection& connection, const ConnectionOptions& options) const {
  return connection.className() == className() &&
         connection.connectionClass().optionsEqual(connection.options(), options);
}

std::string ConnectionClass::iconPath() const {
  auto data = platform::dataDirectory();
  if (!data) return {};
  return (*data / "icons" / "korimo.png").string();
}

ConnectionPtr ConnectionClass::finishConstruction(ConnectionPtr connection) {
  if (connection) connection->start();
  return connection;
}

namespace {

class BaseConnectionClassObject final : public ConnectionClass {
 public:
  std::string className() const override { return "baseConnection"; }
  ConnectionPtr makeConnection(const ConnectionOptions& options) const override;
};

struct ClassTable {
  RankedMutex mu{lockRank::leaf, "the class table mu"};
  // protects the following
  std::map<std::string, const ConnectionClass*> byName;
};

// Never destroyed: lookups may run on any thread until the process ends.
ClassTable& classTable() {
  static auto* table = new ClassTable;
  return *table;
}

}  // namespace

// The friend of baseConnection that may call its protected constructor.
class BaseConnectionClass {
 public:
  static ConnectionPtr make(const ConnectionOptions& options) {
    // Uses plain new because std::make_shared could not reach the protected constructor through
    // this friendship.
    return ConnectionPtr(new baseConnection(options));
  }
};

ConnectionPtr BaseConnectionClassObject::makeConnection(const ConnectionOptions& options) const {
  return finishConstruction(BaseConnectionClass::make(options));
}

const ConnectionClass& baseConnectionClass() {
  static const auto* cls = [] {
    auto* made = new BaseConnectionClassObject;
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

void registerConnectionClass(const ConnectionClass& cls) {
  auto& table = classTable();
  std::lock_guard g(table.mu);
  // Only the address is stored, so the class object must outlive all lookups. Registering a name
  // again replaces the earlier entry.
  table.byName[cls.className()] = &cls;
}

const ConnectionClass* connectionClassNamed(const std::string& name) {
  // Must come before the table lock is taken: the first call registers the base class, which takes
  // that same lock.
  const ConnectionClass& base = baseConnectionClass();  // registers the base class
  const ConnectionClass* found = nullptr;
  {
    auto& table = classTable();
    std::lock_guard g(table.mu);
    auto it = table.byName.find(name);
    if (it != table.byName.end()) found = it->second;
  }
  if (found == nullptr || !found->isSubclassOf(base)) return nullptr;
  return found;
}

// Malformed descriptions and unregistered class names give false, even when both sides are
// identical. Under the base rule, so do two descriptions whose options are both null.
bool ConnectionClass::isSameMount(const MountDescription& a, const MountDescription& b) const {
  if (!a.is_object() || !b.is_object()) return false;
  auto nameA = a.find("MountFSClassName");
  auto nameB = b.find("MountFSClassName");
  if (nameA == a.end() || nameB == b.end() || !nameA->is_string() || !nameB->is_string()) {
    return false;
  }
  if (nameA->get<std::string>() != nameB->get<std::string>()) return false;
  const ConnectionClass* cls = connectionClassNamed(nameA->get<std::string>());
  if (cls == nullptr) return false;
  auto optionsA = a.find("MountFSOptions");
  auto optionsB = b.find("MountFSOptions");
  if (optionsA == a.end() || optionsB == b.end()) return false;
  return cls->optionsEqual(*optionsA, *optionsB);
}

}  // namespace korimo
