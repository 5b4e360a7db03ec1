/*
 * Runs a local HTTPS test service as a node child process and talks to it with curl. Starting
 * finds node and the source tree, prepares a certificate authority and a data folder, spawns the
 * script with pipes on its input and output, and reads the port from its first output line. The
 * resulting domain goes into the environment, so that a child process reuses the service instead
 * of starting its own. A start that fails leaves its reason in why_ and an empty domain_, and
 * requests then answer nullopt. Stopping closes the service's input first and sends terminating
 * signals only when it does not exit.
 */
#include "support/TestService.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backend/BackendState.h"
#include "platform/http/CurlSetup.h"

extern char** environ;

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kStartDeadline = std::chrono::seconds(20);
// Applied twice by stop(): once after the input closes and once after SIGTERM, so a stuck service
// takes about 10 s to reach SIGKILL.
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr long kRequestTimeoutSeconds = 60;

bool isFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The first executable `name` on PATH.
std::optional<fs::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    // An empty PATH entry is skipped, not taken as the current folder. "/usr/bin::/bin" gives the
    // ranges 0-8, 9-9 (skipped) and 10-14; then start is 15, past the size of 14, and the loop
    // ends.
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    fs::path candidate = fs::path(all.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0 && isFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The source tree: KORIMO_SOURCE_DIR, else the first folder above the test
// executable that holds the service.
std::optional<fs::path> findSourceDir() {
  if (const char* env = std::getenv("KORIMO_SOURCE_DIR"); env && *env) {
    if (isFile(fs::path(env) / "tests/service/server.js")) return fs::path(env);
  }
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (dir = dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (isFile(dir / "tests/service/server.js")) return dir;
    // The parent of the root is the root itself, so without this break the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Waits for a child until the deadline; true when it was reaped.
bool waitChild(pid_t pid, SteadyClock::duration deadline, int* status) {
  const auto end = SteadyClock::now() + deadline;
  for (;;) {
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return true;  // not our child any more
    if (SteadyClock::now() >= end) return false;
    usleep(10 * 1000);
  }
}

// Runs a program to its end (killed after the deadline); answers its status.
int runToEnd(const std::vector<std::string>& argv, SteadyClock::duration deadline) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program. The pointers in
  // `args` point into `argv`, which outlives the call.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (!waitChild(pid, deadline, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal answers -1, the same as a failed spawn or a missed deadline.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes sure requests to *.localhost never go through a proxy of the
// environment.
void bypassProxiesForLocalhost() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::string value = std::getenv(name) ? std::getenv(name) : "";
    if (value.find(".localhost") != std::string::npos) continue;
    if (!value.empty()) value += ",";
    value += "localhost,.localhost,127.0.0.1";
    setenv(name, value.c_str(), 1);
  }
}

// curl's write callback, called once per received chunk; answering anything but the full byte
// count would make curl abort the transfer.
size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

namespace {
// Stays null until shared() has built the service, so that stopShared() never starts one just to
// stop it.
std::atomic<TestService*> sharedService{nullptr};
}  // namespace

TestService& TestService::shared() {
  // Built once, on the first call, and start() runs within the constructor; a start that failed is
  // not tried again by later calls.
  static TestService service;
  sharedService.store(&service);
  return service;
}

void TestService::stopShared() {
  if (TestService* service = sharedService.load()) service->stop();
}

TestService::TestService() { start(); }

TestService::~TestService() { stop(); }

void TestService::start() {
  bypassProxiesForLocalhost();

  // A child process of a test reuses its parent's service.
  if (const char* inherited = std::getenv("KORIMO_TEST_SERVICE_DOMAIN"); inherited && *inherited) {
    domain_ = inherited;
    // request() builds its URL from domain_, so the inherited value is set first. Any HTTP answer
    // counts as a living service, whatever its status; with none, domain_ is cleared and a new
    // service is started.
    if (request("control", "GET", "/knobs")) {
      setServiceDomain(domain_);
      return;
    }
    domain_.clear();
  }

  auto node = findOnPath("node");
  if (!node) node = findOnPath("nodejs");
  if (!node) {
    why_ = "node is not on PATH";
    return;
  }
  auto source = findSourceDir();
  if (!source) {
    why_ = "tests/service/server.js not found above the test executable (set KORIMO_SOURCE_DIR)";
    return;
  }
  const fs::path serviceDir = *source / "tests/service";
  if (!isFile(serviceDir / "node_modules/s3rver/package.json")) {
    why_ = "run npm ci in tests/service";
    return;
  }

  // The certificate authority: the test script's, else one shared by the
  // test processes of this user (made once; the script is idempotent).
  fs::path caDir;
  if (const char* env = std::getenv("KORIMO_TEST_CA_DIR"); env && *env) {
    caDir = env;
  } else {
    // The user id in the name keeps the folders of different users apart.
    caDir = fs::temp_directory_path() / ("korimo-test-ca-" + std::to_string(getuid()));
  }
  if (!isFile(caDir / "ca.pem") || !isFile(caDir / "server.pem") ||
      !isFile(caDir / "server-key.pem")) {
    const fs::path script = *source / "scripts/make-test-ca.sh";
    int status = runToEnd({"/bin/bash", script.string(), caDir.string()}, std::chrono::seconds(60));
    if (status != 0 || !isFile(caDir / "ca.pem")) {
      why_ = "scripts/make-test-ca.sh failed to make a CA in " + caDir.string();
      return;
    }
  }
  // Set before the spawn, so node receives it through environ too. The inherited branch above
  // returns earlier and keeps the value its process was started with.
  setenv("SSL_CERT_FILE", (caDir / "ca.pem").c_str(), 1);

  // The data folder of this process's service.
  std::string tmpl = (fs::temp_directory_path() / "korimo-test-s3-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) {
    why_ = std::string("cannot make a data folder: ") + std::strerror(errno);
    return;
  }
  dataDir_ = tmpl;

  int in[2];
  int out[2];
  // Close-on-exec keeps the original pipe ends out of child processes. If node held a copy of
  // in[1], it would keep its own input open and never see the end of input that stop() relies on.
  if (pipe2(in, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not carry close-on-exec, so these two survive into node.
  // Standard error is not redirected, so the service's messages appear among the test's own.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string script = (serviceDir / "server.js").string();
  const std::string certDir = caDir.string();
  // Port 0 leaves the choice of port to the other side; the real one is read back from the first
  // output line.
  std::vector<std::string> argv = {node->string(), script,    "--port",     "0",
                                   "--cert-dir",   certDir,   "--data-dir", dataDir_,
                                   "--remove-data-dir"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here whether or not the spawn worked. With out[1] still open in
  // this process, a service that died at start would never show as end of file below.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    // posix_spawn returns the error number instead of setting errno.
    why_ = std::string("cannot start node: ") + std::strerror(spawned);
    return;
  }
  // Recorded before the wait for the first line, so that stop() can clean up when that wait fails.
  pid_ = pid;
  ownerPid_ = getpid();
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  setCloseOnExec(stdinFd_);
  setCloseOnExec(stdoutFd_);

  // "listening <port>\n" within the deadline.
  std::string line;
  const auto end = SteadyClock::now() + kStartDeadline;
  // The line may arrive in pieces, so chunks are gathered until a newline shows up. Each poll
  // waits only for the time left, and a timed-out or interrupted one goes back to the deadline
  // check.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    if (left.count() <= 0) {
      why_ = "the test service did not start within 20 s";
      break;
    }
    pollfd pfd{stdoutFd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t got = read(stdoutFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes mean that the service's output was closed before a whole line came.
    if (got <= 0) {
      why_ = "the test service exited at start (see its messages above)";
      break;
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  int port = 0;
  if (why_.empty() && (std::sscanf(line.c_str(), "listening %d", &port) != 1 || port <= 0)) {
    why_ = "unexpected first line from the test service: " + line;
  }
  if (!why_.empty()) {
    stop();
    return;
  }
  domain_ = "korimo.localhost:" + std::to_string(port);
  setenv("KORIMO_TEST_SERVICE_DOMAIN", domain_.c_str(), 1);
  setServiceDomain(domain_);
}

bool TestService::suspend() {
  // A forked copy of this process holds the same pid_ but is not the owner and must leave the
  // service alone. The test for a positive pid matters because kill() takes 0 and negative values
  // as groups of processes.
  if (pid_ <= 0 || ownerPid_ != getpid()) return false;
  // SIGSTOP cannot be caught or ignored. Until resume(), a request gets no answer and gives up
  // after kRequestTimeoutSeconds.
  return kill(pid_, SIGSTOP) == 0;
}

bool TestService::resume() {
  if (pid_ <= 0 || ownerPid_ != getpid()) return false;
  return kill(pid_, SIGCONT) == 0;
}

// A second call does nothing, because pid_ is -1 by then; this lets the destructor follow
// stopShared() or a failed start.
void TestService::stop() {
  if (pid_ > 0 && ownerPid_ == getpid()) {
    kill(pid_, SIGCONT);  // a stopped service would not see its input close
    close(stdinFd_);
    int status = 0;
    if (!waitChild(pid_, kStopDeadline, &status)) {
      kill(pid_, SIGTERM);
      if (!waitChild(pid_, kStopDeadline, &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    // Closed only after the child is gone, so that its last output does not meet a broken pipe.
    close(stdoutFd_);
    if (!dataDir_.empty()) {
      std::error_code ec;
      // The error_code form reports a filesystem error without throwing, which matters because the
      // destructor comes through here.
      fs::remove_all(dataDir_, ec);
    }
  }
  pid_ = -1;
  stdinFd_ = -1;
  stdoutFd_ = -1;
}

// Encodes byte by byte and keeps "/", so a key's slashes still separate path segments: "a b/é" in
// UTF-8 becomes "a%20b/%C3%A9". The unsigned char keeps bytes above 127 valid for isalnum and as
// indexes into `hex`.
std::string TestService::encodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Answers nullopt only when no exchange took place (no domain, no curl handle, a transfer error).
// An HTTP error status still comes back as a Reply, so callers must check it.
std::optional<TestService::Reply> TestService::request(const std::string& host,
                                                       const std::string& method,
                                                       const std::string& pathAndQuery,
                                                       const std::string& body,
                                                       const std::vector<std::string>& headers) {
  if (domain_.empty()) return std::nullopt;
  platform::ensureCurlInitialised();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  platform::applyCurlDefaults(curl);
  const std::string url = "https://" + host + "." + domain_ + pathAndQuery;
  Reply reply;
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // No "Expect: 100-continue" round trip for bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Stops curl from resolving "/./" and "/../" in the path, so object keys holding such parts
  // arrive as written.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // CURLOPT_CUSTOMREQUEST changes only the method's name; without NOBODY curl would wait for a
  // body that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // POST and PUT send a body even when it is empty. curl does not copy the bytes, so `body` must
  // live until the transfer ends, and the explicit size lets it hold zero bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  return reply;
}

// Needs both a 2xx status and a body that parses as JSON; a success with an empty body answers
// nullopt. The parser is told not to throw, so bad JSON comes back as discarded.
std::optional<nlohmann::json> TestService::control(const std::string& method,
                                                   const std::string& path,
                                                   const nlohmann::json& body) {
  // A null body is sent as no text at all, where dump() would give "null".
  const std::string text = body.is_null() ? std::string() : body.dump();
  auto reply = request("control", method, path, text, {"Content-Type: application/json"});
  if (!reply || reply->status < 200 || reply->status >= 300) return std::nullopt;
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool TestService::reset() { return control("POST", "/reset", nlohmann::json::object()).has_value(); }

bool TestService::addAccount(const std::string& email, const std::string& password) {
  return control("POST", "/accounts", {{"email", email}, {"password", password}}).has_value();
}

bool TestService::setKnob(const std::string& name, const nlohmann::json& value) {
  nlohmann::json body = nlohmann::json::object();
  body[name] = value;
  return control("POST", "/knobs", body).has_value();
}

// An empty list can also mean that the request failed.
std::vector<nlohmann::json> TestService::recordedRequests() {
  std::vector<nlohmann::json> out;
  auto all = control("GET", "/requests");
  if (!all || !all->is_array()) return out;
  for (auto& item : *all) out.push_back(item);
  return out;
}

bool TestService::createBucket(const std::string& bucket) {
  return control("POST", "/buckets", {{"name", bucket}}).has_value();
}

// Sends the bytes raw instead of through control(), so an object may hold any data, and success is
// exactly status 200.
bool TestService::putObject(const std::string& bucket, const std::string& key,
                            const std::string& bytes) {
  auto reply = request("control", "PUT", "/objects/" + encodePath(bucket) + "/" + encodePath(key),
                       bytes, {"Content-Type: application/octet-stream"});
  return reply && reply->status == 200;
}

// The texts travel inside one JSON object, and dump() throws on invalid UTF-8; binary contents
// belong in putObject().
bool TestService::putObjects(const std::string& bucket,
                             const std::map<std::string, std::string>& objects) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [key, text] : objects) body[key] = text;
  return control("POST", "/bulk-objects/" + encodePath(bucket), body).has_value();
}

// An empty object answers an empty string; nullopt means a failed request or a status other than
// 200.
std::optional<std::string> TestService::getObject(const std::string& bucket,
                                                  const std::string& key) {
  auto reply =
      request("control", "GET", "/objects/" + encodePath(bucket) + "/" + encodePath(key));
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

std::vector<std::string> TestService::listKeys(const std::string& bucket,
                                               const std::string& prefix) {
  std::vector<std::string> keys;
  // Encoding turns "&" in the prefix into "%26", so it stays within the one query parameter.
  auto all = control("GET", "/keys/" + encodePath(bucket) + "?prefix=" + encodePath(prefix));
  if (!all || !all->is_array()) return keys;
  for (auto& key : *all) {
    if (key.is_string()) keys.push_back(key.get<std::string>());
  }
  return keys;
}

}  // namespace korimo::test
