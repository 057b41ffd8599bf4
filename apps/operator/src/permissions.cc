#include "operator/src/permissions.h"

#include <algorithm>

#include "core/fs_util.h"
#include "core/validation.h"
#include "core/vault.h"
#include "operator/src/run_stream.h"

namespace nalto::op {

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

// Field rules of the two bodies (RecordValidationError on a fault).
PermissionPromptBody read_permission_prompt_body(const Json& body) {
  FieldReader r(body);
  PermissionPromptBody out;
  out.tool = r.str("tool");
  if (auto input = r.value_opt("tool_input"); input && !input->is_null()) {
    if (input->is_object()) {
      out.tool_input = *input;
    } else {
      r.fail("tool_input", "dict_type", "Input should be a valid dictionary", *input);
    }
  }
  out.reason = r.str_opt("reason");
  out.project = r.str_opt("project");
  out.stage_id = r.str_opt("stage_id");
  r.finish();
  return out;
}

PermissionRespondBody read_permission_respond_body(const Json& body) {
  FieldReader r(body);
  PermissionRespondBody out;
  out.prompt_id = r.str("prompt_id");
  out.decision = r.str("decision");
  r.one_of("decision", out.decision, kPermissionDecisions);
  out.command_prefix = r.str_opt("command_prefix");
  r.finish();
  return out;
}

// A new prompt id: a random (version 4) UUID as 32 lower-case hex digits
// without hyphens.
std::string new_prompt_id() {
  std::string id = random_hex(32);
  // Version 4 (random) and the RFC 4122 variant, as a random UUID carries.
  id[12] = '4';
  static constexpr char kVariant[] = "89ab";
  id[16] = kVariant[std::stoi(std::string(1, id[16]), nullptr, 16) & 3];
  return id;
}

}  // namespace

// ---- PermissionRelay ----

PermissionRelay::Subscription::~Subscription() { relay->unsubscribe(channel); }

std::shared_ptr<PermissionRelay::Subscription> PermissionRelay::subscribe(
    const std::shared_ptr<PermissionRelay>& relay) {
  auto sub = std::make_shared<Subscription>();
  sub->relay = relay;
  sub->channel = std::make_shared<http::Channel<std::string>>();
  MutexLock lock(relay->mu_);
  relay->streams_.push_back(sub->channel);
  return sub;
}

void PermissionRelay::unsubscribe(const Listener& channel) {
  MutexLock lock(mu_);
  streams_.remove(channel);
}

PermissionRelay::Answer PermissionRelay::ask(const PermissionPromptBody& prompt,
                                             const std::function<bool()>& still_waiting,
                                             std::chrono::milliseconds poll_interval, const Json& details) {
  Answer answer;
  answer.prompt_id = new_prompt_id();
  Json payload = prompt_payload(prompt, answer.prompt_id, details);
  const std::string frame = sse_frame(payload);
  // The slot is held here from the start: respond() takes it out of the
  // table, so a decision that comes before the wait below begins is found
  // in the slot, not looked for in the table.
  auto slot = std::make_shared<Slot>();
  slot->payload = std::move(payload);
  if (on_prompt_) on_prompt_(slot->payload);
  const auto deadline = vault_env().monotonic_now() + kPromptTimeLimit;
  {
    MutexLock lock(mu_);
    slot->order = posted_++;
    pending_.emplace(answer.prompt_id, slot);
    for (const auto& stream : streams_) stream->push(frame);
    for (;;) {
      if (lock.wait_for(decided_, poll_interval, [&] { return slot->decision.has_value(); })) break;
      lock.unlock();
      const bool waiting = still_waiting();
      lock.lock();
      if (slot->decision) break;
      const bool late = vault_env().monotonic_now() >= deadline;
      if (!waiting || late) {
        auto again = pending_.find(answer.prompt_id);
        if (again != pending_.end() && again->second == slot) pending_.erase(again);
        if (waiting) {
          slot->decision = "deny";
          answer.timed_out = true;
        }
        break;
      }
    }
    answer.decision = slot->decision;
  }
  if (on_settled_) on_settled_(slot->payload);
  return answer;
}

bool PermissionRelay::respond(const std::string& prompt_id, const std::string& decision,
                              const std::function<void(const Json& payload)>& before_release) {
  {
    MutexLock lock(mu_);
    auto it = pending_.find(prompt_id);
    if (it == pending_.end()) return false;
    std::shared_ptr<Slot> slot = std::move(it->second);
    pending_.erase(it);
    if (slot->decision) return true;
    if (before_release) before_release(slot->payload);
    slot->decision = decision;
  }
  decided_.notify_all();
  return true;
}

size_t PermissionRelay::deny_where(const std::function<bool(const Json& payload)>& which) {
  size_t denied = 0;
  {
    MutexLock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!which(it->second->payload)) {
        ++it;
        continue;
      }
      if (!it->second->decision) it->second->decision = "deny";
      it = pending_.erase(it);
      ++denied;
    }
  }
  decided_.notify_all();
  return denied;
}

std::optional<Json> PermissionRelay::payload(const std::string& prompt_id) const {
  MutexLock lock(mu_);
  auto it = pending_.find(prompt_id);
  if (it == pending_.end()) return std::nullopt;
  return it->second->payload;
}

