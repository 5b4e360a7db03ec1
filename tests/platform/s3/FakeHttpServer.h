// A scripted plain-HTTP server on 127.0.0.1 for client tests: each request
// gets the next scripted reply (the last one repeats). Records each request
// and counts accepted connections, so keep-alive reuse can be seen.
//
// Lock: `lock_` guards replies_, requests_ and connections_.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korimo::test {

// Tests fill this by position, so the order of the fields matters and a new one belongs at the
// end: {200, "late", {}, 0, false, 4000} leaves stallMs at 0 and sets holdMs to 4000.
struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  int stallMs = 0;                   // send the headers, then stall before the body
  bool dropConnection = false;       // close without answering
  int holdMs = 0;                    // wait before answering at all (the request was all read)
  // Any negative value means the body's size. With 7 announced for the 12 bytes of "payloadEXTRA",
  // the client takes "payload" and 5 bytes stay on the connection.
  long announcedLength = -1;         // the Content-Length sent, when not the body's own
  bool closeAfterBody = false;       // close the connection once the body is sent
  std::string trailer = {};          // raw bytes sent after the reply (a second reply)
  int trailerAfterMs = 0;            // ... this long after it
};

struct FakeRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::string> headers;
  std::string body;
  // Only the stored name is lowered, so the argument must already be lower case. The first match
  // wins, and an absent header gives an empty string.
  std::string header(const std::string& lowerName) const {
    for (const auto& h : headers) {
      auto colon = h.find(':');
      std::string n = h.substr(0, colon);
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n == lowerName) return h.substr(h.find_first_not_of(' ', colon + 1));
    }
    return {};
  }
};

class FakeHttpServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back for endpoint(). The
  // thread starts last, when the socket listens and the members it uses are set.
  explicit FakeHttpServer(std::vector<FakeReply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the close because run() still polls the listener, and it returns only
  // after joining its workers.
  ~FakeHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void run() {
    std::vector<std::thread> workers;
    while (!stop_) {
      // The short wait brings the loop back to stop_; blocking in accept with no client would
      // leave the destructor stuck in its join.
      if (!readable(listener_, 50)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++connections_;
      }
      // A thread per connection lets a client open a new one and be answered while an earlier
      // reply is held or stalled.
      workers.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& w : workers) w.join();
  }

  void serve(int fd) {
    // Lives as long as the connection: a read may bring bytes beyond the current request, and they
    // begin the next one.
    std::string buffer;
    while (!stop_) {
      auto end = buffer.find("\r\n\r\n");
      while (end == std::string::npos) {
        if (stop_) { ::close(fd); return; }
        if (!readable(fd, 50)) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) { ::close(fd); return; }
        buffer.append(chunk, static_cast<std::size_t>(n));
        end = buffer.find("\r\n\r\n");
      }
      FakeRequest request;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      request.method = line.substr(0, line.find(' '));
      // The target lies between the first and last space: in "PUT /b/k?acl HTTP/1.1" these are at
      // 3 and 12, so 8 characters from position 4.
      request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        // Here pos is the line break before a header. The last header has none after it, since
        // head stops short of the blank line, so it takes the rest.
        request.headers.push_back(head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
        pos = next;
      }
      std::size_t length = 0;
      // Without a Content-Length the request counts as having no body.
      if (auto cl = request.header("content-length"); !cl.empty()) length = std::stoul(cl);
      while (buffer.size() < length && !stop_) {
        if (!readable(fd, 50)) continue;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) { ::close(fd); return; }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      FakeReply reply;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // The number of requests recorded so far, over all connections, picks the reply, so it is
        // read before the push. Two replies serve three requests as 0, 1, 1. One lock covers both
        // steps, or two connections could take the same reply. The script needs at least one
        // entry.
        reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
        requests_.push_back(request);
      }
      // The request is already recorded, so requests() shows it while its answer is held back.
      // Sleeping in short slices lets stop_ end the wait.
      if (reply.holdMs > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.holdMs);
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (reply.dropConnection) { ::close(fd); return; }
      const std::size_t announced =
          reply.announcedLength >= 0 ? static_cast<std::size_t>(reply.announcedLength) : reply.body.size();
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " + std::to_string(announced) + "\r\n";
      for (const auto& h : reply.headers) out += h + "\r\n";
      out += "\r\n";
      // The headers go out separately from the body so that a stall can fall between them.
      send(fd, out);
      if (reply.stallMs > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.stallMs);
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!send(fd, reply.body) || reply.closeAfterBody) { ::close(fd); return; }
      if (!reply.trailer.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.trailerAfterMs));
        if (!send(fd, reply.trailer)) { ::close(fd); return; }
      }
    }
    ::close(fd);
  }

  static bool send(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a client that hung up into a failed send; a SIGPIPE would end the test
      // process. A send may take only part of the data, hence the loop.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the accept loop and the workers read it without the lock.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  // protects the following
  std::vector<FakeReply> replies_;
  std::vector<FakeRequest> requests_;
  int connections_ = 0;
};

}  // namespace korimo::test
