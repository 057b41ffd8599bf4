#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/log.h"
#include "core/vault.h"
#include "http/guards.h"

namespace nalto::http {

namespace {

using Clock = std::chrono::steady_clock;

const log::Logger kLog("server");

constexpr int kMaxEvents = 64;
constexpr size_t kReadChunkBytes = 64 * 1024;
// One connection's turn in the loop: it reads at most this much before the
// others get theirs.
constexpr size_t kReadTurnBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kSweepInterval{250};
// After refusing a request the server reads (and drops) what the client is
// still sending for a moment before closing: closing with unread bytes
// resets the connection, and the client may then never see the refusal.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

// Every idle keep-alive connection and every open file takes a descriptor;
// the usual soft limit (1024) is far below what the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The time the connections' limits (head, body, idle, I/O) are measured
// in: the vault environment's monotonic clock, which a test can move on
// instead of waiting. The loop's own pacing (the sweep interval, the
// linger after a refusal) stays on the system clock.
Clock::time_point limits_now() { return vault_env().monotonic_now(); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sends every byte of `iov` on a non-blocking socket, waiting at most
// `timeout` for the socket to take more each time it is full.
bool send_all(int fd, iovec* iov, int count, std::chrono::milliseconds timeout) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    auto left = static_cast<size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool send_all(int fd, std::string_view a, std::string_view b, std::chrono::milliseconds timeout) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return send_all(fd, iov, b.empty() ? 1 : 2, timeout);
}

// Whether the peer has closed or reset the connection; never blocks and
// consumes nothing.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
}

// The StreamSink of a chunked answer, on the worker serving the connection.
class ChunkedSink final : public StreamSink {
 public:
  ChunkedSink(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds timeout)
      : fd_(fd), stopping_(stopping), timeout_(timeout) {}

  bool write(std::string_view data) override {
    if (!connected()) return false;
    // An empty chunk would end the answer.
    if (data.empty()) return true;
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    iovec iov[3] = {{size_line, static_cast<size_t>(n)},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    if (!send_all(fd_, iov, 3, timeout_)) gone_ = true;
    return !gone_;
  }

  bool connected() override {
    if (!gone_ && (stopping_.load() || peer_gone(fd_))) gone_ = true;
    return !gone_;
  }

  bool gone() const { return gone_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds timeout_;
  bool gone_ = false;
};

}  // namespace

struct Server::Connection {
  explicit Connection(int fd, RequestLimits limits) : fd(fd), reader(limits) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::string remote_addr;
  int remote_port = 0;
  std::string in;  // received, not yet read as a request
  RequestReader reader;
  RequestReader::State state = RequestReader::State::kNeedMore;
  bool started = false;        // a request has begun arriving
  bool in_body = false;        // its head has been read
  bool continue_sent = false;  // "100 Continue" sent for the current request
  Clock::time_point deadline;
  Clock::time_point body_deadline;  // while in_body
};

Server::Server(ServerOptions options, Handler handler, Logger logger, std::shared_ptr<WorkerStats> stats)
    : options_(options), handler_(std::move(handler)), logger_(std::move(logger)), stats_(std::move(stats)) {}

Server::~Server() {
  stop();
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

int Server::bind(const std::string& host, int port) {
  raise_descriptor_limit();
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw RuntimeError("Could not bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  bool parsed;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    parsed = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    len = sizeof *a;
  }
  if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string why = parsed ? std::strerror(errno) : "not an address";
    ::close(fd);
    throw RuntimeError("Could not bind " + host + ":" + std::to_string(port) + ": " + why);
  }
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    ::close(fd);
    throw RuntimeError(std::string("Could not start the server: ") + std::strerror(errno));
  }
  listen_fd_ = fd;
  for (int watched : {listen_fd_, wake_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, watched, &ev);
  }
  return bound;
}

void Server::stop() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void Server::serve() {
  if (stopping_) return;
  workers_ = std::make_unique<GrowingTaskQueue>(options_.workers, stats_);
  scratch_.resize(kReadChunkBytes);
  running_ = true;
  loop();
  // Idle connections close now; workers finish what they are writing (a
  // stream ends as its sink reports the stop) and close theirs.
  reading_.clear();
  workers_->shutdown();
  {
    MutexLock lock(returned_mu_);
    returned_.clear();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  running_ = false;
}

void Server::loop() {
  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + kSweepInterval;
  while (!stopping_) {
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, remaining_ms(next_sweep));
    if (n < 0 && errno != EINTR) {
      kLog.error("The server's event loop failed: %s", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n && !stopping_; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        accept_all();
      } else if (fd == wake_fd_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        std::vector<ConnectionPtr> back;
        {
          MutexLock lock(returned_mu_);
          back.swap(returned_);
        }
        for (auto& conn : back) adopt(conn);
      } else {
        on_readable(fd);
      }
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + kSweepInterval;
    }
  }
}

void Server::accept_all() {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop listening for a moment instead of
        // spinning on a socket that stays readable.
        kLog.warning("Not accepting connections for a moment: %s", std::strerror(errno));
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accept_paused_ = true;
      }
      return;
    }
    int one = 1;
    // Small answers must not wait for the peer's delayed ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(fd, options_.limits);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      conn->remote_port = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      conn->remote_port = ntohs(a->sin_port);
    }
    conn->remote_addr = text;
    conn->deadline = limits_now() + options_.head_timeout;
    adopt(conn);
  }
}

void Server::adopt(const ConnectionPtr& conn) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn->fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;  // closes with conn
  reading_[conn->fd] = conn;
}

void Server::close_connection(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  reading_.erase(fd);
}

