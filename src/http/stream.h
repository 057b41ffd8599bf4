// Streaming responses (server-sent events and the like).
//
// A handler returns Response::stream(content_type, producer). The producer
// runs once, on the worker thread of that request, and may take as long as
// the stream lasts; the response ends when it returns. It writes through a
// StreamSink and must stop once the sink reports the client gone, so that a
// departed client frees its thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/channel.h"

namespace nalto::http {

// How often a waiting producer should ask whether its client is still there.
inline constexpr std::chrono::milliseconds kStreamPollIntervalMs{200};

// pump() joins queued items into one write up to about this size.
inline constexpr size_t kPumpBatchBytes = 64 * 1024;

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends `data` at once (one chunk). Returns false as soon as the client has
  // gone or the server is stopping; every later call returns false too.
  virtual bool write(std::string_view data) = 0;
  // Whether the client is still connected and the server not stopping. Looks
  // at the connection without sending anything on it.
  virtual bool connected() = 0;
};

using StreamProducer = std::function<void(StreamSink&)>;

// Writes every item of `channel` to `sink` until the channel is closed and
// drained or the client goes; checks the connection every `poll_interval`
// while no item arrives. Items already queued when one is taken are written
// together with it. Returns true when the channel ended the stream,
// false when the client went (or the server stopped).
template <class Rep = std::chrono::milliseconds::rep, class Period = std::chrono::milliseconds::period>
bool pump(StreamSink& sink, Channel<std::string>& channel,
          std::chrono::duration<Rep, Period> poll_interval = kStreamPollIntervalMs) {
  for (;;) {
    std::string item;
    switch (channel.pop_for(item, poll_interval)) {
      case PopResult::kClosed:
        return true;
      case PopResult::kTimeout:
        if (!sink.connected()) return false;
        break;
      case PopResult::kItem:
        // Whatever else is queued goes out in the same write: a stream is
        // bytes, and under a burst one write per item would cost a
        // connection check and a send each.
        while (item.size() < kPumpBatchBytes) {
          auto more = channel.try_pop();
          if (!more) break;
          item += *more;
        }
        if (!sink.write(item)) return false;
        break;
    }
  }
}

}  // namespace nalto::http
