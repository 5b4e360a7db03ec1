// Telling the user when the service cannot be reached, once per outage, and
// when it answers again: the status menu's line (the tray's menu, or the
// window's menu bar without a tray) and the tray icon follow the state, and
// one desktop notification marks each change. The service-link watch
// (platform/http/ServiceLink.h) reports the changes from the threads that
// talk to the service; they are handled here on the main queue.
//
// GUI thread only, apart from the watch's listener, which only queues.
// No locks of its own.
#pragma once

#include <QObject>

#include <functional>
#include <string>

namespace korimo {

class ServiceOutageNotice : public QObject {
  Q_OBJECT

 public:
  // `show(outage, server)`: the menu line and the icon; called at each
  // change. Installs itself as the watch's listener.
  explicit ServiceOutageNotice(std::function<void(bool outage, const std::string& server)> show,
                               QObject* parent = nullptr);
  // Removes the listener.
  ~ServiceOutageNotice() override;

  bool outage() const { return outage_; }

  // Brings what is shown in line with the watch's state now; a state that
  // did not change does nothing. `why` is the failure that began an outage.
  void linkChanged(const std::string& why);

 private:
  std::function<void(bool, const std::string&)> show_;
  bool outage_ = false;
};

}  // namespace korimo
