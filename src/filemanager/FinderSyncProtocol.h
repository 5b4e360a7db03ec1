// The protocol between this program and file-manager extensions, carried by
// the D-Bus session bus: the names on the bus, the messages and their
// arguments, the badge names and the menu bits. The server
// (filemanager/dbus), the client library and its command-line tool
// (filemanager/client) all take them from here, so they cannot drift apart.
//
// On the bus (one object):
//   name       <SocketApiPrefix>.socketApi          (SocketApiPrefix: a build setting)
//   path       "/" + SocketApiPrefix with "." as "/" + "/socketApi"
//   interface  <SocketApiPrefix>.socketApi
// Methods: registerClient(), askForBadge(s path, b isFolder) -> s,
//   askForMenu(s path) -> t, localize(s key) -> s, and the seven requests
//   encrypt, decrypt, lock, unlock, s3link, s3makePublic, s3makePrivate (s path).
// Signals: updateDirectoryWatchList(as fileUris) and setBadge(s badge, s path).
//
// No toolkit; every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korimo::findersync {

// The "SocketApiPrefix" build setting (reverse-domain form).
std::string socketApiPrefix();

// The well-known name of the server: the prefix followed by ".socketApi".
std::string serviceName();

// The interface of the server object, the same text as its name.
std::string interfaceName();

// The object path of the server: the name's elements as path elements.
std::string objectPath();

// Methods of the server.
inline constexpr const char* registerClientMethod = "registerClient";
inline constexpr const char* askForBadgeMethod = "askForBadge";
inline constexpr const char* askForMenuMethod = "askForMenu";
inline constexpr const char* localizeMethod = "localize";
// Signals of the server (what the protocol calls the client pushes).
inline constexpr const char* watchListSignal = "updateDirectoryWatchList";
inline constexpr const char* badgeSignal = "setBadge";

// Badge names; the empty text is "no badge". No other value is ever sent.
namespace badge {
inline constexpr const char* error = "error";
inline constexpr const char* upload = "upload";
inline constexpr const char* lock = "lock";
inline constexpr const char* unlock = "unlock";
inline constexpr const char* download = "download";
inline constexpr const char* wait = "wait";
inline constexpr const char* none = "";
}  // namespace badge

// The bits of the askForMenu answer.
enum FinderMenuFlags : std::uint64_t {
  canEncrypt = 1,             // the item may be encrypted (never while encryption is off)
  lockedFolder = 2,           // a locked encrypted folder
  encryptedFolder = 4,        // an unlocked encrypted folder
  insideProtectedFolder = 8,  // in a folder being encrypted or decrypted, or inside an encrypted or locked one
  onBucketVolume = 64,        // inside a mounted volume of the storage service
};

// The seven requests; each takes the absolute path of the chosen item and
// answers nothing.
enum class FinderRequest { encrypt, decrypt, lock, unlock, s3link, s3makePublic, s3makePrivate };

inline constexpr FinderRequest allRequests[] = {FinderRequest::encrypt, FinderRequest::decrypt,
                                                FinderRequest::lock,    FinderRequest::unlock,
                                                FinderRequest::s3link,  FinderRequest::s3makePublic,
                                                FinderRequest::s3makePrivate};

// The method name of a request ("s3makePublic").
inline const char* requestName(FinderRequest request) {
  switch (request) {
    case FinderRequest::encrypt: return "encrypt";
    case FinderRequest::decrypt: return "decrypt";
    case FinderRequest::lock: return "lock";
    case FinderRequest::unlock: return "unlock";
    case FinderRequest::s3link: return "s3link";
    case FinderRequest::s3makePublic: return "s3makePublic";
    case FinderRequest::s3makePrivate: return "s3makePrivate";
  }
  return "";
}

// The request of a method name, or none.
inline std::optional<FinderRequest> requestNamed(std::string_view name) {
  for (FinderRequest r : allRequests) {
    if (name == requestName(r)) return r;
  }
  return std::nullopt;
}

}  // namespace korimo::findersync
