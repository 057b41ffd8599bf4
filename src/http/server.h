// The HTTP/1.1 server under http::App: one thread reads every connection
// (epoll), a growing pool of workers answers.
//
// A connection costs a worker only while one of its requests is being
// answered: idle keep-alive connections and requests still arriving, however
// slowly, wait in the reading thread, each within its deadline. So slow or
// idle clients cannot take the workers from ordinary requests, and a
// long-lived stream holds one worker for as long as it lasts.
//
// Requests on one connection are answered in order, pipelined ones too. Each
// answer goes out in one send (head and body together); a streamed answer in
// one send per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "http/response.h"
#include "http/task_queue.h"
#include "http/wire.h"

namespace nalto::http {

struct ServerOptions {
  RequestLimits limits;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_timeout{10'000};
  // An open connection between requests.
  std::chrono::milliseconds idle_timeout{5'000};
  // Reading a body or writing an answer without any progress.
  std::chrono::milliseconds io_timeout{10'000};
  // From the end of a request's head to the end of its body, however
  // steadily the body trickles in.
  std::chrono::milliseconds body_timeout{30'000};
  TaskQueueOptions workers;
};

class Server {
 public:
  // Answers a request; runs on a worker. Must not throw.
  using Handler = std::function<Response(RawRequest&)>;
  // Called once an answer has been written (or the connection failed).
  using Logger = std::function<void(const RawRequest&, int status)>;

  Server(ServerOptions options, Handler handler, Logger logger, std::shared_ptr<WorkerStats> stats);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `host` (an IPv4 or IPv6 literal) and `port` (0: one
  // the system chooses); returns the port. Throws RuntimeError when the
  // address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves until stop(): returns once every connection is closed and every
  // worker has ended. REQUIRES: bind() succeeded.
  void serve();
  bool running() const { return running_.load(); }
  // Ends serve(): stops accepting, closes idle connections; answers being
  // written finish, open streams see their client gone. Any thread.
  void stop();

 private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  void loop();
  void accept_all();
  void on_readable(int fd);
  // Reads what the buffer holds: hands a complete (or refused) request to a
  // worker, or waits for more. Loop thread only.
  void advance(const ConnectionPtr& conn);
  void hand_off(const ConnectionPtr& conn);
  // Moves the connection's deadline on for what its reader has now: the
  // head due head_timeout after its first byte, the body body_timeout after
  // the head and never io_timeout without a byte.
  void track_progress(Connection& conn, std::chrono::steady_clock::time_point now) const;
  void adopt(const ConnectionPtr& conn);
  void close_connection(int fd);
  void sweep();
  // Worker side: answers the requests of `conn` until it must wait for more
  // bytes (then gives it back to the loop) or closes.
  void serve_connection(ConnectionPtr conn);
  bool write_answer(Connection& conn, const RawRequest& req, Response& res, bool& keep_alive);
  void refuse(Connection& conn);

  const ServerOptions options_;
  const Handler handler_;
  const Logger logger_;
  const std::shared_ptr<WorkerStats> stats_;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool accept_paused_ = false;  // loop thread only
  std::atomic<uint64_t> answered_{0};  // answers written so far
  uint64_t trimmed_at_ = 0;            // answered_ at the last trim; loop thread only
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::unique_ptr<GrowingTaskQueue> workers_;
  // Connections waiting for bytes, by socket; loop thread only.
  std::unordered_map<int, ConnectionPtr> reading_;
  std::vector<char> scratch_;  // loop thread only

  Mutex returned_mu_;
  std::vector<ConnectionPtr> returned_ GUARDED_BY(returned_mu_);  // from workers, for the loop
};

}  // namespace nalto::http
