// The class object of KorimoConnection: the process-wide backend state
// (service domain, saved bucket connections), the class set-up, equality
// of settings, connection items, removal and the checked mount.
#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/ServiceDomain.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "engine/mounts/MountFailure.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "foundation/UserDefaults.h"
#include "platform/resources/DataDirectory.h"

namespace korimo {

// ---- shell hooks -------------------------------------------------------------

namespace {
// Held just while the hooks are moved in or copied out. Callers run a hook from their own copy,
// after this lock was left.
RankedMutex hooksLock{lockRank::leaf, "hooksLock"};
KorimoShellHooks& hooksValue() {
  static KorimoShellHooks hooks;
  return hooks;
}

// None when the options are no object, lack the key or hold something other than text under it.
// The type tests come first because get would throw on a mismatch.
std::optional<std::string> remotePathOf(const ConnectionOptions& options) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find(remotePathKey);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty object passes too, so callers that need a remote path ask for it separately.
bool isStringDictionary(const ConnectionOptions& options) {
  if (!options.is_object()) return false;
  for (const auto& [key, value] : options.items()) {
    if (!value.is_string()) return false;
  }
  return true;
}
}  // namespace

void setKorimoShellHooks(KorimoShellHooks hooks) {
  std::lock_guard hold(hooksLock);
  hooksValue() = std::move(hooks);
}

KorimoShellHooks korimoShellHooks() {
  std::lock_guard hold(hooksLock);
  return hooksValue();
}

// ---- the class object ----------------------------------------------------------

const KorimoConnectionClass& korimoConnectionClass() {
  // Made and registered on the first call, once even when threads race for it, and never deleted,
  // so the reference stays good until the process ends. registerConnectionClass runs inside this
  // initialiser and must not call korimoConnectionClass() itself.
  static const auto* cls = [] {
    auto* made = new KorimoConnectionClass;
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

// Only the remote path decides: settings that differ in other keys still count as equal. Without a
// path on both sides the answer is false, even for an object compared with itself.
// removeConnection below is stricter and compares the whole object.
bool KorimoConnectionClass::optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const {
  if (!isStringDictionary(a) || !isStringDictionary(b)) return false;
  auto pa = remotePathOf(a);
  auto pb = remotePathOf(b);
  return pa && pb && *pa == *pb;
}

ConnectionPtr KorimoConnectionClass::connectionForOptions(const ConnectionOptions& options, bool known) const {
  if (!isStringDictionary(options) || !remotePathOf(options)) return nullptr;
  return ConnectionClass::connectionForOptions(options, known);
}

// ---- saved bucket connections --------------------------------------------------

nlohmann::json& savedBucketSettings() {
  // Takes no lock of its own: the callers here hold bucketSettingsLock for as long as they use the
  // reference.
  static nlohmann::json settings = nlohmann::json::array();
  return settings;
}

// Call with bucketSettingsLock held, since the list is read here. A failed write is only logged,
// and the list in memory keeps its change.
void saveBucketSettings() {
  standardUserDefaults().setObject(savedBucketSettings(), bucketSettingsDefaultsKey);
  if (auto status = standardUserDefaults().synchronize(); !status) {
    writeLog("Saving the bucket connections failed: " + status.error().localizedDescription());
  }
}

void KorimoConnectionClass::removeConnection(const ConnectionOptions& options) const {
  if (!options.is_object()) return;
  synchronizedOn(bucketSettingsLock(), [&] {
    auto& list = savedBucketSettings();
    if (isStringDictionary(options)) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == options) {
          // Erasing invalidates the iterator, so the loop has to end here. Of several identical
          // entries just the first goes.
          list.erase(it);
          break;
        }
      }
    }
    saveBucketSettings();
  });
  // Runs after the settings lock was left, and also when no saved entry matched.
  ConnectionClass::removeConnection(options);
}

// The shell's hook has the first say on the label; when it is unset or gives none, the last
// component of the remote path is used. With neither, the item carries no label key.
// connectionItems calls this with bucketSettingsLock held, so the hook runs under that lock.
nlohmann::json KorimoConnectionClass::connectionItem(const ConnectionOptions& options) const {
  nlohmann::json item = nlohmann::json::object();
  item[mountOptionsKey] = options;
  std::optional<std::string> label;
  if (auto hook = korimoShellHooks().connectionLabel) label = hook(options, className());
  if (!label) {
    if (auto remote = remotePathOf(options)) label = bucketDisplayName(lastPathComponent(*remote));
  }
  if (label) item[mountLabelKey] = *label;
  item[mountClassNameKey] = className();
  return item;
}

