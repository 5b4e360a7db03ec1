// The application's side of the file-manager requests: for the absolute path
// P of the chosen item, the mounted connection that owns it
// (connectionForPath) and the path R inside its volume; then
//   s3link         the object is made public and its link goes to the
//                  clipboard, with a notification naming the item;
//   s3makePublic,  the object (or every object of a folder) becomes public or
//   s3makePrivate  private; making a whole folder public asks first, and any
//                  object that could not be changed is told to the user in a
//                  notification that names how many failed;
//   encrypt, decrypt, unlock   after the internet check, the encryption
//                  window for the folder (EncryptionRequestHooks);
//   lock           the folder is locked and its saved password deleted.
// A path on no mounted volume (for the three link and visibility requests:
// on no volume of the service) only writes the log line
// "not found connection for path " + P.
//
// Threads: every entry runs on the GUI thread (the server queues the
// requests on the main queue). The service calls (the link and the
// visibility changes) run on the global queue, so the menus and windows
// stay responsive; what they show comes back to the GUI thread. Nothing here
// is locked.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "filemanager/FinderSyncProtocol.h"

namespace korimo {

class FileManagerRequests {
 public:
  FileManagerRequests() = delete;

  // The server's request handler: runs `request` for `path`.
  static void handle(findersync::FinderRequest request, const std::string& path);

  static void s3link(const std::string& path);
  static void s3makePublic(const std::string& path);
  static void s3makePrivate(const std::string& path);
  static void encrypt(const std::string& path);
  static void decrypt(const std::string& path);
  static void unlock(const std::string& path);
  static void lock(const std::string& path);

  // The status menu's encryption items for a connection item
  // ("MountFSClassName", "MountFSOptions"): the same requests for the whole
  // volume when it is mounted; nothing otherwise.
  static void encryptMenuAction(const nlohmann::json& entry);
  static void decryptMenuAction(const nlohmann::json& entry);
  static void lockMenuAction(const nlohmann::json& entry);
  static void unlockMenuAction(const nlohmann::json& entry);

 private:
  static void changeVisibility(const std::string& path, bool makePublic);
};

}  // namespace korimo
