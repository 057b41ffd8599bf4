/*
 * Sends one HTTP POST over a plain TCP socket and hands back the parsed answer, with a way to
 * abort it from another thread. The post splits the origin into host and port, tries the resolved
 * addresses in turn, sends the request, reads until the peer closes, and only then parses the
 * bytes. The socket is non-blocking, so each wait goes through poll with a time-out. The mutex
 * guards the descriptor and the aborted flag, which are what post and abort share. Failures
 * surface as RuntimeError.
 */
#include "http/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/errors.h"

namespace nalto::http {

namespace {

struct Origin {
  std::string host;
  std::string port;
};

std::optional<Origin> parse_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = origin.substr(kScheme.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  Origin out;
  std::string_view port;
  if (rest.front() == '[') {  // [::1]:8765
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = port.empty() ? "80" : std::string(port);
  for (char c : out.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return out;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    // A signal restarts the wait with the full time-out, so interrupted waits can last longer than
    // `timeout`.
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & events);
  }
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Joins the chunks of a chunked body; nothing when the data stops before the zero-size chunk or a
// size line is malformed. Trailers after that last chunk are ignored.
std::optional<std::string> dechunk(std::string_view data) {
  std::string out;
  for (;;) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = strip_cr(data.substr(0, nl));
    // Drops a chunk extension: "1a;x=1" leaves "1a", which the loop below turns into 1 * 16 + 10 =
    // 26 bytes.
    line = line.substr(0, line.find(';'));
    size_t size = 0;
    // Fifteen hex digits make at most 60 bits, so `size` cannot overflow a 64-bit size_t.
    if (line.empty() || line.size() > 15) return std::nullopt;
    for (char c : line) {
      int d = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
      if (d < 0) return std::nullopt;
      size = size * 16 + static_cast<size_t>(d);
    }
    data.remove_prefix(nl + 1);
    if (size == 0) return out;
    if (data.size() < size) return std::nullopt;
    out.append(data.substr(0, size));
    data.remove_prefix(size);
    if (data.substr(0, 2) == "\r\n") data.remove_prefix(2);
    else if (data.substr(0, 1) == "\n") data.remove_prefix(1);
    else return std::nullopt;
  }
}

// Needs the complete answer, since a body shorter than announced is an error here rather than a
// reason to read more. Header lines may end in "\r\n" or a bare "\n".
ClientResponse parse_answer(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string_view::npos) {
    end = raw.find("\n\n");
    skip = 2;
  }
  if (end == std::string_view::npos || raw.substr(0, 5) != "HTTP/") throw RuntimeError("the answer is not HTTP");
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + skip);
  ClientResponse out;
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) throw RuntimeError("the answer is not HTTP");
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') throw RuntimeError("the answer is not HTTP");
    out.status = out.status * 10 + (head[i] - '0');
  }
  std::optional<size_t> length;
  bool chunked = false;
  size_t nl = head.find('\n');
  // The first pass steps over the status line. `nl` is renewed before the line is examined, so the
  // last header, which has no newline after it, is still handled before the loop ends.
  while (nl != std::string_view::npos) {
    head.remove_prefix(nl + 1);
    nl = head.find('\n');
    std::string_view line = strip_cr(head.substr(0, nl));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (iequals(name, "Content-Length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (iequals(name, "Transfer-Encoding") && iequals(value.substr(0, 7), "chunked")) chunked = true;
  }
  // Chunked framing wins over Content-Length. With a length, bytes beyond it are cut off; with
  // neither, the body is whatever came before the close.
  if (chunked) {
    auto decoded = dechunk(body);
    if (!decoded) throw RuntimeError("the answer ended early");
    out.body = std::move(*decoded);
  } else if (length) {
    if (body.size() < *length) throw RuntimeError("the answer ended early");
    out.body = body.substr(0, *length);
  } else {
    out.body = body;
  }
  return out;
}

}  // namespace

bool ClientCall::aborted_now() {
  MutexLock lock(mutex_);
  return aborted_;
}

void ClientCall::abort() {
  MutexLock lock(mutex_);
  aborted_ = true;
  // Shutdown wakes a post waiting in poll but leaves the descriptor open, because post alone
  // closes it. Holding the mutex keeps the number from being closed and reused in between.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

ClientResponse ClientCall::post(const std::string& origin, const std::string& path, std::string_view body,
                                std::string_view content_type, std::chrono::milliseconds timeout) {
  auto where = parse_origin(origin);
  if (!where) throw RuntimeError("not a usable address: " + origin);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(where->host.c_str(), where->port.c_str(), &hints, &found); rc != 0) {
    throw RuntimeError("cannot resolve " + where->host + ": " + gai_strerror(rc));
  }
  int fd = -1;
  std::string why = "no address";
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    int error = errno;
    // A non-blocking connect reports its outcome through SO_ERROR once the socket is writable. If
    // the wait fails, `error` stays EINPROGRESS, which is reported below as a time-out.
    if (error == EINPROGRESS && wait_for(fd, POLLOUT, timeout)) {
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) break;
    }
    why = error == EINPROGRESS ? "connection timed out" : std::strerror(error);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) throw RuntimeError("cannot connect to " + origin + ": " + why);
  {
    // An abort during resolving or connecting finds no descriptor and only sets the flag, so it is
    // noticed here. Checking and publishing under one lock leaves no gap for an abort to slip
    // through.
    MutexLock lock(mutex_);
    if (aborted_) {
      ::close(fd);
      throw RuntimeError("aborted");
    }
    fd_ = fd;
  }
  // Closes the socket on every way out, exceptions included, and resets `fd_` under the same lock
  // so that a later abort does not touch a closed descriptor.
  struct Release {
    ClientCall& call;
    ~Release() {
      MutexLock lock(call.mutex_);
      ::close(call.fd_);
      call.fd_ = -1;
    }
  } release{*this};

  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + origin.substr(7) + "\r\nContent-Type: " +
                        std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  request += body;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, timeout)) throw RuntimeError("sending timed out");
    } else {
      throw RuntimeError(aborted_now() ? "aborted" : "the connection closed while sending");
    }
  }
  std::string raw;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw RuntimeError(std::string("reading failed: ") + std::strerror(errno));
    // The time-out limits each silence, not the whole exchange: every arriving piece starts a new
    // wait.
    if (!wait_for(fd, POLLIN, timeout)) throw RuntimeError("reading timed out");
  }
  // After an abort, recv can return 0 just like a normal close, so the flag must be checked before
  // a truncated answer is parsed as a whole one.
  if (aborted_now()) throw RuntimeError("aborted");
  return parse_answer(raw);
}

}  // namespace nalto::http
