/*
 * Tests ConnectionProbe against real loopback TCP connections. TcpPair opens a listener, a client
 * and the accepted socket, and records both port numbers. A probe is built from addresses and
 * ports rather than a descriptor, then asked whether it found the socket and whether the peer has
 * left.
 */
#include "http/connection_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace nalto::http {
namespace {

// A connected pair of sockets over loopback TCP: `server` is the accepted end.
struct TcpPair {
  int listener = -1, client = -1, server = -1;
  int server_port = 0, client_port = 0;

  TcpPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    server_port = ntohs(addr.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The connect above completes against the listen backlog, so one thread can connect first and
    // accept afterwards.
    server = ::accept(listener, nullptr, nullptr);
    len = sizeof addr;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&addr), &len);
    client_port = ntohs(addr.sin_port);
  }
  ~TcpPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(ConnectionProbe, FindsTheServerSideSocketAndSeesTheClientLeave) {
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  ConnectionProbe probe("127.0.0.1", pair.server_port, "127.0.0.1", pair.client_port);
  ASSERT_TRUE(probe.found());
  EXPECT_FALSE(probe.peer_gone());
  // Data from the client is not a departure, and peeking leaves it unread.
  ASSERT_EQ(::send(pair.client, "x", 1, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(probe.peer_gone());
  char c = 0;
  EXPECT_EQ(::recv(pair.server, &c, 1, 0), 1);
  ::close(pair.client);
  // Keeps the destructor from closing the same number twice, by when it could belong to another
  // descriptor.
  pair.client = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(probe.peer_gone());
}

TEST(ConnectionProbe, UnknownAddressesFindNothingAndNeverReportDeparture) {
  TcpPair pair;
  // Both ends live in this process, so the plain swap would name the client's own socket; the + 1
  // breaks that match.
  ConnectionProbe swapped("127.0.0.1", pair.client_port, "127.0.0.1", pair.server_port + 1);
  EXPECT_FALSE(swapped.found());
  EXPECT_FALSE(swapped.peer_gone());
  EXPECT_FALSE(ConnectionProbe("127.0.0.1", -1, "127.0.0.1", -1).found());
}

}  // namespace
}  // namespace nalto::http
