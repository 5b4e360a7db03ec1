/*
 * Builds the bus name, interface and object path from one prefix fixed at build time.
 */
#include "filemanager/FinderSyncProtocol.h"

#ifndef KORIMO_SOCKET_API_PREFIX
#error "KORIMO_SOCKET_API_PREFIX is set by the build (target korimo_filemanager_protocol)"
#endif

namespace korimo::findersync {

std::string socketApiPrefix() { return KORIMO_SOCKET_API_PREFIX; }

std::string serviceName() { return socketApiPrefix() + ".socketApi"; }

std::string interfaceName() { return serviceName(); }

std::string objectPath() {
  std::string path = "/";
  // With the prefix "a.b" the name "a.b.socketApi" gives "/a/b/socketApi".
  for (char c : serviceName()) path.push_back(c == '.' ? '/' : c);
  return path;
}

}  // namespace korimo::findersync
