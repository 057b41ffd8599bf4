// The permission relay between the relay server (which the claude CLI starts
// and which posts each tool request to /api/permissions/prompt) and the user
// (who watches /api/permissions/stream and answers on
// /api/permissions/respond).
//
//   relay server --POST prompt--> service --frame--> every open stream
//   user --POST respond {prompt_id, decision}--> service --200 {prompt_id,
//   decision}--> relay server
//
// Several prompts may wait at once, each matched by its prompt id. A prompt
// waits until it is answered, or until the connection of the request that
// posted it closes (the relay server gave up or ended): it is then dropped
// from the pending table, since no answer could reach anyone any more.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"
#include "http/app.h"
#include "http/channel.h"
#include "http/stream.h"

namespace nalto::op {

// The decisions the respond endpoint accepts.
inline const std::vector<std::string> kPermissionDecisions = {"allow-once", "allow-session", "deny"};

// The body of POST /api/permissions/prompt.
struct PermissionPromptBody {
  std::string tool;
  Json tool_input;                    // an object, or null
  std::optional<std::string> reason;  // the relay server always sends null
  bool operator==(const PermissionPromptBody&) const = default;
};

// The body of POST /api/permissions/respond.
struct PermissionRespondBody {
  std::string prompt_id;
  std::string decision;  // one of kPermissionDecisions
  bool operator==(const PermissionRespondBody&) const = default;
};

// The pending prompts and the open permission streams of one service.
// Thread-safe; its own mutex guards both tables (they never need the
// service's state mutex).
class PermissionRelay {
 public:
  using Listener = std::shared_ptr<http::Channel<std::string>>;

  // Registers a permission stream: from now on every posted prompt's frame
  // is put into the returned channel. The stream is unregistered when the
  // returned handle is destroyed.
  struct Subscription {
    std::shared_ptr<PermissionRelay> relay;
    Listener channel;
    ~Subscription();
  };
  static std::shared_ptr<Subscription> subscribe(const std::shared_ptr<PermissionRelay>& relay);

  // What ask() ends with: the prompt's id, and its decision (nothing when
  // the caller went away first; the prompt is then dropped).
  struct Answer {
    std::string prompt_id;
    std::optional<std::string> decision;
  };

  // Stores a new pending prompt, puts its payload
  // {prompt_id, tool, tool_input, reason} without waiting into every open
  // stream, in the order the streams opened, and waits for its decision,
  // asking `still_waiting` every `poll_interval` whether its caller is still
  // there. A decision given the moment the payload is out is not missed.
  Answer ask(const PermissionPromptBody& prompt, const std::function<bool()>& still_waiting,
             std::chrono::milliseconds poll_interval = http::kStreamPollIntervalMs);

  // Removes the prompt and hands it the decision. False when no such prompt
  // is pending (unknown, already answered or dropped).
  bool respond(const std::string& prompt_id, const std::string& decision);

  // Answers "deny" to every pending prompt whose payload `which` accepts
  // (a run that is being stopped); returns how many.
  size_t deny_where(const std::function<bool(const Json& payload)>& which);

  // Called with each new prompt's payload before it goes out to the
  // streams, on the thread that asks (the service syncs its run journals
  // there). Set once, before prompts arrive.
  void on_prompt(std::function<void(const Json& payload)> hook) { on_prompt_ = std::move(hook); }

  // The prompts still waiting for a decision, oldest first, each as the
  // payload {prompt_id, tool, tool_input, reason} its streams were sent.
  Json pending() const;

  size_t pending_count() const;
  size_t stream_count() const;

 private:
  // `order` and `payload` are fixed before the slot enters the table and
  // never change afterwards, so they are read without the mutex.
  struct Slot {
    uint64_t order = 0;                   // posting order within this relay
    Json payload;                         // as sent on the streams
    std::optional<std::string> decision;  // guarded by PermissionRelay::mu_
  };
  void unsubscribe(const Listener& channel);

  std::function<void(const Json& payload)> on_prompt_;
  mutable Mutex mu_;
  std::condition_variable decided_;
  std::map<std::string, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
  std::list<Listener> streams_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;
};

// GET /api/permissions/stream, POST /api/permissions/prompt and
// POST /api/permissions/respond and GET /api/permissions/pending on `app`.
void register_permission_routes(http::App& app, std::shared_ptr<PermissionRelay> relay);

}  // namespace nalto::op
