// korimo-filemanager-client: the reference client of the file-manager link,
// for a look at what the running program serves and for the tests. It asks
// through SyncClientProxy, as a file-manager extension would.
//
//   korimo-filemanager-client [--name NAME] badge PATH [--folder]
//   korimo-filemanager-client [--name NAME] menu PATH
//   korimo-filemanager-client [--name NAME] localize KEY
//   korimo-filemanager-client [--name NAME] request REQUEST PATH
//   korimo-filemanager-client [--name NAME] follow [--count N]
//
// Output, one answer per line: the badge name (an empty line for none); the
// menu bits as a number followed by their names; the text. "follow"
// registers and prints each push until N lines were printed or it is
// stopped: "watch URI..." (the file URIs of the mounted volumes), "badge
// NAME PATH" ("-" for no badge), "died" when the program went away.
// Exit status: 0 done, 1 refused, 2 no server on the bus, 64 bad usage.
#include <QCoreApplication>
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filemanager/client/SyncClientProxy.h"

namespace {

using namespace korimo;

constexpr int exitRefused = 1;
constexpr int exitNoServer = 2;
constexpr int exitUsage = 64;

int usage() {
  std::cerr << "usage: korimo-filemanager-client [--name NAME] COMMAND\n"
               "  badge PATH [--folder]   the badge of an item\n"
               "  menu PATH               the menu bits of an item\n"
               "  localize KEY            a text of the program\n"
               "  request REQUEST PATH    one of: encrypt decrypt lock unlock s3link s3makePublic s3makePrivate\n"
               "  follow [--count N]      print the pushes (watch list, badges) as they come\n";
  return exitUsage;
}

std::string menuNames(std::uint64_t flags) {
  static const std::pair<std::uint64_t, const char*> names[] = {
      {findersync::canEncrypt, "canEncrypt"},
      {findersync::lockedFolder, "lockedFolder"},
      {findersync::encryptedFolder, "encryptedFolder"},
      {findersync::insideProtectedFolder, "insideProtectedFolder"},
      {findersync::onBucketVolume, "onBucketVolume"}};
  std::string out = std::to_string(flags);
  for (const auto& [bit, name] : names) {
    if (flags & bit) out += std::string(" ") + name;
  }
  return out;
}

// Prints the pushes; quits the loop once `limit` lines were printed (0: never).
class Printer : public SyncClientProxyDelegate {
 public:
  explicit Printer(long limit) : limit_(limit) {}
  void updateWatchFoldersFS(const std::set<std::string>& folders) override {
    std::string line = "watch";
    for (const std::string& folder : folders) {
      line += " " + QUrl::fromLocalFile(QString::fromStdString(folder)).toString(QUrl::FullyEncoded).toStdString();
    }
    print(line);
  }
  void setBadge(const std::string& badge, const std::string& path) override {
    print("badge " + (badge.empty() ? std::string("-") : badge) + " " + path);
  }
  void connectionDidDie() override { print("died"); }

 private:
  void print(const std::string& line) {
    // quit() ends the loop only after the pushes already taken in are
    // handed out: those past the limit are dropped.
    if (limit_ > 0 && printed_ >= limit_) return;
    std::cout << line << std::endl;
    if (limit_ > 0 && ++printed_ >= limit_) QCoreApplication::quit();
  }
  const long limit_;
  long printed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = findersync::serviceName();
  if (args.size() >= 2 && args[0] == "--name") {
    name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];

  if (command == "follow") {
    long count = 0;
    if (args.size() == 3 && args[1] == "--count") {
      char* end = nullptr;
      count = std::strtol(args[2].c_str(), &end, 10);
      if (end == args[2].c_str() || *end != '\0' || count < 1) return usage();
    } else if (args.size() != 1) {
      return usage();
    }
    auto printer = std::make_shared<Printer>(count);
    SyncClientProxy proxy(printer, name);
    proxy.start();
    if (!proxy.isConnected()) std::cerr << "waiting for " << name << " on the session bus" << std::endl;
    return app.exec();
  }

  SyncClientProxy proxy(std::weak_ptr<SyncClientProxyDelegate>(), name);
  proxy.start();
  if (!proxy.isConnected()) {
    std::cerr << "no file-manager link server (" << name << ") on the session bus" << std::endl;
    return exitNoServer;
  }
  if (command == "badge" && (args.size() == 2 || (args.size() == 3 && args[2] == "--folder"))) {
    std::cout << proxy.askForBadge(args[1], args.size() == 3).value_or("") << std::endl;
    return 0;
  }
  if (command == "menu" && args.size() == 2) {
    std::cout << menuNames(proxy.askForMenu(args[1])) << std::endl;
    return 0;
  }
  if (command == "localize" && args.size() == 2) {
    std::cout << proxy.localize(args[1]).value_or(args[1]) << std::endl;
    return 0;
  }
  if (command == "request" && args.size() == 3) {
    auto request = findersync::requestNamed(args[1]);
    if (!request) return usage();
    std::string error;
    if (!proxy.request(*request, args[2], &error)) {
      std::cerr << "refused: " << error << std::endl;
      return exitRefused;
    }
    return 0;
  }
  return usage();
}
