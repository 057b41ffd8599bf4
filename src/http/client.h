// A small blocking HTTP/1.1 client for talking to the local services: one
// request per connection, plain http only.
//
//   http::ClientCall call;
//   auto res = call.post("http://127.0.0.1:8765", "/api/permissions/prompt", body, "application/json", 30s);
//   if (res.status == 200) ...
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/mutex.h"

namespace nalto::http {

struct ClientResponse {
  int status = 0;
  std::string body;
};

class ClientCall {
 public:
  // Sends one POST to `origin` ("http://host[:port]") and returns the answer.
  // Each step (connecting, sending, every wait for more of the answer) may
  // take up to `timeout`. Throws RuntimeError naming what failed: an address
  // that is not usable, no connection, a time-out, an abort, an answer that
  // is not HTTP.
  ClientResponse post(const std::string& origin, const std::string& path, std::string_view body,
                      std::string_view content_type, std::chrono::milliseconds timeout);

  // Makes the call under way (and any later one) fail at once. Any thread.
  void abort();

 private:
  bool aborted_now();

  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  bool aborted_ GUARDED_BY(mutex_) = false;
};

}  // namespace nalto::http
