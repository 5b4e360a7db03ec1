// The small services any subsystem may call without holding the application
// delegate: the internet check with its alert, the password prompts and the
// exception guard. (Running closures on a thread: PromptsThreading.h; user
// notifications: DesktopNotifications.h.)
//
// Lock: one mutex in Prompts.cpp guards the installed alert function; it is
// held only to copy or replace it, never while an alert runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/BlockContainer.h"
#include "foundation/Result.h"

namespace korimo {

class Prompts {
 public:
  Prompts() = delete;

  // Hosts whose route stands for "the internet" (no traffic is sent: only
  // the routing table is asked). The internet counts as reachable unless
  // every one of them is unreachable.
  static const std::vector<std::string>& internetProbeHosts();

  // Whether the general internet route is up; never shows anything.
  static bool isInternetReachable();

  // isInternetReachable(), and when it is down shows the alert
  // "alert-inet-connection-requered.title" / ".message" with one OK button,
  // waits until it is dismissed and answers false. Any thread.
  static bool checkInternetConnection();

  // Shows a single-OK alert and waits for it (message, detail). The
  // delegate installs its modal-alert call; without one a plain-text message
  // box is run on the user-interface thread. None restores the default.
  using OkAlert = std::function<void(const std::string& message, const std::string& detail)>;
  static void setOkAlert(OkAlert alert);

  // The prompt "password-ask-message" worded with the last component of
  // `path`; the typed password, or none when cancelled or not shown. Any
  // thread (a worker waits, within the presenter's deadline).
  static std::optional<std::string> askPasswordForPath(const std::string& path);

  struct PasswordAnswer {
    std::optional<std::string> password;
    bool save = false;  // whether the user asked to save it
  };
  // The prompt worded with `item` unchanged; the save box shown exactly
  // when `needSave`. Any thread.
  static PasswordAnswer askPasswordForItem(const std::string& item, bool needSave);

  // The prompt text: the first "%@" (or "%s") of `format` replaced by `arg`;
  // `arg` appended after a space when the format has no placeholder.
  static std::string formatPrompt(const std::string& format, const std::string& arg);

  // Runs the block; anything it throws becomes an error (domain: the
  // exception's text, code -1) and never leaves this call.
  static Status runUnsafeBlock(const blockContainer& block);

  // Installs the Qt password dialog as the foundation's input-alert
  // presenter (once, at start-up).
  static void installPasswordPresenter();
};

}  // namespace korimo
