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
// Output, one answer per line: the badge name ("-" for none, a path outside
// every volume included); the menu bits as a number followed by their
// names; the text. "follow"
// registers and prints each push until N lines were printed or it is
// stopped: "watch URI..." (the file URIs of the mounted volumes), "badge
// NAME PATH" ("-" for no badge), "died" when the program went away.
// Exit status: 0 done (--help: the usage on standard output), 1 request
// refused, 2 no server on the bus, 64 bad usage (checked first).
#include <QCoreApplication>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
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

const char* usageText =
    "usage: korimo-filemanager-client [--name NAME] COMMAND\n"
    "  badge PATH [--folder]   the badge of an item (\"-\" for none)\n"
    "  menu PATH               the menu bits of an item\n"
    "  localize KEY            a text of the program\n"
    "  request REQUEST PATH    one of: encrypt decrypt lock unlock s3link s3makePublic s3makePrivate\n"
    "  follow [--count N]      print the pushes (watch list, badges) as they come\n";

int usage() {
  std::cerr << usageText;
  return exitUsage;
}

// Whether `args` (the command and its arguments) are a well-formed command;
// checked before the bus is asked, so bad usage answers the same whether or
// not the program runs.
bool wellFormed(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "badge") return args.size() == 2 || (args.size() == 3 && args[2] == "--folder");
  if (command == "menu" || command == "localize") return args.size() == 2;
  if (command == "request") return args.size() == 3 && findersync::requestNamed(args[1]).has_value();
  if (command == "follow") {
    if (args.size() == 1) return true;
    if (args.size() != 3 || args[1] != "--count") return false;
    char* end = nullptr;
    const long count = std::strtol(args[2].c_str(), &end, 10);
    return end != args[2].c_str() && *end == '\0' && count >= 1;
  }
  return false;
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
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usageText;
    return 0;
  }
  if (args.empty() || !wellFormed(args)) return usage();
  const std::string command = args[0];

  if (command == "follow") {
    const long count = args.size() == 3 ? std::strtol(args[2].c_str(), nullptr, 10) : 0;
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
  if (command == "badge") {
    const std::string badge = proxy.askForBadge(args[1], args.size() == 3).value_or("");
    std::cout << (badge.empty() ? std::string("-") : badge) << std::endl;
    return 0;
  }
  if (command == "menu") {
    std::cout << menuNames(proxy.askForMenu(args[1])) << std::endl;
    return 0;
  }
  if (command == "localize") {
    std::cout << proxy.localize(args[1]).value_or(args[1]) << std::endl;
    return 0;
  }
  std::string error;
  if (!proxy.request(*findersync::requestNamed(args[1]), args[2], &error)) {
    std::cerr << "refused: " << error << std::endl;
    return exitRefused;
  }
  return 0;
}
