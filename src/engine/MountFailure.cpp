/*
 * Turns a failed mount into an error by asking the kernel adapters for a FUSE problem first and
 * using the general text when there is none.
 */
#include "engine/MountFailure.h"

#include "engine/KernelAdapters.h"
#include "foundation/Localizer.h"

namespace korimo {

namespace {

// The "%@" of the format filled with `text` (the format as it is when it
// has none).
std::string fillText(const std::string& format, const std::string& text) {
  // Only the first "%@" is filled: in "Install %@ now" it is found at 8, so the text goes between
  // "Install " and " now", which starts at 10.
  const auto at = format.find("%@");
  return at == std::string::npos ? format : format.substr(0, at) + text + format.substr(at + 2);
}

}  // namespace

std::optional<std::string> fuseMissingText() {
  const std::optional<FuseProblem> problem = kernelAdapters().fuseProblem();
  if (!problem) return std::nullopt;
  const char* key = "fuse-unusable-detail";
  switch (problem->cause) {
    case FuseProblem::Cause::packageMissing: key = "fuse-missing-detail"; break;
    case FuseProblem::Cause::moduleNotLoaded: key = "fuse-module-missing-detail"; break;
    case FuseProblem::Cause::permissionDenied: key = "fuse-permission-denied-detail"; break;
    // An unclassified cause keeps the general key set above, and its detail is still filled in.
    case FuseProblem::Cause::other: break;
  }
  return fillText(Localizer::localizedStringForKey(key), problem->detail);
}

Error mountFailureError() {
  // The general text is looked up even when a FUSE problem is found, since value_or evaluates its
  // argument first.
  std::string text = fuseMissingText().value_or(Localizer::localizedStringForKey("mount-failed-detail"));
  return makeError("Mount failed", -1, std::move(text));
}

}  // namespace korimo
