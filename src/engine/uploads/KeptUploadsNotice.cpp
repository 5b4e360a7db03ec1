#include "engine/uploads/KeptUploadsNotice.h"

#include "engine/AppDelegateServices.h"
#include "foundation/FormatDirectives.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

void tellAboutKeptUploads(const std::vector<std::string>& files) {
  if (files.empty()) return;
  const std::string folder = appDelegate().uploadsFolderPath();
  for (const auto& file : files) writeLog("pending upload kept in " + folder + ", it cannot be placed: " + file);
  const std::string detail = fillDirectives(Localizer::localizedStringForKey("uploads-kept-notif-detail"),
                                            [&](std::size_t n, char kind) -> std::optional<std::string> {
                                              if (n != 0 || (kind != '@' && kind != 's')) return std::nullopt;
                                              return folder;
                                            });
  appDelegate().showNotification(Localizer::localizedStringForKey("uploads-kept-notif"), detail);
}

}  // namespace korimo
