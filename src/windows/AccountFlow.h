// What the login and sign-up windows share: the steps after a successful
// login (bucket list refresh, one saved connection per new bucket), the
// internet check they start with, and the text helpers that keep outside
// text plain.
//
// Locks: refreshAccountBuckets() takes availableBucketsLock() three times
// for short holds (clear, set, copy), then bucketSettingsLock() around
// addAccountBucketConnections() and the settings write; the two are never
// held together. ConnectionSettings' own lock is taken inside
// bucketSettingsLock (that order only).
#pragma once

#include <QString>

class QEvent;
class QLineEdit;
class QObject;
class QProgressBar;
class QPushButton;

#include <functional>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace korimo {

class MyButton;
struct Error;

// Runs an account request (login, sign-up) on the global queue, followed on
// success by refreshAccountBuckets(); then, on the GUI thread: on success
// "AttachedPluginsDidChange" is posted and `succeeded` runs, on failure
// `failed` runs with the error. Both are skipped when `window` has gone.
void runAccountRequest(QObject* window, std::function<Status()> request, std::function<void()> succeeded,
                       std::function<void(const Error&)> failed);

// Worker thread only (it waits on the network): drops the stored bucket
// list, fetches it again (a failure leaves it empty) and adds a saved
// connection for every listed bucket that has none yet.
void refreshAccountBuckets();

// For each bucket without a saved bucket setting whose "remotePath" ends in
// its name: a setting {"remotePath": "/" + bucket}, its label (the bucket's
// display name) and auto-mount (on exactly when the label differs from the
// name). Writes the saved bucket settings afterwards, also when nothing was
// added. The caller holds bucketSettingsLock().
void addAccountBucketConnections(const std::vector<std::string>& buckets);

// The internet check run before any account request: by default the
// shell's (which shows its own alert when the internet is down). Tests
// replace it; an empty function restores the default.
bool accountInternetCheck();
void setAccountInternetCheckForTesting(std::function<bool()> check);

// Outside text for a button title: "&" shown as itself, never a mnemonic.
QString plainButtonTitle(const std::string& text);

// HTML for a line of our own words followed by one link; all three parts
// are escaped (the target may hold outside text).
QString linkLineHtml(const QString& words, const QString& linkText, const QString& target);

// The account windows' action button: "buttonPrimary*" images while
// enabled, "buttonLoading*" while disabled (busy or incomplete fields).
void setPrimaryButtonImages(MyButton* button);

// Return in the account windows: from the e-mail field to the password;
// in the password field it presses the button when enabled, else goes back
// to the e-mail field; in any other watched field it does nothing. Answers
// whether the event was a Return key (and so handled).
bool handleAccountReturnKey(QObject* watched, QEvent* event, QLineEdit* email, QLineEdit* password,
                            QPushButton* button);

// The busy look while an account request runs: button off with the title
// of `titleKey` ("login_processing" while logging in, "signup_processing"
// while signing up), the progress bar shown.
void showAccountRequestBusy(QPushButton* button, QProgressBar* progress, const char* titleKey);

}  // namespace korimo
