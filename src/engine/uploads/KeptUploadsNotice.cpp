/*
 * Turns lists of pending uploads into log lines and one localized notification per call, however
 * many files there are. The two kept cases share a helper and differ only in reason and text keys;
 * the refused case builds its own text from the file names.
 */
#include "engine/uploads/KeptUploadsNotice.h"

#include "engine/AppDelegateServices.h"
#include "foundation/FormatDirectives.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// `format` with its one directive filled with `text`.
std::string filledWith(const char* key, const std::string& text) {
  return fillDirectives(Localizer::localizedStringForKey(key), [&](std::size_t n, char kind) -> std::optional<std::string> {
    // Only directive 0, and only of a string kind, takes the text; a localized detail with a
    // second directive gets nullopt for it.
    if (n != 0 || (kind != '@' && kind != 's')) return std::nullopt;
    return text;
  });
}

// One log line per file, `why`, and one notification naming the folder.
void tellAboutFilesKept(const std::vector<std::string>& files, const std::string& why, const char* titleKey,
                        const char* detailKey) {
  // Callers pass their list unchecked, as the start's rebuild does, so an empty one must end here,
  // before the notification.
  if (files.empty()) return;
  const std::string folder = appDelegate().uploadsFolderPath();
  for (const auto& file : files) writeLog("pending upload kept in " + folder + ", " + why + ": " + file);
  appDelegate().showNotification(Localizer::localizedStringForKey(titleKey), filledWith(detailKey, folder));
}

}  // namespace

void tellAboutRefusedUploads(const std::vector<std::string>& files) {
  if (files.empty()) return;
  std::string names;
  for (const auto& file : files) {
    writeLog("pending upload of " + file + " not sent: its data file was replaced; it is dropped");
    // The separator is added only once names holds text: "a" then "b" gives "a, b".
    names += (names.empty() ? "" : ", ") + file;
  }
  appDelegate().showNotification(Localizer::localizedStringForKey("uploads-refused-notif"),
                                 filledWith("uploads-refused-notif-detail", names));
}

void tellAboutKeptUploads(const std::vector<std::string>& files) {
  tellAboutFilesKept(files, "it cannot be placed", "uploads-kept-notif", "uploads-kept-notif-detail");
}

void tellAboutUnsureUploads(const std::vector<std::string>& files) {
  tellAboutFilesKept(files, "its last changes may not have reached the disk", "uploads-unsure-notif",
                     "uploads-unsure-notif-detail");
}

}  // namespace korimo