nlohmann::json KorimoConnectionClass::connectionItems() const {
  nlohmann::json items = nlohmann::json::array();
  // The bucket list is copied under its own lock, which is left before the settings lock is taken,
  // so the two are not nested here.
  std::vector<std::string> known = synchronizedOn(availableBucketsLock(), [] {
    if (!sharedCredentials().AccessKeyId) return std::vector<std::string>{};
    return availableBuckets();
  });
  // Without an access key or a known bucket the answer is empty, even when saved settings exist.
  if (known.empty()) return items;
  synchronizedOn(bucketSettingsLock(), [&] {
    for (const auto& settings : savedBucketSettings()) items.push_back(connectionItem(settings));
  });
  return items;
}

std::string KorimoConnectionClass::localizedDescription() const {
  return Localizer::localizedStringForKey("korimo_description");
}

std::string KorimoConnectionClass::iconPath() const {
  auto data = platform::dataDirectory();
  if (!data) return {};
  return (*data / "icons" / "korimo.png").string();
}

// ---- mounting ----------------------------------------------------------------

Status KorimoConnectionClass::mountChecked(const ConnectionOptions& options) const {
  const Error mountFailed = mountFailureError();
  std::string volume;
  {
    // A connection made just for the checks. The real mount below starts again from the options.
    auto probe = KorimoConnection::make(options);
    if (!probe) return mountFailed;
    // No secret key means there is nothing to sign with: this ends as a cancellation, before the
    // remote path is looked at.
    if (probe->secretKey().empty()) return canceledByUserError();
    if (auto status = probe->checkRemotePath(); !status) {
      // A service that answered nothing in time is slow, not wrong: the
      // volume mounts, and its own requests wait for the service within
      // their bounds. Any answer (no such bucket, access refused, a failed
      // connection) fails the mount.
      if (!(status.error().isPosix() && status.error().code == ETIMEDOUT)) {
        probe->close();
        return status.error();
      }
      writeLog("mounting " + probe->volumeName() + " although the service did not answer its first look in time: " +
               status.error().localizedDescription());
    }
    // Kept beyond the probe for the failure text below.
    volume = probe->volumeName();
    probe->close();
  }
  if (!mountWithOptions(options, true)) return makeError("Mount failed", -1, mountFailureText(volume, std::nullopt));
  postAttachedPluginsDidChange();
  return {};
}

bool KorimoConnectionClass::mount(const ConnectionOptions& options, bool viaUI) const {
  // The reason of a failure is lost in the bool; callers that want to show it use mountChecked.
  if (viaUI) return static_cast<bool>(mountChecked(options));
  // An automatic mount checks the remote side through the volume
  // attributes of "/".
  return mountWithOptions(options, false);
}

// ---- account operations --------------------------------------------------------

Status KorimoConnectionClass::login(const std::string& user, const std::string& password) const {
  Status status = account::login(user, password);
  // Only a login that succeeded may do this: it clears the pause after failed re-logins, drops the
  // adapters made with the old keys and wakes the waiting uploads.
  if (status) keysReplacedByLogin();
  return status;
}

Status KorimoConnectionClass::signup(void* parentWindow, const std::string& firstName, const std::string& lastName,
                                     const std::string& user, const std::string& password) const {
  Status status = account::signup(parentWindow, firstName, lastName, user, password);
  if (status) keysReplacedByLogin();
  return status;
}

std::optional<int> KorimoConnectionClass::askVerificationCode() const { return account::askVerificationCode(); }

// ---- service domain ------------------------------------------------------------


