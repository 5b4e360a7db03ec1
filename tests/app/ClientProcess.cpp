#include "app/ClientProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppDelegate.h"
#include "app/InstanceLock.h"
#include "app/MainQueueBridge.h"
#include "app/RDLApplication.h"
#include "app/SignalQuit.h"
#include "engine/uploads/UploadRecordFile.h"
#include "platform/mounts/MountTable.h"
#include "platform/signals/ProcessEnd.h"
#include "support/TestChild.h"

extern char** environ;

namespace korimo::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* readyFileVariable = "KORIMO_TEST_CLIENT_READY";
constexpr const char* quitDeadlineVariable = "KORIMO_TEST_CLIENT_QUIT_DEADLINE_MS";
// "<count> <file> <path prefix>": where the client halts (haltAfterRecordWrites).
constexpr const char* haltVariable = "KORIMO_TEST_CLIENT_HALT_AT_RECORD";

// The halt point of this child, read once at its start.
struct RecordHalt {
  int count = 0;
  std::string file;    // written once the halt is reached
  std::string prefix;
  std::atomic<int> seen{0};
};

RecordHalt& recordHalt() {
  static RecordHalt* halt = new RecordHalt();  // lives until the process ends
  return *halt;
}

// The record observer of a child with a halt point: the writing thread
// stops at the chosen write until the test kills the process (at most two
// minutes, in case the test went away).
void haltAtRecord(const nlohmann::json& record) {
  RecordHalt& halt = recordHalt();
  const std::string path = record.value("path", "");
  if (!path.starts_with(halt.prefix)) return;
  if (halt.seen.fetch_add(1) + 1 != halt.count) return;
  std::ofstream(halt.file) << "halted\n";
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

void installRecordHalt() {
  const char* value = std::getenv(haltVariable);
  if (value == nullptr) return;
  std::istringstream in(value);
  RecordHalt& halt = recordHalt();
  in >> halt.count >> halt.file;
  std::getline(in >> std::ws, halt.prefix);
  if (halt.count > 0 && !halt.file.empty()) uploadrecord::setWriteObserver(haltAtRecord);
}

// The program entry's steps (see src/app/main.cpp), headless: no tray icon,
// no account windows. Left out are the parts that own names on the session
// bus (the file-manager link, the second-start activation), which tests
// running side by side on one bus would share. Writes the ready file once
// the launch finished. Ends the process the way the program does.
int runClient() {
  std::signal(SIGPIPE, SIG_IGN);
  installRecordHalt();
  static char name[] = "korimo-client";
  static char autoArgument[] = "auto";
  static char* argv[] = {name, autoArgument, nullptr};
  static int argc = 2;
  RDLApplication app(argc, argv);
  installMainQueueOnQt();
  InstanceLock instance;
  if (!instance.held()) return 5;
  AppDelegateOptions options;
  options.arguments = {"auto"};
  options.withTrayIcon = false;
  options.withAccountWindows = false;
  if (const char* deadline = std::getenv(quitDeadlineVariable)) {
    options.quitUnmountDeadline = std::chrono::milliseconds(std::atoll(deadline));
  }
  auto delegate = std::make_shared<AppDelegate>(std::move(options));
  setAppDelegate(delegate);
  quitOnStopSignals(*delegate);
  delegate->init(true);
  delegate->applicationDidFinishLaunching();
  app.setStatusMenu(delegate->menuModel()->menu());

  const char* ready = std::getenv(readyFileVariable);
  QTimer readyCheck;
  QObject::connect(&readyCheck, &QTimer::timeout, [&] {
    if (!delegate->isFinishLaunch() || ready == nullptr) return;
    std::ofstream(ready) << "launched\n";
    readyCheck.stop();
  });
  readyCheck.start(20);
  const int status = app.exec();
  platform::endProcess(status);
}

const bool clientRegistered = registerTestChild("client", runClient);

}  // namespace

ClientProcess::ClientProcess(std::vector<std::string> command) : command_(std::move(command)) {
  static int counter = 0;
  readyFile_ = (fs::temp_directory_path() /
                ("korimo-client-ready-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                   .string();
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    // A test that failed half-way: the client goes, and so does the volume
    // it leaves behind.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    detachClientMounts();
  }
  std::error_code ec;
  fs::remove(readyFile_, ec);
  fs::remove(haltedFile(), ec);
}

bool ClientProcess::start() {
  std::error_code ec;
  fs::remove(readyFile_, ec);
  std::vector<std::string> extra = {"KORIMO_TEST_CHILD=client", std::string(readyFileVariable) + "=" + readyFile_};
  if (quitDeadline_) extra.push_back(std::string(quitDeadlineVariable) + "=" + std::to_string(quitDeadline_->count()));
  fs::remove(haltedFile(), ec);
  if (haltCount_ > 0) {
    extra.push_back(std::string(haltVariable) + "=" + std::to_string(haltCount_) + " " + haltedFile() + " " +
                    haltPrefix_);
  }
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("KORIMO_TEST_CHILD=", 0) != 0 && entry.rfind(quitDeadlineVariable, 0) != 0 &&
        entry.rfind(haltVariable, 0) != 0) {
      env.push_back(*e);
    }
  }
  for (auto& e : extra) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> command = command_;
  if (command.empty()) command.push_back(fs::read_symlink("/proc/self/exe").string());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The child gets SIGTERM (its quit flow unmounts) should the test process
  // die without its destructors (a crash, a sanitizer abort). Only
  // async-signal-safe calls between fork and exec.
  const pid_t parent = ::getpid();
  const char* output = outputFile_.empty() ? nullptr : outputFile_.c_str();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    if (output != nullptr) {
      const int fd = ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  pid_ = child;
  return true;
}

bool ClientProcess::waitForFile(const std::string& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(file)) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ClientProcess::waitLaunched(std::chrono::milliseconds limit) { return waitForFile(readyFile_, limit); }

std::string ClientProcess::haltedFile() const { return readyFile_ + "-halted"; }

bool ClientProcess::waitHalted(std::chrono::milliseconds limit) { return waitForFile(haltedFile(), limit); }

void ClientProcess::sendSignal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> ClientProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string clientVolumesFolder() {
  const fs::path folder = fs::path(std::getenv("HOME")) / ".KorimoClient";
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  return ec ? folder.string() : resolved.string();
}

std::vector<std::string> clientMounts() {
  const std::string prefix = clientVolumesFolder() + "/";
  std::vector<std::string> ours;
  for (const auto& point : platform::currentMountPoints()) {
    if (point.rfind(prefix, 0) == 0) ours.push_back(point);
  }
  return ours;
}

std::optional<std::string> waitForClientMount(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto mounts = clientMounts();
    if (!mounts.empty()) return mounts.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void detachClientMounts() {
  for (const auto& point : clientMounts()) {
    (void)platform::forceUnmount(point, 5000);
    if (platform::isMountPoint(point)) ::umount2(point.c_str(), MNT_DETACH);
  }
}

}  // namespace korimo::test
