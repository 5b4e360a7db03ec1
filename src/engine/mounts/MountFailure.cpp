/*
 * Turns a failed mount into text for the user, choosing the cause in a fixed order: a FUSE problem
 * first, then a cause from the caller where there is one, then a refusal of the private folders,
 * then a general text. The error and the alert share the FUSE lookup, and the alert text wraps its
 * result in a sentence naming the volume. Nothing is kept between calls, so the causes are looked
 * up anew each time.
 */
#include "engine/mounts/MountFailure.h"

#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/PrivatePlaces.h"
#include "engine/mounts/KernelAdapters.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"

namespace korimo {

namespace {

// The format with each "%@" filled, in order, with `texts` (a "%@" beyond
// them stays as it is).
std::string fillTexts(const std::string& format, const std::vector<std::string>& texts) {
  std::string out;
  std::size_t from = 0;
  for (const std::string& text : texts) {
    const auto at = format.find("%@", from);
    if (at == std::string::npos) break;
    out += format.substr(from, at - from) + text;
    // The search goes on in the format, past the two characters of "%@", and never in the inserted
    // text: a volume named "a%@b" keeps its "%@".
    from = at + 2;
  }
  return out + format.substr(from);
}

}  // namespace

std::optional<std::string> fuseMissingText() {
  const std::optional<FuseProblem> problem = kernelAdapters().fuseProblem();
  if (!problem) return std::nullopt;
  // Stays in force for Cause::other.
  const char* key = "fuse-unusable-detail";
  switch (problem->cause) {
    case FuseProblem::Cause::packageMissing: key = "fuse-missing-detail"; break;
    case FuseProblem::Cause::moduleNotLoaded: key = "fuse-module-missing-detail"; break;
    case FuseProblem::Cause::deviceMissing: key = "fuse-device-missing-detail"; break;
    case FuseProblem::Cause::permissionDenied: key = "fuse-permission-denied-detail"; break;
    case FuseProblem::Cause::other: break;
  }
  return fillTexts(Localizer::localizedStringForKey(key), {problem->detail});
}

Error mountFailureError() {
  // Both value_or arguments are evaluated first, so the private folders are asked about even when
  // the FUSE text wins.
  std::string text = fuseMissingText().value_or(
      privateFoldersRefusal().value_or(Localizer::localizedStringForKey("mount-failed-detail")));
  return makeError("Mount failed", -1, std::move(text));
}

std::string mountFailureText(const std::string& volume, const std::optional<std::string>& cause) {
  if (auto fuse = fuseMissingText()) {
    return fillTexts(Localizer::localizedStringForKey("mount-failed-volume-fuse-detail"), {volume, *fuse});
  }
  // A cause the caller does not know may be the program's own folders.
  const std::optional<std::string> known = cause && !cause->empty() ? cause : privateFoldersRefusal();
  if (known) return fillTexts(Localizer::localizedStringForKey("mount-failed-volume-detail"), {volume, *known});
  return fillTexts(Localizer::localizedStringForKey("mount-failed-volume-unknown-detail"), {volume});
}

void tellMountFailure(const std::string& volume, const std::optional<std::string>& cause) {
  const std::string detail = mountFailureText(volume, cause);
  writeLog("telling the user: " + detail);
  // The detail is captured by value, since the caller's strings may be gone when the alert runs.
  mainQueue()->async([detail] {
    (void)appDelegate().showAlert(RDLAnswer::ok, Localizer::localizedStringForKey("MountError"), detail);
  });
}

}  // namespace korimo