void Server::on_readable(int fd) {
  auto it = reading_.find(fd);
  if (it == reading_.end()) return;
  ConnectionPtr conn = it->second;
  bool eof = false;
  size_t got = 0;
  while (got < kReadTurnBytes) {
    ssize_t n = recv(fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) {
      conn->in.append(scratch_.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < scratch_.size()) break;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof = true;
    break;
  }
  if (got > 0) advance(conn);
  // A client that sent a whole request and then closed its sending side
  // still gets its answer: the connection is then with a worker.
  if (eof && reading_.count(fd)) close_connection(fd);
}

void Server::advance(const ConnectionPtr& conn) {
  conn->state = conn->reader.read(conn->in);
  if (conn->state != RequestReader::State::kNeedMore) {
    hand_off(conn);
    return;
  }
  track_progress(*conn, limits_now());
  if (conn->reader.awaits_continue() && !conn->continue_sent) {
    conn->continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] ssize_t n = send(conn->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void Server::track_progress(Connection& conn, Clock::time_point now) const {
  if (!conn.started && conn.reader.started()) {
    conn.started = true;
    conn.deadline = now + options_.head_timeout;
  }
  if (conn.started && conn.reader.in_body()) {
    if (!conn.in_body) {
      conn.in_body = true;
      conn.body_deadline = now + options_.body_timeout;
    }
    conn.deadline = std::min(now + options_.io_timeout, conn.body_deadline);
  }
}

void Server::hand_off(const ConnectionPtr& conn) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  reading_.erase(conn->fd);
  workers_->enqueue([this, conn] { serve_connection(conn); });
}

void Server::sweep() {
  auto now = limits_now();
  std::vector<int> expired;
  for (const auto& [fd, conn] : reading_) {
    if (conn->deadline <= now) expired.push_back(fd);
  }
  for (int fd : expired) close_connection(fd);
  // The allocator returns only the free memory at the top of its heaps on
  // its own; what a burst of requests freed in between stays resident. Once
  // every answer of a burst is written, hand it back. (Not after each
  // answer: trimming walks the heaps, and a busy client would pay for it on
  // every request.)
  uint64_t answered = answered_.load();
  if (answered != trimmed_at_ && stats_->busy.load() == 0) {
    trimmed_at_ = answered;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
  if (accept_paused_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) accept_paused_ = false;
  }
}

void Server::serve_connection(ConnectionPtr conn) {
  for (;;) {
    if (conn->state == RequestReader::State::kFailed) {
      refuse(*conn);
      return;
    }
    RawRequest req = conn->reader.take();
    req.remote_addr = conn->remote_addr;
    req.remote_port = conn->remote_port;
    conn->started = false;
    conn->in_body = false;
    conn->continue_sent = false;
    Response res;
    try {
      res = handler_(req);
    } catch (...) {
      res = Response::text("Internal Server Error", 500);
    }
    bool keep_alive = req.keep_alive() && !stopping_;
    bool written = write_answer(*conn, req, res, keep_alive);
    if (logger_) logger_(req, res.status);
    answered_.fetch_add(1);
    if (!written || !keep_alive) return;

    // The next request may already be here (pipelined).
    conn->state = conn->reader.read(conn->in);
    if (conn->state != RequestReader::State::kNeedMore) continue;
    auto now = limits_now();
    conn->deadline = now + options_.idle_timeout;
    track_progress(*conn, now);
    // Handed back, the connection's next request may reach the queue before
    // this worker is back in it (letting go of a large answer takes a
    // while): it is free for that request, no new thread is needed.
    workers_->finishing();
    {
      MutexLock lock(returned_mu_);
      if (stopping_) return;
      returned_.push_back(std::move(conn));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    return;
  }
}

bool Server::write_answer(Connection& conn, const RawRequest& req, Response& res, bool& keep_alive) {
  const bool head_only = req.method == "HEAD";
  std::string head = status_line(res.status);
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  if (!res.content_type.empty()) head += "Content-Type: " + res.content_type + "\r\n";
  if (res.producer) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (res.status >= 200 && res.status != 204 && res.status != 304) {
    head += "Content-Length: " + std::to_string(res.body_text().size()) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  if (!res.producer || head_only) {
    return send_all(conn.fd, head, head_only ? std::string_view() : res.body_text(), options_.io_timeout);
  }
  if (!send_all(conn.fd, head, {}, options_.io_timeout)) return false;
  ChunkedSink sink(conn.fd, stopping_, options_.io_timeout);
  try {
    res.producer(sink);
  } catch (const std::exception& e) {
    kLog.error("Exception in a response stream: %s", e.what());
    return false;
  } catch (...) {
    kLog.error("Exception in a response stream: unknown exception");
    return false;
  }
  if (sink.gone()) return false;
  if (stopping_) keep_alive = false;
  return send_all(conn.fd, "0\r\n\r\n", {}, options_.io_timeout);
}

void Server::refuse(Connection& conn) {
  int status = conn.reader.error_status();
  std::string body = Json({{"detail", conn.reader.error_detail()}}).dump();
  RawRequest req = conn.reader.take();  // what was read of it, for the log
  req.remote_addr = conn.remote_addr;
  req.remote_port = conn.remote_port;
  std::string head = status_line(status) + "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : kAnswerHeaders) head += std::string(name) + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  send_all(conn.fd, head, body, options_.io_timeout);
  if (logger_) logger_(req, status);
  shutdown(conn.fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  size_t drained = 0;
  char buf[16 * 1024];
  while (drained < kLingerBytes) {
    pollfd p{conn.fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(until)) <= 0) break;
    ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace nalto::http
