#include "app/ServiceOutageNotice.h"

#include <QPointer>

#include "app/DesktopNotifications.h"
#include "backend/BackendState.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "engine/moves/RunningMove.h"
#include "platform/http/ServiceLink.h"
#include "windows/MenuText.h"

namespace korimo {

namespace {

std::string text(const char* key, const std::string& server) {
  return formatText(Localizer::localizedStringForKey(key), server);
}

}  // namespace

ServiceOutageNotice::ServiceOutageNotice(std::function<void(bool, const std::string&)> show, QObject* parent)
    : QObject(parent), show_(std::move(show)) {
  QPointer<ServiceOutageNotice> self(this);
  platform::setServiceLinkListener([self](bool reachable, const std::string& why) {
    // Moves waiting for their next attempt go now, as the service answers.
    if (reachable) RunningMove::wakeWaiting();
    // The state is read again there: two changes reported at once by two
    // threads may arrive in either order.
    mainQueue()->async([self, why] {
      if (self) self->linkChanged(why);
    });
  });
  // An outage that began before this notice existed.
  mainQueue()->async([self] {
    if (self) self->linkChanged({});
  });
}

ServiceOutageNotice::~ServiceOutageNotice() { platform::setServiceLinkListener(nullptr); }

void ServiceOutageNotice::linkChanged(const std::string& why) {
  const bool outage = !platform::serviceReachable();
  if (outage == outage_) return;
  outage_ = outage;
  const std::string server = serviceDomain();
  if (outage) {
    writeLog("the service at " + server + " cannot be reached" + (why.empty() ? std::string() : ": " + why));
    DesktopNotifications::showNotification(text("service-unreachable-title", server),
                                           text("service-unreachable-detail", server));
  } else {
    writeLog("the service at " + server + " answers again");
    DesktopNotifications::showNotification(text("service-reachable-title", server),
                                           text("service-reachable-detail", server));
  }
  if (show_) show_(outage, server);
}

}  // namespace korimo
