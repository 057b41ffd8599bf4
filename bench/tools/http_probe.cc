// Measurements of a running service that wrk does not give: the latency of
// sequential requests on one kept-alive connection, the time from exec to
// the first 200, and the time from exec to the permission relay's answer to
// `initialize`. Built and run by scripts/bench-http.sh.
//
//   http_probe seq PORT PATH COUNT      median and 90th percentile of COUNT
//                                       GETs on one connection, in ms
//   http_probe start PORT PATH CMD ARGS...
//                                       runs CMD in the background, polls
//                                       GET PATH until 200; prints
//                                       "<pid> <ms>" and leaves CMD running
//   http_probe mcp CMD ARGS...          runs CMD with pipes, sends one
//                                       `initialize` line, prints the ms
//                                       until its answer line, ends CMD
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The client must not add a stall of its own.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response (Content-Length or chunked body) from `fd`; `buf`
// carries bytes read past it to the next call. Returns the status, -1 on a
// broken connection.
int read_response(int fd, std::string& buf) {
  auto fill = [&] {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return -1;
  const std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  int status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    while (buf.size() < length)
      if (!fill()) return -1;
    buf.erase(0, length);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t line_end;
      while ((line_end = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return -1;
      size_t size = std::strtoul(buf.c_str(), nullptr, 16);
      while (buf.size() < line_end + 2 + size + 2)
        if (!fill()) return -1;
      buf.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  }
  return status;
}

int run_seq(int port, const std::string& path, int count) {
  int fd = connect_loopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "http_probe: cannot connect to port %d\n", port);
    return 1;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  std::string buf;
  std::vector<double> times;
  constexpr int kWarmUp = 3;
  for (int i = 0; i < count + kWarmUp; ++i) {
    auto t0 = Clock::now();
    if (!send_all(fd, request)) break;
    int status = read_response(fd, buf);
    if (status != 200) {
      std::fprintf(stderr, "http_probe: %s answered %d\n", path.c_str(), status);
      ::close(fd);
      return 1;
    }
    if (i >= kWarmUp) times.push_back(ms_since(t0));
    // A server that closes kept-alive connections after N requests: reopen.
    if (i % 50 == 49) {
      ::close(fd);
      fd = connect_loopback(port);
      buf.clear();
    }
  }
  ::close(fd);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("%.3f %.3f\n", times[times.size() / 2], times[times.size() * 9 / 10]);
  return 0;
}

pid_t spawn(char** argv, int stdin_fd, int stdout_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(stdin_fd >= 0 ? stdin_fd : devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

int run_start(int port, const std::string& path, char** argv) {
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, -1, -1);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  while (ms_since(t0) < 10'000) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      std::string buf;
      int status = send_all(fd, request) ? read_response(fd, buf) : -1;
      ::close(fd);
      if (status == 200) {
        std::printf("%d %.2f\n", pid, ms_since(t0));
        return 0;
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    ::usleep(200);
  }
  std::fprintf(stderr, "http_probe: no 200 from %s on port %d\n", path.c_str(), port);
  ::kill(pid, SIGTERM);
  return 1;
}

int run_mcp(char** argv) {
  int to_child[2], from_child[2];
  // Close-on-exec: the child keeps only its standard input and output, so
  // closing ours is its end of input.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 1;
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"http_probe","version":"1"}}})"
      "\n";
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, to_child[0], from_child[1]);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (::write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  std::string answer;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') answer.push_back(c);
  double elapsed = ms_since(t0);
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);
  if (answer.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "http_probe: unexpected answer to initialize: %s\n", answer.c_str());
    return 1;
  }
  std::printf("%.2f\n", elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seq" && argc == 5) return run_seq(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (mode == "start" && argc >= 5) return run_start(std::atoi(argv[2]), argv[3], argv + 4);
  if (mode == "mcp" && argc >= 3) return run_mcp(argv + 2);
  std::fprintf(stderr,
               "usage: http_probe seq PORT PATH COUNT | start PORT PATH CMD [ARGS...] | mcp CMD [ARGS...]\n");
  return 2;
}
