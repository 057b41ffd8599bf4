/*
 * Finds a TCP connection among the process's own descriptors by comparing its local and peer
 * addresses, and acts on it from outside the code that serves it. The ConnectionProbe constructor
 * scans the descriptors once and keeps the first match, which peer_gone() then polls and peeks at.
 * stop_reading_connections() makes the same scan but acts on each match at once. No descriptor
 * found here is owned or closed here, so a stored number is meaningful only while the serving code
 * keeps that socket open.
 */
#include "http/connection_probe.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#endif

namespace nalto::http {

#ifndef _WIN32

namespace {

// Host and port of a socket address, formatted as cpp-httplib formats the
// request's addresses (numeric host).
bool address_of(const sockaddr_storage& addr, socklen_t len, std::string& host, int& port) {
  char buf[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) {
    return false;
  }
  host = buf;
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  } else {
    return false;
  }
  return true;
}

// The scan passes in files, pipes and closed numbers too; getsockname fails on those, which rules
// them out. A listening socket bound to the same address passes this test, and only the peer
// lookup tells it apart. Hosts compare as text, so "::1" matches but a longer spelling of it does
// not.
bool has_local_address(int fd, const std::string& local_addr, int local_port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  std::string host;
  int port = -1;
  return address_of(addr, len, host, port) && port == local_port && host == local_addr;
}

// The peer's address; false for a socket that is not connected.
bool peer_address(int fd, std::string& host, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return address_of(addr, len, host, port);
}

// Both ends are needed when client and server share a process: for a server on port 8765 and a
// client on port 50000, the client's own socket has the two ports swapped and does not match.
bool is_connection(int fd, const std::string& local_addr, int local_port, const std::string& remote_addr,
                   int remote_port) {
  if (!has_local_address(fd, local_addr, local_port)) return false;
  std::string host;
  int port = -1;
  return peer_address(fd, host, port) && port == remote_port && host == remote_addr;
}

// Open descriptors of this process: from /proc where there is one, else every
// number below the descriptor limit (capped).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      long n = std::strtol(entry->d_name, &end, 10);
      // "." and ".." contain no digits and are dropped. The directory's own descriptor is listed
      // although it is closed below; the address lookups have to tolerate such stale numbers.
      if (end != entry->d_name && *end == '\0') fds.push_back(static_cast<int>(n));
    }
    closedir(dir);
    return fds;
  }
  rlimit lim{};
  // A soft limit of 1024 yields 0 to 1023; an unlimited or larger one yields 0 to 4095.
  long max = 4096;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < max) {
    max = static_cast<long>(lim.rlim_cur);
  }
  for (int fd = 0; fd < max; ++fd) fds.push_back(fd);
  return fds;
}

}  // namespace

ConnectionProbe::ConnectionProbe(const std::string& local_addr, int local_port, const std::string& remote_addr,
                                 int remote_port) {
  if (local_port <= 0 || remote_port <= 0) return;
  for (int fd : open_descriptors()) {
    if (is_connection(fd, local_addr, local_port, remote_addr, remote_port)) {
      fd_ = fd;
      return;
    }
  }
}

bool ConnectionProbe::peer_gone() const {
  if (fd_ < 0) return false;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;  // nothing pending (or EINTR: look again next time)
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves the byte queued for the server's next read. A close that follows unread bytes
    // shows only once those have been read.
    ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;  // orderly close
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    // Bytes from the client (a pipelined request): it is still there.
  }
  return false;
}

void stop_reading_connections(const std::string& local_addr, int local_port,
                              const std::function<bool(const std::string&, int)>& spare) {
  if (local_port <= 0) return;
  for (int fd : open_descriptors()) {
    std::string host;
    int port = -1;
    // Requiring a peer keeps the listening socket out, and means `spare` is asked only about
    // connected sockets.
    if (has_local_address(fd, local_addr, local_port) && peer_address(fd, host, port) && !spare(host, port)) {
      ::shutdown(fd, SHUT_RD);
    }
  }
}

#else  // _WIN32: no probe; departures are seen when a write fails.

ConnectionProbe::ConnectionProbe(const std::string&, int, const std::string&, int) {}
bool ConnectionProbe::peer_gone() const { return false; }
void stop_reading_connections(const std::string&, int, const std::function<bool(const std::string&, int)>&) {}

#endif

}  // namespace nalto::http
