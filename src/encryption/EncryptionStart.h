// What happens between a click on the encrypt button and the start of the
// folder encryption job, without the window: the new marker written into a
// local file, the folder taken for this start (no other job or start in it,
// inside it or around it), the check that no folder around it is encrypted
// and that no encrypted folder inside (nor the folder itself) holds a
// marker the new password cannot take over (a folder whose listing fails
// is not started on), the marker's upload, the folder registered as
// unlocked with the new password, the password saved when asked, and the
// job. A start that fails after the upload leaves nothing on the service.
//
// The window is reached through EncryptionStartClient, whose calls come on
// the sequence's own threads (a global-queue worker, then the upload worker
// that uploaded the marker and runs the job); a window posts them to its
// GUI thread itself.
//
// No locks of its own; the connection's own locks are taken inside the
// services it calls, never across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/CryptTypes.h"
#include "foundation/Result.h"

namespace korimo {

class baseConnection;
class cacheObj;

// The choices of the encrypt window at the moment of the click.
struct EncryptionChoices {
  std::string password;
  bool encryptNames = false;
  bool saveToKeychain = false;
  bool encryptOnlyNew = false;
};

class EncryptionStartClient {
 public:
  virtual ~EncryptionStartClient() = default;
  // A folder (given as its full path on the volume) holds a marker the new
  // password does not take over; nothing was uploaded.
  virtual void refuseEncryptedFolder(const std::string& fullPath) = 0;
  // The folder was encrypted for new files only: the window closes.
  virtual void closeMainWindow() = 0;
  // The start was refused (a job runs in or around the folder, the folder
  // lies inside an encrypted folder, it or its folders could not be read,
  // the volume went away) or failed (the marker upload or the unlock);
  // nothing of it stays on the service. `reason` is shown to the user.
  virtual void encryptionFailed(const std::string& reason) = 0;
  virtual void showProgressWindow() = 0;
  // The job has returned. `failure`, when not empty, says how a job that
  // did not finish ended (a cancel aside: the user knows); the window
  // shows it instead of closing as after a complete run.
  virtual void closeProgressWindow(const std::string& failure) = 0;
  // The job's progress (CryptProgressBlock); answers whether to go on.
  virtual bool jobProgress(std::int64_t bytesDone, std::int64_t bytesTotal, std::int64_t fileNumber,
                           std::int64_t fileCount, const std::string& fileName) = 0;
};

// The write-cache object of a new marker for `connection`: its local file
// (in the uploads folder) holds the marker made from the password, the
// names mode and the hint. Fails (EINVAL) when no marker can be made or
// the password is longer than maxFolderPasswordLength bytes, or with the
// error of the write. Derives the key: slow, never on the GUI thread.
Result<std::shared_ptr<cacheObj>> writeNewMarker(const std::shared_ptr<baseConnection>& connection,
                                                 const std::string& password, bool encryptNames,
                                                 const std::string& hint);

// The rest of the sequence: takes the folder for this start (refused while
// a job or another start holds it, a folder inside it or one around it),
// refuses a folder inside an encrypted folder, runs the scan on the
// calling thread (a worker) and puts the marker's upload on the
// connection's upload queue, whose worker then registers the folder and
// runs the job (lock, unlock with the new password, clear nested
// encryption, save the password when asked, then the job unless only new
// files are to be encrypted). A failure after the upload takes back a marker the folder
// did not have. Returns once the upload is queued (or the sequence ended);
// the folder is given back when the sequence ends.
void prepareEncryption(const std::shared_ptr<baseConnection>& connection, const std::string& folder,
                       const std::shared_ptr<cacheObj>& marker, const EncryptionChoices& choices,
                       const std::shared_ptr<EncryptionStartClient>& client);

}  // namespace korimo
