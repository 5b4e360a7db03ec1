#include "engine/MountFailure.h"

#include "foundation/Localizer.h"
#include "platform/fuse/FuseAvailability.h"

namespace korimo {

namespace {

// The "%@" of the format filled with `text` (the format as it is when it
// has none).
std::string fillText(const std::string& format, const std::string& text) {
  const auto at = format.find("%@");
  return at == std::string::npos ? format : format.substr(0, at) + text + format.substr(at + 2);
}

}  // namespace

std::optional<std::string> fuseMissingText() {
  const platform::FuseAvailability availability = platform::checkFuseAvailability();
  if (availability.usable) return std::nullopt;
  return fillText(Localizer::localizedStringForKey("fuse-missing-detail"), availability.problem);
}

Error mountFailureError() {
  std::string text = fuseMissingText().value_or(Localizer::localizedStringForKey("mount-failed-detail"));
  return makeError("Mount failed", -1, std::move(text));
}

}  // namespace korimo
