// Tells whether the client of a connection has gone, without writing to it.
//
// cpp-httplib does not hand the connection's socket to a content provider,
// and whether its own writability test notices a closed peer depends on the
// library's version. The probe finds the server-side socket of the connection by its two addresses
// (local and remote, as the request reports them) and then peeks at it: an
// orderly close reads as end-of-file, a reset as an error.
#pragma once

#include <functional>
#include <string>

namespace nalto::http {

class ConnectionProbe {
 public:
  // Finds the socket whose local and peer addresses are the given ones. Only
  // valid while the connection is being served (the socket is open then and
  // no other connection can have the same pair of addresses).
  ConnectionProbe(const std::string& local_addr, int local_port, const std::string& remote_addr, int remote_port);

  // False when no socket was found (the probe then never reports a departure;
  // failed writes still do).
  bool found() const { return fd_ >= 0; }

  // True once the peer has closed or reset the connection. Never blocks.
  bool peer_gone() const;

 private:
  int fd_ = -1;
};

// Shuts down the reading side of every open connection whose local address
// is `local_addr`:`local_port` (the connections a server on that address is
// serving), except those for which `spare(remote_addr, remote_port)` holds.
// An idle keep-alive connection then reads end-of-file and its worker
// returns at once, instead of waiting out the keep-alive time-out. (A
// connection that is still answering must be spared: httplib refuses to
// write to a socket that reads end-of-file.)
void stop_reading_connections(const std::string& local_addr, int local_port,
                              const std::function<bool(const std::string&, int)>& spare);

}  // namespace nalto::http