Json PermissionRelay::pending() const {
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    MutexLock lock(mu_);
    waiting.reserve(pending_.size());
    for (const auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  // The table is keyed by the random id; the posting order is the slot's.
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  Json out = Json::array();
  for (const auto& slot : waiting) out.push_back(slot->payload);
  return out;
}

size_t PermissionRelay::pending_count() const {
  MutexLock lock(mu_);
  return pending_.size();
}

size_t PermissionRelay::stream_count() const {
  MutexLock lock(mu_);
  return streams_.size();
}

std::string wire_decision(const std::string& decision) {
  return decision == "allow-project" ? "allow-session" : decision;
}

Json prompt_payload(const PermissionPromptBody& prompt, const std::string& prompt_id, const Json& details) {
  Json payload = Json::object();
  payload["prompt_id"] = prompt_id;
  payload["tool"] = prompt.tool;
  payload["tool_input"] = prompt.tool_input;
  payload["reason"] = json_or_null(prompt.reason);
  payload["project"] = json_or_null(prompt.project);
  payload["stage_id"] = json_or_null(prompt.stage_id);
  if (details.is_object()) {
    for (const auto& [key, value] : details.items()) {
      if (!payload.contains(key)) payload[key] = value;
    }
  }
  return payload;
}

Json permission_event(const Json& payload, const std::string& decision) {
  Json event = Json::object();
  event["type"] = kPermissionEventType;
  event["tool"] = payload.value("tool", "");
  event["tool_input"] = payload.value("tool_input", Json());
  event["decision"] = decision;
  event["prompt_id"] = payload.value("prompt_id", "");
  return event;
}

// ---- endpoints ----

void register_permission_routes(http::App& app, std::shared_ptr<PermissionRelay> relay, PermissionHooks hooks) {
  app.get("/api/permissions/stream", [relay](Request&) {
    // Registered while the request is handled, before any byte is sent, so
    // a client that has seen the response start misses no prompt. The
    // subscription lives as long as the producer: it ends with the stream,
    // and also when the response is dropped before streaming began.
    auto sub = PermissionRelay::subscribe(relay);
    return Response::stream(kSseMediaType, [sub](http::StreamSink& sink) { http::pump(sink, *sub->channel); });
  });

  app.post(
      "/api/permissions/prompt",
      [relay, describe = hooks.describe, auto_allow = hooks.auto_allow, answered = hooks.answered](Request& req) {
        PermissionPromptBody prompt = http::read_body(req, read_permission_prompt_body);
        Json details = Json::object();
        if (describe && prompt.project) details = describe(*prompt.project, prompt.stage_id);
        // A call that an allow of this run or a project rule covers is
        // answered at once; the answer and its rule go into the transcript.
        if (std::optional<Json> rule = auto_allow ? auto_allow(prompt) : std::nullopt) {
          const Json payload = prompt_payload(prompt, new_prompt_id(), details);
          const std::string decision = rule->value("scope", "") == "project" ? "allow-project" : "allow-session";
          Json event = permission_event(payload, decision);
          event["rule"] = std::move(*rule);
          event["automatic"] = true;
          if (answered) answered(payload, event);
          return Response::json({{"prompt_id", payload["prompt_id"]}, {"decision", wire_decision(decision)}});
        }
        // The answer is a stream so that the wait can watch the caller's
        // connection: the status line goes out at once (the endpoint never
        // fails once the body is valid), the JSON body when the user decides.
        // A caller that goes away drops its prompt.
        return Response::stream("application/json", [relay, answered, prompt = std::move(prompt),
                                                     details = std::move(details)](http::StreamSink& sink) {
          const PermissionRelay::Answer asked = relay->ask(
              prompt, [&sink] { return sink.connected(); }, http::kStreamPollIntervalMs, details);
          if (!asked.decision) return;
          // Nobody answered in time: the deny is the service's, and the
          // run's transcript and the activity say so.
          if (asked.timed_out && answered) {
            const Json payload = prompt_payload(prompt, asked.prompt_id, details);
            Json event = permission_event(payload, *asked.decision);
            event["unanswered"] = "time_limit";
            answered(payload, event);
          }
          Json answer = Json::object();
          answer["prompt_id"] = asked.prompt_id;
          answer["decision"] = wire_decision(*asked.decision);
          sink.write(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
        });
      },
      Body::kJson);

  // A front-end that opens its stream after prompts were posted (a reload, a
  // second window) finds them here: the stream replays nothing.
  app.get("/api/permissions/pending", [relay](Request&) { return Response::json(relay->pending()); });

  app.post(
      "/api/permissions/respond",
      [relay, answered = hooks.answered, remember = hooks.remember](Request& req) {
        PermissionRespondBody body = http::read_body(req, read_permission_respond_body);
        std::optional<PermissionHooks::Remembered> kept;
        if (remember && body.decision != "allow-once" && body.decision != "deny") {
          const std::optional<Json> payload = relay->payload(body.prompt_id);
          if (!payload) throw HttpError(404, "Unknown prompt_id");
          kept = remember(*payload, body);
        }
        auto record = [&](const Json& payload) {
          if (!answered) return;
          Json event = permission_event(payload, body.decision);
          if (kept) event["rule"] = kept->rule;
          answered(payload, event);
        };
        if (!relay->respond(body.prompt_id, body.decision, record)) {
          // The prompt went (timed out, answered elsewhere) while the rule
          // was being kept: the answer is refused, so its rule goes too.
          if (kept && kept->undo) kept->undo();
          throw HttpError(404, "Unknown prompt_id");
        }
        return Response::empty(204);
      },
      Body::kJson);
}

}  // namespace nalto::op
