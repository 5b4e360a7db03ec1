// The modal alert that asks for a password, optionally with a "save" check
// box. The logic lives here; the window itself is drawn by an
// InputAlertPresenter that the user-interface layer installs once per
// process (tests install a fake).
//
// Locking: the installed presenter is process-wide state guarded by one
// mutex in InputAlert.cpp, held only to read or replace the pointer, never
// while the modal alert runs. An InputAlert object itself is not shared
// between threads; use it on the thread that shows the alert.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korimo {

// Code of the button that closed the alert: the first button added answers
// 1000, the second 1001, and so on.
inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;

// What the presenter shows.
struct InputAlertDescription {
  std::string messageText;
  // Titles of the closing buttons, in order (the first is the default).
  std::vector<std::string> buttonTitles;
  // A password field: the typed text is not shown.
  bool secureField = true;
  // A check box that toggles without closing the alert.
  bool showsSaveCheckBox = false;
  std::string saveCheckBoxTitle;
};

// How the alert was closed.
struct InputAlertResponse {
  int buttonCode = 0;
  std::string fieldText;
  bool saveCheckBoxOn = false;
};

// Draws the alert and runs it modally. Contract for implementations:
//  - show messageText, a text field of 300 x 24 points that holds the
//    keyboard focus, the buttons in order and, when asked, the check box;
//  - the first button starts enabled; after every change of the field text
//    it is enabled exactly when InputAlert::firstButtonEnabled(text); the
//    field does not give up the focus while its text is empty (same rule);
//  - answer the code of the closing button with the field text and the
//    check box state.
class InputAlertPresenter {
 public:
  virtual ~InputAlertPresenter() = default;
  virtual InputAlertResponse runModal(const InputAlertDescription& description) = 0;
};

// Installs the process-wide presenter (none removes it). Any thread.
void setInputAlertPresenter(std::shared_ptr<InputAlertPresenter> presenter);
// The installed presenter, or null. Any thread.
std::shared_ptr<InputAlertPresenter> inputAlertPresenter();

class InputAlert {
 public:
  // An alert with `prompt` as message text and the buttons `defaultButton`
  // (first, code 1000) and `alternateButton` (second, code 1001).
  static InputAlert inputAlertWithPrompt(std::string_view prompt, std::string_view defaultButton,
                                         std::string_view alternateButton);

  // Runs the alert with a password field. The field text when the first
  // button closed it; none otherwise, and none (with a log line) when no
  // presenter is installed.
  std::optional<std::string> askPassword();

  // As askPassword(); when `needSave`, a check box titled with the localised
  // "add-to-keychain-label" is shown. Only when the first button closed the
  // alert and the check box was shown and `save` is not null, *save receives
  // the check box state; in every other case *save is left unchanged.
  std::optional<std::string> askPassword(bool needSave, bool* save);

  // The rule for the first button and for leaving the field: the text is
  // not empty.
  static bool firstButtonEnabled(std::string_view text) { return !text.empty(); }

  const std::string& messageText() const { return messageText_; }
  const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }

 private:
  InputAlert(std::string messageText, std::vector<std::string> buttonTitles)
      : messageText_(std::move(messageText)), buttonTitles_(std::move(buttonTitles)) {}

  std::string messageText_;
  std::vector<std::string> buttonTitles_;
};

}  // namespace korimo
