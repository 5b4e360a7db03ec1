// Program entry: few allocator arenas; broken pipes are errors, not deaths;
// the log file takes standard output and error; one client per user; then
// the tray shell.
#include <csignal>
#include <string>
#include <vector>

#include "app/AlertPresenter.h"
#include "app/AppDelegate.h"
#include "app/InstanceLock.h"
#include "app/LogFile.h"
#include "app/MainQueueBridge.h"
#include "app/RDLApplication.h"
#include "engine/AppDelegateServices.h"
#include "foundation/Log.h"
#include "platform/memory/MallocArenas.h"

int main(int argc, char** argv) {
  korimo::platform::capMallocArenas();
  std::signal(SIGPIPE, SIG_IGN);
  korimo::prepareLogFile();

  korimo::RDLApplication app(argc, argv);
  korimo::installMainQueueOnQt();

  korimo::InstanceLock instance;
  if (!instance.held()) {
    korimo::writeLog("another korimo-client is running for this user; exiting");
    return 0;
  }

  korimo::AppDelegateOptions options;
  for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  auto delegate = std::make_shared<korimo::AppDelegate>(std::move(options));
  korimo::setAppDelegate(delegate);
  delegate->init(true);
  delegate->watchForPowerOff();
  delegate->applicationDidFinishLaunching();
  app.setStatusMenu(delegate->menuModel()->menu());
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { korimo::markAlertsShutDown(); });
  int status = app.exec();
  return status;
}