std::optional<std::string> serviceDomainFromPropertyList(const std::string& path, std::string* whyNot) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (whyNot != nullptr) *whyNot = std::move(why);
    return std::nullopt;
  };
  // Cleared first because chooseServiceDomain tells two kinds of "none" apart by it: empty means
  // there is no file, text means a file that was refused.
  if (whyNot != nullptr) whyNot->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before another call can overwrite errno.
    const int code = errno;
    // No file at all is the usual case: nothing to report.
    if (code == ENOENT) return std::nullopt;
    return fail("it cannot be opened: " + posixError(code).localizedDescription());
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return fail("it is empty");
  // Exactly 1048576 bytes still pass. The bound also keeps the cast to 32 bits below from cutting
  // the size.
  if (data.size() > (1u << 20)) return fail("it is larger than 1 MiB");
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
  if (root == nullptr) return fail("it is not a property list");
  std::optional<std::string> domain;
  const bool isDictionary = plist_get_node_type(root) == PLIST_DICT;
  if (isDictionary) {
    plist_t node = plist_dict_get_item(root, "serviceDomain");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      if (value != nullptr) {
        // The library hands out its own copy of the text, which is released here apart from the
        // tree.
        domain = std::string(value);
        free(value);
      }
    }
  }
  // The verdicts follow only after the tree is released, so none of the returns below leaks it.
  // The node belongs to the tree and is not to be used from here on.
  plist_free(root);
  if (!isDictionary) return fail("it is not a dictionary");
  if (!domain) return fail("it holds no \"serviceDomain\" text");
  if (!isValidServiceDomain(*domain)) return fail("its service domain is not a host name with an optional port");
  if (*domain != builtInServiceDomain()) writeLog("Using the service domain " + *domain + " from " + path);
  return domain;
}

// The property list wins over the environment variable, and that over the built-in domain. An
// unusable value at one stage falls through to the next, so some domain always comes back.
std::string chooseServiceDomain(const std::string& propertyListPath) {
  std::string whyNot;
  if (auto domain = serviceDomainFromPropertyList(propertyListPath, &whyNot)) return *domain;
  std::string domain = builtInServiceDomain();
  std::string source = "built in";
  // A variable that is set but empty counts as not set and is not logged.
  if (const char* fromEnvironment = std::getenv("KORIMO_SERVICE_DOMAIN"); fromEnvironment && *fromEnvironment) {
    if (isValidServiceDomain(fromEnvironment)) {
      domain = fromEnvironment;
      source = "from the environment";
      // With a refused property list the line at the end names the domain and its source already,
      // so this one would repeat it.
      if (whyNot.empty()) writeLog("Using the service domain " + domain + " from the environment");
    } else {
      writeLog("KORIMO_SERVICE_DOMAIN is not a host name with an optional port; ignored");
    }
  }
  if (!whyNot.empty()) {
    writeLog(propertyListPath + " is ignored (" + whyNot + "): using the service domain " + domain + " (" + source +
             ")");
  }
  return domain;
}

// ---- class set-up ------------------------------------------------------------

void KorimoConnectionClass::classSetup() const {
  ConnectionClass::classSetup();
  static std::once_flag once;
  // The base set-up above runs on every call, this block once. Other threads that arrive meanwhile
  // wait until it is done, its login and bucket fetch included.
  std::call_once(once, [this] {
    // Comes before the login and the bucket fetch because the endpoint is built from this domain.
    setServiceDomain(chooseServiceDomain(expandingTildeInPath("~/korimo-client.plist")));

    synchronizedOn(bucketSettingsLock(), [] {
      auto stored = standardUserDefaults().objectForKey(bucketSettingsDefaultsKey);
      if (!stored || !stored->is_array()) return;
      // All or nothing: one entry that is no dictionary of texts discards the whole stored list,
      // which is why the check has its own loop before anything is appended. The return leaves
      // only this lambda, and the set-up goes on.
      for (const auto& entry : *stored) {
        if (!isStringDictionary(entry)) return;
      }
      for (const auto& entry : *stored) savedBucketSettings().push_back(entry);
    });

    const bool loggedIn = loginWithStoredCredentials();
    if (loggedIn) {
      auto fetched = fetchAvailableBuckets();
      // A failed fetch leaves the bucket list as it was and opens no window, since the login
      // itself worked.
      if (fetched) {
        standardUserDefaults().setObject(nlohmann::json(*fetched), availableBucketsDefaultsKey);
        (void)standardUserDefaults().synchronize();
        synchronizedOn(availableBucketsLock(), [&] { availableBuckets() = *fetched; });
      }
      return;
    }
    auto hooks = korimoShellHooks();
    // The first start without a login offers the sign-up, later ones the login. The flag is stored
    // before the hook runs and even when no hook is set, so the sign-up is offered here at most
    // once as long as the flag is kept.
    if (!standardUserDefaults().boolForKey(hasSeenSignUpKey)) {
      standardUserDefaults().setBool(true, hasSeenSignUpKey);
      (void)standardUserDefaults().synchronize();
      if (hooks.signupAction) hooks.signupAction();
    } else if (hooks.loginAction) {
      hooks.loginAction();
    }
  });
}

}  // namespace korimo
