/*
 * Writes one log line for each kept file, then shows a single notification that names only their
 * folder, however many there are; an empty list does neither.
 */
#include "app/KeptUploadsNotice.h"

#include "app/MenuText.h"
#include "engine/AppDelegateServices.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

void tellAboutKeptUploads(const std::vector<std::string>& files) {
  if (files.empty()) return;
  const std::string folder = appDelegate().uploadsFolderPath();
  for (const auto& file : files) writeLog("pending upload kept in " + folder + ", it cannot be placed: " + file);
  appDelegate().showNotification(
      Localizer::localizedStringForKey("uploads-kept-notif"),
      formatText(Localizer::localizedStringForKey("uploads-kept-notif-detail"), folder));
}

}  // namespace korimo
