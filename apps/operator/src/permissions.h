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

#include <chrono>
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
#include "runner/permission_mcp.h"

namespace nalto::op {

// The decisions the respond endpoint accepts: "allow-once" allows the call
// at hand, "allow-session" ("Allow for this run") also every later call of
// the same run that matches it, "allow-project" ("Always allow in this
// project") keeps a rule in the project's allowed-tools.md.
inline const std::vector<std::string> kPermissionDecisions = {"allow-once", "allow-session", "allow-project", "deny"};

// How long a prompt waits for the user: a little less than the relay server
// waits for the service (kRelayTimeoutS), so that the service answers "deny"
// itself and records it, rather than finding the relay gone. Measured on the
// vault environment's monotonic clock.
inline constexpr std::chrono::seconds kPromptTimeLimit{kRelayTimeoutS - 10};

// The decision the relay server is answered with: "allow-project" goes out
// as "allow-session", since the relay knows only "allow-once",
// "allow-session" and "deny".
std::string wire_decision(const std::string& decision);

// The body of POST /api/permissions/prompt.
struct PermissionPromptBody {
  std::string tool;
  Json tool_input;                    // an object, or null
  std::optional<std::string> reason;  // the relay server always sends null
  // The run that asks, as its relay server knows it (absent from relays
  // started without them).
  std::optional<std::string> project;   // the project's slug
  std::optional<std::string> stage_id;  // the stage being run
  bool operator==(const PermissionPromptBody&) const = default;
};

// The type of the transcript event that records a permission answer:
// {"type": "permission", "tool", "tool_input", "decision", "prompt_id"},
// followed by "rule" when an allow rule was made or answered,
// "automatic": true when the service answered by a rule without asking, and
// "unanswered": "time_limit" when nobody answered in time (the decision is
// then "deny").
inline constexpr const char* kPermissionEventType = "permission";

// The body of POST /api/permissions/respond.
struct PermissionRespondBody {
  std::string prompt_id;
  std::string decision;  // one of kPermissionDecisions
  // For "allow-project" on Bash: the start of the commands the rule allows
  // (absent: the whole command at hand).
  std::optional<std::string> command_prefix;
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
    // Set when nobody answered within the time limit: the decision is then
    // "deny", given by the service itself.
    bool timed_out = false;
  };

  // Stores a new pending prompt, puts its payload
  // {prompt_id, tool, tool_input, reason, project, stage_id, <details>...}
  // (project and stage_id null when unknown; `details` is an object whose
  // keys follow) without waiting into every open stream, in the order the
  // streams opened, and waits for its decision, asking `still_waiting` every
  // `poll_interval` whether its caller is still there. A decision given the
  // moment the payload is out is not missed. Unanswered after
  // kPromptTimeLimit, it is answered "deny" (Answer::timed_out).
  Answer ask(const PermissionPromptBody& prompt, const std::function<bool()>& still_waiting,
             std::chrono::milliseconds poll_interval = http::kStreamPollIntervalMs,
             const Json& details = Json::object());

  // Removes the prompt and hands it the decision. `before_release`, when
  // given, is called with the prompt's payload after the prompt has left the
  // table and before its asker can see the decision (so that what it records
  // comes before anything the answer sets off); it runs under the relay's
  // lock and must not call back into the relay. False when no such prompt is
  // pending (unknown, already answered or dropped).
  bool respond(const std::string& prompt_id, const std::string& decision,
               const std::function<void(const Json& payload)>& before_release = nullptr);

  // Answers "deny" to every pending prompt whose payload `which` accepts
  // (a run that is being stopped); returns how many.
  size_t deny_where(const std::function<bool(const Json& payload)>& which);

  // Called with each new prompt's payload before it goes out to the
  // streams, on the thread that asks (the service syncs its run journals
  // there). Set once, before prompts arrive.
  void on_prompt(std::function<void(const Json& payload)> hook) { on_prompt_ = std::move(hook); }
  // Called with a prompt's payload once it has left the table (answered,
  // denied or dropped), on the thread that asked, before ask() returns. Set
  // once, before prompts arrive.
  void on_settled(std::function<void(const Json& payload)> hook) { on_settled_ = std::move(hook); }

  // The payload of a pending prompt; nothing when none is pending.
  std::optional<Json> payload(const std::string& prompt_id) const;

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
  std::function<void(const Json& payload)> on_settled_;
  mutable Mutex mu_;
  std::condition_variable decided_;
  std::map<std::string, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
  std::list<Listener> streams_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;
};

// What the routes ask of the rest of the service; either may be empty.
struct PermissionHooks {
  // Names for the run of a prompt, added to its payload: an object such as
  // {"client": ..., "stage_name": ...}; empty when nothing is known. Never
  // throws.
  std::function<Json(const std::string& project, const std::optional<std::string>& stage_id)> describe;
  // Called once a prompt is answered, with its payload and the event that
  // records the answer in its run's transcript (permission_event). Never
  // throws.
  std::function<void(const Json& payload, const Json& event)> answered;
  // The rule that answers the prompt allow at once, without asking
  // (RunAllows::match or a project rule, as {"scope": "run" | "project",
  // "tool", ...}); nothing when the user must be asked. Never throws.
  std::function<std::optional<Json>(const PermissionPromptBody& prompt)> auto_allow;
  // Called with a pending prompt's payload and the user's answer before the
  // prompt is released: keeps what an "allow-session" or "allow-project"
  // answer allows from now on, and returns the rule it made (added to the
  // transcript event) and how to take it back. Throws HttpError when the
  // answer cannot be kept; the prompt then stays pending. When the prompt
  // turns out to be gone by the time it is answered (timed out, answered
  // elsewhere), the answer is refused and `undo` is called, so a refused
  // answer leaves nothing allowed.
  struct Remembered {
    Json rule;
    std::function<void()> undo;  // may be empty: nothing to take back
  };
  std::function<std::optional<Remembered>(const Json& payload, const PermissionRespondBody& body)> remember;
};

// {"type": "permission", "tool", "tool_input", "decision", "prompt_id"}: the
// answer to a prompt, as its run's transcript records it.
Json permission_event(const Json& payload, const std::string& decision);

// The payload of a prompt as its streams are sent it:
// {prompt_id, tool, tool_input, reason, project, stage_id, <details>...}.
Json prompt_payload(const PermissionPromptBody& prompt, const std::string& prompt_id, const Json& details);

// GET /api/permissions/stream, POST /api/permissions/prompt and
// POST /api/permissions/respond and GET /api/permissions/pending on `app`.
void register_permission_routes(http::App& app, std::shared_ptr<PermissionRelay> relay, PermissionHooks hooks = {});

}  // namespace nalto::op
