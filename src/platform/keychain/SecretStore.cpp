/*
 * Reads, stores, removes and lists secrets through libsecret's blocking calls. Each operation
 * takes the same path: check the texts, build the attribute table, start a Deadline, make the
 * call, and turn a GError into an Error value through storeError. The Deadline runs a watchdog
 * thread that cancels the call when time runs out, and storeError asks it whether that happened.
 * Operations share only the schema, the deadline length and the test scope.
 */
#include "platform/keychain/SecretStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/RankedMutex.h"

namespace korimo::platform {

namespace {

// Read when a Deadline is constructed, so a call already running keeps the span it started with.
std::atomic<long long> deadlineMillis{15000};

RankedMutex scopeLock{lockRank::leaf, "SecretStore scopeLock"};
std::string& scopeValue() {  // guarded by scopeLock
  static std::string value;
  return value;
}

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    // Zero-filled because libsecret takes the first attribute with a null name as the end of the
    // list; here that is the fourth.
    SecretSchema s{};
    s.name = secretStoreSchemaName;
    // With no flags set, the schema name takes part in matching along with the attributes.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "key";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[2].name = "scope";  // set by tests only
    s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

// Cancels one libsecret call when it has not finished by the deadline. The
// watchdog thread waits on its own condition; destruction wakes and joins it.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    auto span = std::chrono::milliseconds(deadlineMillis.load());
    // Started in the constructor body, when mu_, cv_ and both flags exist; the thread uses them at
    // once.
    watcher_ = std::thread([this, span] {
      std::unique_lock hold(mu_);
      // The predicate handles a spurious wake-up and a done_ set before the wait began. The wait
      // yields false only when the span ran out with done_ still false.
      if (!cv_.wait_for(hold, span, [this] { return done_; })) {
        // Set before the cancel and under mu_, so a call that returns because of this cancel finds
        // expired() true.
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      // Changing done_ under mu_ keeps the wake-up from falling between the watcher's check and
      // its sleep, which would make the join last the whole span.
      std::lock_guard hold(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The join must come before the unref, since the watcher may still be cancelling through
    // cancellable_.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Only meaningful after the call returned; the mutex orders it.
  bool expired() {
    std::lock_guard hold(mu_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  RankedMutex mu_{lockRank::leaf, "SecretStore waiter mu_"};
  std::condition_variable_any cv_;
  bool done_ = false;     // guarded by mu_
  bool expired_ = false;  // guarded by mu_
  std::thread watcher_;
};

// Attribute table of one request; the strings stay owned by the caller.
class Attributes {
 public:
  Attributes() : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    std::lock_guard hold(scopeLock);
    // The table keeps a bare pointer to the text, so it points at this object's copy, which a
    // later setScopeForTesting() cannot change.
    scope_ = scopeValue();
    if (!scope_.empty()) add("scope", scope_);
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // Neither string is copied: `value` must be a named string that stays unchanged until the
  // libsecret call has returned, not a temporary.
  void add(const char* name, const std::string& value) {
    g_hash_table_insert(table_, const_cast<char*>(name), const_cast<char*>(value.c_str()));
  }
  GHashTable* table() const { return table_; }

 private:
  GHashTable* table_;
  std::string scope_;
};

// The texts go to libsecret as C strings, so one with a zero byte inside would be cut there:
// "ab\0cd" would arrive as "ab". An empty string passes.
bool isText(const std::string& s) {
  return s.find('\0') == std::string::npos &&
         g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

Error textError(const char* what) {
  Error e = posixError(EILSEQ);
  e.userInfo["NSLocalizedDescription"] =
      std::string("The secret store only keeps UTF-8 text; the ") + what + " is not.";
  return e;
}

// Reports the first text that fails; a null key or value is not checked. The error names which
// argument was wrong and never quotes it, so a secret does not end up in a message.
std::optional<Error> checkTexts(const std::string& service, const std::string* key,
                                const std::string* value) {
  if (!isText(service)) return textError("service name");
  if (key && !isText(*key)) return textError("key");
  if (value && !isText(*value)) return textError("value");
  return std::nullopt;
}

// Turns a failed call into an error value and frees the GError.
Error storeError(GError* error, Deadline& deadline, const char* action) {
  // Copied now because the GError is freed below. It may be null when a store reports failure
  // without giving an error.
  std::string message = error ? error->message : "unknown failure";
  int code = secretStoreFailed;
  std::string text;
  // Must be tested first: a cancelled call fails with an error of the G_IO_ERROR domain, which the
  // next branch would report as an unreachable service.
  if (deadline.expired()) {
    code = secretStoreTimedOut;
    long long ms = deadlineMillis.load();
    // 15000 reads "15 s", while 1500 reads "1500 ms".
    std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    text = "The secret store did not answer within " + span + " while trying to " + action + ".";
  } else if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                       error->domain == G_SPAWN_ERROR)) {
    code = secretStoreUnavailable;
    text = std::string("No Secret Service is reachable on the session bus (") + message +
           "), so the program cannot " + action +
           ". Start a keyring service such as gnome-keyring in the desktop session.";
  } else {
    text = std::string("The secret store refused to ") + action + ": " + message;
  }
  if (error) g_error_free(error);
  return makeError(secretStoreErrorDomain, code, text);
}

}  // namespace

std::chrono::milliseconds SecretStore::deadline() {
  return std::chrono::milliseconds(deadlineMillis.load());
}

void SecretStore::setDeadline(std::chrono::milliseconds value) {
  // Zero and negative spans become 1 ms.
  deadlineMillis.store(std::max<long long>(1, value.count()));
}

void SecretStore::setScopeForTesting(const std::string& scope) {
  std::lock_guard hold(scopeLock);
  scopeValue() = scope;
}

Result<std::optional<std::string>> SecretStore::get(const std::string& service,
                                                     const std::string& key) {
  if (auto bad = checkTexts(service, &key, nullptr)) return *bad;
  Attributes attrs;
  attrs.add("service", service);
  attrs.add("key", key);
  Deadline deadline;
  GError* error = nullptr;
  gchar* found =
      secret_password_lookupv_sync(schema(), attrs.table(), deadline.cancellable(), &error);
  if (error) return storeError(error, deadline, "read a stored secret");
  // Null without an error means no item matched, which is a success holding an empty optional.
  if (!found) return std::optional<std::string>();
  std::string value(found);
  // Clears the password in libsecret's buffer before freeing it, which a plain g_free would not
  // do.
  secret_password_free(found);
  return std::optional<std::string>(std::move(value));
}

Status SecretStore::set(const std::string& service, const std::string& key,
                        const std::string& value) {
  if (auto bad = checkTexts(service, &key, &value)) return *bad;
  Attributes attrs;
  attrs.add("service", service);
  attrs.add("key", key);
  // The label is what keyring managers display; lookups go by the attributes. Service "mail" with
  // key "anna" gives "mail (anna)".
  std::string label = service + " (" + key + ")";
  Deadline deadline;
  GError* error = nullptr;
  gboolean stored = secret_password_storev_sync(schema(), attrs.table(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.c_str(),
                                                deadline.cancellable(), &error);
  if (error || !stored) return storeError(error, deadline, "store a secret");
  return Status::success();
}

Status SecretStore::remove(const std::string& service, const std::string& key) {
  if (auto bad = checkTexts(service, &key, nullptr)) return *bad;
  Attributes attrs;
  attrs.add("service", service);
  attrs.add("key", key);
  Deadline deadline;
  GError* error = nullptr;
  // The returned flag is ignored on purpose: false without an error only means that nothing
  // matched.
  secret_password_clearv_sync(schema(), attrs.table(), deadline.cancellable(), &error);
  if (error) return storeError(error, deadline, "remove a stored secret");
  return Status::success();
}

Result<std::vector<std::string>> SecretStore::keys(const std::string& service) {
  if (auto bad = checkTexts(service, nullptr, nullptr)) return *bad;
  Attributes attrs;
  attrs.add("service", service);
  Deadline deadline;
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL at most one match would come back. The flags that load secrets or
  // unlock items are absent, so only attributes are read here.
  GList* items = secret_service_search_sync(nullptr, schema(), attrs.table(), SECRET_SEARCH_ALL,
                                            deadline.cancellable(), &error);
  if (error) {
    if (items) g_list_free_full(items, g_object_unref);
    return storeError(error, deadline, "list stored secrets");
  }
  std::vector<std::string> result;
  for (GList* it = items; it != nullptr; it = it->next) {
    // This hands over a reference of its own, released at the end of each round. The key text
    // belongs to the table, so it is copied into the result before that.
    GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(it->data));
    if (!attributes) continue;
    auto* keyText = static_cast<const char*>(g_hash_table_lookup(attributes, "key"));
    if (keyText) result.emplace_back(keyText);
    g_hash_table_unref(attributes);
  }
  // Frees the list and drops the reference held on each item; with no matches the list is null and
  // the result is empty.
  g_list_free_full(items, g_object_unref);
  return result;
}

}  // namespace korimo::platform
