/*
 * Asks for a password through whichever presenter is installed process-wide. askPassword copies
 * the presenter pointer, builds a description from the alert's texts, runs it modally and turns
 * the response into an optional text.
 */
#include "foundation/InputAlert.h"

#include <mutex>

#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

RankedMutex& presenterMutex() {
  // A function-local static is built on first use, so calls from other static initialisers work
  // too.
  static RankedMutex m{lockRank::leaf, "the input alert presenter mutex"};
  return m;
}

// Guarded by presenterMutex().
std::shared_ptr<InputAlertPresenter>& installedPresenter() {
  static std::shared_ptr<InputAlertPresenter> presenter;
  return presenter;
}

}  // namespace

void setInputAlertPresenter(std::shared_ptr<InputAlertPresenter> presenter) {
  std::lock_guard guard(presenterMutex());
  installedPresenter() = std::move(presenter);
}

std::shared_ptr<InputAlertPresenter> inputAlertPresenter() {
  std::lock_guard guard(presenterMutex());
  return installedPresenter();
}

InputAlert InputAlert::inputAlertWithPrompt(std::string_view prompt, std::string_view defaultButton,
                                            std::string_view alternateButton) {
  // The order matters: the first title closes with code 1000, the one askPassword accepts.
  return InputAlert(std::string(prompt), {std::string(defaultButton), std::string(alternateButton)});
}

std::optional<std::string> InputAlert::askPassword() { return askPassword(false, nullptr); }

std::optional<std::string> InputAlert::askPassword(bool needSave, bool* save) {
  // The pointer is copied out of the lock; the modal run happens without it.
  std::shared_ptr<InputAlertPresenter> presenter = inputAlertPresenter();
  // The shared copy keeps this presenter alive until the alert closes, even if another is
  // installed meanwhile.
  if (!presenter) {
    writeLog("InputAlert: no alert presenter is installed, the password prompt cannot be shown");
    return std::nullopt;
  }

  InputAlertDescription description;
  description.messageText = messageText_;
  description.buttonTitles = buttonTitles_;
  description.secureField = true;
  description.showsSaveCheckBox = needSave;
  if (needSave) description.saveCheckBoxTitle = Localizer::localizedStringForKey("add-to-keychain-label");

  InputAlertResponse response = presenter->runModal(description);
  // Leaving here for any other button keeps *save untouched.
  if (response.buttonCode != alertFirstButtonReturn) return std::nullopt;
  if (needSave && save != nullptr) *save = response.saveCheckBoxOn;
  // A member of a local is not moved implicitly, so std::move avoids copying the text.
  return std::move(response.fieldText);
}

}  // namespace korimo
