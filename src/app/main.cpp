// Program entry: no core dumps (they would hold the password and keys); few
// allocator arenas; broken pipes are errors, not deaths;
// --help and --version answer on the terminal; one client per user (a second
// start brings the running one's window forward); without a display it
// says so and ends; the log file takes
// standard output and error; then the tray shell. Once its quit is done the
// process ends at once (platform/signals/ProcessEnd.h): worker threads that
// still run never meet the static destructors.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "windows/AlertPresenter.h"
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/DisplayCheck.h"
#include "app/FileManagerLink.h"
#include "app/InstanceActivation.h"
#include "app/InstanceLock.h"
#include "app/LogFile.h"
#include "app/MainQueueBridge.h"
#include "app/RDLApplication.h"
#include "app/SignalQuit.h"
#include "engine/AppDelegateServices.h"
#include "foundation/Log.h"
#include "platform/memory/CoreDumps.h"
#include "platform/memory/MallocArenas.h"
#include "platform/signals/ProcessEnd.h"
#include "startup/CoreServices.h"

int main(int argc, char** argv) {
  // Before any secret is read: a crash writes no core file.
  korimo::platform::keepOutOfCoreDumps();
  korimo::platform::capMallocArenas();
  std::signal(SIGPIPE, SIG_IGN);
  korimo::installCoreServices();
  const std::vector<std::string> arguments = korimo::programArguments(argc, argv);
  if (auto status = korimo::handleCommandLine(argv[0], arguments, stdout, stderr)) return *status;

  // Checked before the log file is touched: that one belongs to the client
  // already running.
  korimo::InstanceLock instance;
  if (!instance.refusal().empty()) {
    std::fprintf(stderr, "Korimo cannot start: %s.\n", instance.refusal().c_str());
    return 1;
  }
  if (!instance.held()) return korimo::activateRunningInstance(argc, argv);
  // Said on the terminal before the toolkit would abort without a display.
  if (auto missing = korimo::missingDisplayText()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return korimo::noDisplayExitStatus;
  }
  korimo::prepareLogFile();

  korimo::RDLApplication app(argc, argv);
  korimo::installMainQueueOnQt();

  korimo::AppDelegateOptions options;
  options.arguments = arguments;
  auto delegate = std::make_shared<korimo::AppDelegate>(std::move(options));
  korimo::setAppDelegate(delegate);
  korimo::quitOnStopSignals(*delegate);
  delegate->init(true);
  korimo::startFileManagerLink();
  delegate->watchForPowerOff();
  delegate->applicationDidFinishLaunching();
  app.setStatusMenu(delegate->menuModel()->menu());
  korimo::InstanceActivationServer activation(QDBusConnection::sessionBus(), [delegate] { delegate->showMainWindow(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { korimo::markAlertsShutDown(); });
  const int status = app.exec();
  korimo::platform::endProcess(status);
}
