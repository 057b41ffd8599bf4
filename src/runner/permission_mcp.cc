/*
 * Answers permission requests as an MCP server that reads one JSON-RPC message per line and writes
 * one reply per line. The reading thread checks each message and answers the quick ones itself,
 * while a valid tools/call gets its own thread, so a user who is slow to decide does not hold up
 * other traffic. That thread gets its decision either from an in-process PermissionBridge or by
 * posting to the address in an environment variable, and sends it back as JSON text. One session
 * mutex guards both the output and the list of running calls. Cancellation travels the other way,
 * from the reading thread through RelayCancel to a pending post. When the input ends, the
 * remaining calls are cancelled and joined before serve() returns.
 */
#include "runner/permission_mcp.h"

#include <signal.h>

#include <iostream>
#include <list>
#include <thread>

#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "http/client.h"

namespace nalto {

namespace {

// The protocol versions this server speaks, oldest first. `initialize`
// echoes the client's version when it is one of these, else the latest.
const std::vector<std::string>& supported_protocol_versions();

// Also written out literally in the schema title and in the argument_faults message, so a rename
// has to touch those too.
constexpr const char* kToolName = "request_permission";
constexpr const char* kServerName = "nalto";

const log::Logger kLog("permission_mcp");

constexpr const char* kServerVersion = "1.0.0";
// Appended to whatever path prefix the base address carries.
constexpr const char* kPromptPath = "/api/permissions/prompt";

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Indent -1 keeps the message on one line, and line breaks inside strings are escaped, so the
// newline that send_locked adds is the only one. Invalid UTF-8 is replaced instead of making dump
// throw.
std::string to_line(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The refusal without a message, used when no decision was obtained; a decision that refuses
// carries a message instead.
PermissionResponse deny() { return PermissionResponse("deny"); }

// A decision "as text": a string as it is, any other JSON value as its text.
std::string decision_text(const Json& answer) {
  auto it = answer.find("decision");
  // An answer without a decision counts as a refusal. A non-string one does too: true becomes the
  // text "true", which is not one of the allowing words.
  if (it == answer.end()) return "deny";
  if (it->is_string()) return it->get<std::string>();
  return to_line(*it);
}

// The properties and the required list must agree with the checks in argument_faults, which
// enforces them by hand; nothing validates calls against this schema.
Json tool_definition() {
  Json props = Json::object();
  props["tool_use_id"] = Json{{"title", "Tool Use Id"}, {"type", "string"}};
  props["tool_name"] = Json{{"title", "Tool Name"}, {"type", "string"}};
  props["input"] = Json{{"additionalProperties", true}, {"title", "Input"}, {"type", "object"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"tool_use_id", "tool_name", "input"});
  schema["title"] = "request_permissionArguments";
  Json tool = Json::object();
  tool["name"] = kToolName;
  tool["description"] =
      "Ask the user whether the agent may use a tool that is not allowed outright. Returns a JSON object: "
      "{\"behavior\": \"allow\"} or {\"behavior\": \"deny\", \"message\": ...}.";
  tool["inputSchema"] = std::move(schema);
  return tool;
}

Json rpc_result(const Json& id, Json result) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  // The id goes back with the type it came in, since the client matches replies to requests by it.
  msg["id"] = id;
  msg["result"] = std::move(result);
  return msg;
}

// `id` is null when the request's own id could not be read or is not a valid one.
Json rpc_error(const Json& id, int code, const std::string& message) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = Json{{"code", code}, {"message", message}};
  return msg;
}

// Null, booleans, fractions, arrays and objects are refused as ids.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Checks the arguments of a request_permission call; the text of every fault,
// or nothing when they are fine.
std::optional<std::string> argument_faults(const Json& arguments) {
  std::vector<std::string> faults;
  // Checks one key and records at most one fault for it, so a single reply names them all. With
  // only tool_use_id given, as 5, the faults are "tool_use_id: Input should be a valid string",
  // "tool_name: Field required" and "input: Field required".
  auto need = [&](const char* key, bool (Json::*is_type)() const noexcept, const char* type_name) {
    auto it = arguments.find(key);
    if (it == arguments.end()) {
      faults.push_back(std::string(key) + ": Field required");
    } else if (!((*it).*is_type)()) {
      faults.push_back(std::string(key) + ": Input should be a valid " + type_name);
    }
  };
  need("tool_use_id", &Json::is_string, "string");
  need("tool_name", &Json::is_string, "string");
  need("input", &Json::is_object, "dictionary");
  if (faults.empty()) return std::nullopt;
  return "Invalid arguments for tool request_permission: " + join(faults, "; ");
}

// The state one serve() call shares with its call threads.
class Session {
 public:
  Session(std::ostream& out, PermissionBridge* bridge) : out_(out), bridge_(bridge) {}

  void handle_line(std::string_view raw) {
    std::string_view text = strip(raw);
    // Blank lines get no reply, not even a parse error.
    if (text.empty()) return;
    std::optional<Json> parsed = parse_json(text);
    if (!parsed) return send(rpc_error(nullptr, kParseError, "Parse error"));
    const Json& msg = *parsed;
    // An array of messages ends here as well: it gets one error, and its elements are not looked
    // at.
    if (!msg.is_object()) return send(rpc_error(nullptr, kInvalidRequest, "Invalid Request"));

    auto method_it = msg.find("method");
    auto id_it = msg.find("id");
    bool has_id = id_it != msg.end();
    if (method_it == msg.end()) {
      // A response to a request of ours (there are none) or nothing at all.
      if (has_id && (msg.contains("result") || msg.contains("error"))) return;
      return send(rpc_error(has_id && valid_id(*id_it) ? *id_it : Json(nullptr), kInvalidRequest, "Invalid Request"));
    }
    // An id of the wrong type is not echoed; the error carries null.
    if (has_id && !valid_id(*id_it)) return send(rpc_error(nullptr, kInvalidRequest, "Invalid Request"));
    auto version_it = msg.find("jsonrpc");
    if (!method_it->is_string() || version_it == msg.end() || *version_it != "2.0") {
      // A message without an id is a notification, which must not be answered, so a malformed one
      // is dropped silently.
      if (has_id) send(rpc_error(*id_it, kInvalidRequest, "Invalid Request"));
      return;
    }
    // A reference into `parsed`, valid only until this method returns; start_call therefore copies
    // what its thread needs.
    const std::string& method = method_it->get_ref<const std::string&>();
    Json params = msg.value("params", Json::object());
    // A tools/call sent without an id is handled as a notification and so starts nothing.
    if (!has_id) return handle_notification(method, params);
    handle_request(*id_it, method, params);
  }

  // The input has ended, so the client is going away: pending relay posts
  // are interrupted (their calls answer "deny", written in case the client
  // still reads). Returns once every call thread is done.
  void close() {
    MutexLock lock(mutex_);
    while (!std::all_of(calls_.begin(), calls_.end(), [](const Call& c) { return c.done; })) {
      for (auto& call : calls_) {
        if (!call.done) call.cancel->cancel();
      }
      // cancel() can come just before a post opens its connection; it is
      // repeated until the call has seen it.
      lock.wait_for(done_changed_, std::chrono::milliseconds(50));
    }
    // Taken out of calls_ so that the joins can run without the mutex. A thread that has set
    // `done` may still be about to release that mutex, so the session must not be destroyed before
    // the join.
    std::list<Call> finished = std::move(calls_);
    lock.unlock();
    for (auto& call : finished) call.thread.join();
  }

 private:
  // One running tools/call. Its thread must be joined before the entry is destroyed, because
  // destroying a joinable std::thread terminates the process.
  struct Call {
    Json id;
    std::shared_ptr<RelayCancel> cancel = std::make_shared<RelayCancel>();
    bool cancelled_by_client = false;
    bool done = false;
    std::thread thread;
  };

  // For callers that do not hold mutex_; taking it keeps lines from different threads from mixing.
  void send(const Json& message) {
    MutexLock lock(mutex_);
    send_locked(message);
  }

  void send_locked(const Json& message) REQUIRES(mutex_) {
    out_ << to_line(message) << '\n';
    // The client waits for this line, so it must not sit in the stream's buffer.
    out_.flush();
  }

  void handle_notification(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto rid = params.find("requestId");
    if (rid == params.end()) return;
    MutexLock lock(mutex_);
    for (auto& call : calls_) {
      // Ids are compared as JSON values, so the number 1 does not match the string "1". A finished
      // call has already been answered and is left alone.
      if (!call.done && call.id == *rid) {
        // The client no longer wants this answer: stop waiting for the user
        // and send nothing.
        call.cancelled_by_client = true;
        // Takes the RelayCancel's mutex while mutex_ is held. The relay code does not take mutex_
        // while holding the other, and must not start to, or the two threads could deadlock.
        call.cancel->cancel();
      }
    }
  }

  void handle_request(const Json& id, const std::string& method, const Json& params) {
    if (method == "initialize") {
      std::string requested;
      if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
        requested = params["protocolVersion"].get<std::string>();
      }
      const auto& known = supported_protocol_versions();
      bool supported = std::find(known.begin(), known.end(), requested) != known.end();
      Json result = Json::object();
      // A client asking for "2025-03-26" gets it back; one that names an unknown version, or none,
      // is offered the last entry, "2025-11-25".
      result["protocolVersion"] = supported ? requested : known.back();
      result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
      result["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
      return send(rpc_result(id, std::move(result)));
    }
    if (method == "ping") return send(rpc_result(id, Json::object()));
    if (method == "tools/list") return send(rpc_result(id, Json{{"tools", Json::array({tool_definition()})}}));
    // The only request whose reply may come later, from another thread and out of order with the
    // rest.
    if (method == "tools/call") return start_call(id, params);
    send(rpc_error(id, kMethodNotFound, "Method not found: " + method));
  }

  // Faults are answered at once on the reading thread; a thread is started only for arguments that
  // run_call can use unchecked.
  void start_call(const Json& id, const Json& params) {
    if (!params.is_object()) return send(rpc_error(id, kInvalidParams, "Invalid params: params must be an object"));
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) {
      return send(rpc_error(id, kInvalidParams, "Invalid params: name is required"));
    }
    if (*name_it != kToolName) {
      return send(rpc_error(id, kInvalidParams, "Unknown tool: " + quote_literal(name_it->get<std::string>())));
    }
    auto args_it = params.find("arguments");
    if (args_it == params.end() || !args_it->is_object()) {
      return send(rpc_error(id, kInvalidParams, "Invalid params: arguments are required"));
    }
    if (auto faults = argument_faults(*args_it)) return send(rpc_error(id, kInvalidParams, *faults));

    // Held to the end of the method. The new thread needs this mutex to mark itself done, so
    // nobody can see the call as finished before `call.thread` has been assigned.
    MutexLock lock(mutex_);
    reap_finished_locked();
    // The reference stays valid while other entries are added or erased, which a vector would not
    // guarantee.
    Call& call = calls_.emplace_back();
    call.id = id;
    call.thread = std::thread([this, &call, arguments = *args_it] { run_call(call, arguments); });
  }

  void run_call(Call& call, const Json& arguments) {
    Json reply;
    try {
      // operator[] on a const Json must not be given an absent key; argument_faults has already
      // established that all three are there with the right types.
      std::string text =
          handle_permission(arguments["tool_use_id"].get<std::string>(), arguments["tool_name"].get<std::string>(),
                            arguments["input"], bridge_, call.cancel.get());
      // The decision travels as JSON text inside a text item. A refusal is still a successful tool
      // result, hence isError false.
      Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
      reply = rpc_result(call.id, Json{{"content", std::move(content)}, {"isError", false}});
    } catch (const std::exception& e) {
      // No exception leaves a call thread; the client gets an error reply.
      kLog.warning("Permission call failed: %s", e.what());
      reply = rpc_error(call.id, kInternalError, e.what());
    }
    // The cancelled check, the write and `done` share one lock, so a cancellation is handled
    // either wholly before the reply, which is then withheld, or after it, when it has no effect.
    // Once the lock is released another thread may erase `call`, so it must not be touched again.
    MutexLock lock(mutex_);
    if (!call.cancelled_by_client) send_locked(reply);
    call.done = true;
    done_changed_.notify_all();
  }

  // Joins the threads of calls that have finished. A finished thread no
  // longer needs the mutex, so joining under it cannot block.
  void reap_finished_locked() REQUIRES(mutex_) {
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->done) {
        it->thread.join();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::ostream& out_;  // written under mutex_
  PermissionBridge* bridge_;
  Mutex mutex_;  // also guards each Call's flags
  std::condition_variable done_changed_;
  std::list<Call> calls_ GUARDED_BY(mutex_);  // a list: call threads hold references to their entry
};

// Splits a base address into the client's "scheme://host:port" and a path
// prefix (possibly empty).
std::pair<std::string, std::string> split_base(std::string_view base) {
  size_t host_start = 0;
  auto scheme_end = base.find("://");
  if (scheme_end != std::string_view::npos) host_start = scheme_end + 3;
  auto path_start = base.find('/', host_start);
  if (path_start == std::string_view::npos) return {std::string(base), std::string()};
  return {std::string(base.substr(0, path_start)), std::string(base.substr(path_start))};
}

}  // namespace

PermissionResponse::PermissionResponse(std::string behavior_, std::optional<Json> updated_input_,
                                       std::optional<std::string> message_)
    : behavior(std::move(behavior_)), updated_input(std::move(updated_input_)), message(std::move(message_)) {
  // Tests the member, since the parameter has been moved from. No response can be constructed with
  // any other behavior.
  if (behavior != "allow" && behavior != "deny") {
    throw ValidationError("behavior must be 'allow' or 'deny', got " + quote_literal(behavior));
  }
}

Json PermissionResponse::to_json() const {
  Json out = Json::object();
  out["behavior"] = behavior;
  if (updated_input) out["updatedInput"] = *updated_input;
  if (message) out["message"] = *message;
  return out;
}

// Blocks until resolve() has supplied this request's response. Queuing the request and drawing the
// ticket under one lock keeps both in the same order.
PermissionResponse PermissionBridge::submit(PermissionRequest request) {
  MutexLock lock(mutex_);
  requests_.push_back(std::move(request));
  // Submitters take responses strictly in the order they submitted.
  const uint64_t ticket = next_ticket_++;
  changed_.notify_all();
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return ticket == responses_taken_ && !responses_.empty(); });
  PermissionResponse response = std::move(responses_.front());
  responses_.pop_front();
  ++responses_taken_;
  // The next submitter may have been woken for its response while it was not yet its turn. With
  // tickets 4 and 5 waiting and two responses queued, 5 can go on only after 4 has raised
  // responses_taken_.
  changed_.notify_all();
  return response;
}

// Responses carry no request id: they are matched by position, so they must be given in the order
// the requests were submitted.
void PermissionBridge::resolve(PermissionResponse response) {
  MutexLock lock(mutex_);
  responses_.push_back(std::move(response));
  changed_.notify_all();
}

// Without `wait_for` this waits with no limit; with it, nothing is returned when no request comes
// in time. Taking a request does not answer it: its submitter stays blocked until resolve().
std::optional<PermissionRequest> PermissionBridge::take_request(std::optional<std::chrono::milliseconds> wait_for) {
  MutexLock lock(mutex_);
  auto ready = [&]() REQUIRES(mutex_) { return !requests_.empty(); };
  if (wait_for) {
    if (!lock.wait_for(changed_, *wait_for, ready)) return std::nullopt;
  } else {
    lock.wait(changed_, ready);
  }
  PermissionRequest request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

void RelayCancel::cancel() {
  MutexLock lock(mutex_);
  // The flag stays set, so a relay that has not yet registered its post finds it and gives up
  // before connecting.
  cancelled_ = true;
  if (active_) active_->abort();
}

bool RelayCancel::cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

// Both values are absent unless the environment names them; run_stage puts them into mcp.json only
// when it is given a stage id.
RelayRun relay_run_from_environment() {
  return RelayRun{env_nonempty(kRelayProjectEnvVar), env_nonempty(kRelayStageEnvVar)};
}

PermissionResponse detail::relay_permission(std::string_view base_url, const std::string& tool_name,
                                            const Json& tool_input, std::chrono::milliseconds timeout,
                                            RelayCancel* cancel, const RelayRun& run) {
  // Trailing slashes go first, because kPromptPath begins with one and the joined path would
  // otherwise have two.
  std::string base(rstrip_chars(base_url, "/"));
  auto [origin, prefix] = split_base(base);
  std::string path = prefix + kPromptPath;
  Json body = Json::object();
  body["tool"] = tool_name;
  body["tool_input"] = tool_input;
  body["reason"] = nullptr;
  if (run.project) body["project"] = *run.project;
  if (run.stage_id) body["stage_id"] = *run.stage_id;

  std::optional<Json> answer;
  try {
    http::ClientCall call;
    if (cancel) {
      // The check and the registration share one lock, so a concurrent cancel() is either seen
      // here or finds the post to abort.
      MutexLock lock(cancel->mutex_);
      if (cancel->cancelled_) return deny();
      cancel->active_ = &call;
    }
    std::optional<http::ClientResponse> res;
    try {
      // A RuntimeError is caught right here, which leaves `res` empty and lets the code below
      // unregister the post while `call` still exists.
      res = call.post(origin, path, to_line(body), "application/json", timeout);
    } catch (const RuntimeError& e) {
      kLog.warning("Permission relay to %s%s failed: %s", origin.c_str(), path.c_str(), e.what());
    }
    if (cancel) {
      MutexLock lock(cancel->mutex_);
      cancel->active_ = nullptr;
      // Looked at before the response, so an answer that arrives together with the cancellation is
      // discarded.
      if (cancel->cancelled_) {
        kLog.info("Permission prompt for %s abandoned: the client went away", tool_name.c_str());
        return deny();
      }
    }
    if (!res) return deny();
    if (res->status < 200 || res->status >= 300) {
      kLog.warning("Permission relay answered with status %d", res->status);
      return deny();
    }
    answer = parse_json(res->body);
  } catch (const std::exception& e) {
    if (cancel) {
      MutexLock lock(cancel->mutex_);
      cancel->active_ = nullptr;
    }
    kLog.warning("Permission relay failed: %s", e.what());
    return deny();
  }
  if (!answer || !answer->is_object()) {
    kLog.warning("Permission relay answer is not a JSON object");
    return deny();
  }
  std::string decision = decision_text(*answer);
  // Both allowing decisions become a plain "allow"; how long the permission lasts is not passed
  // on. Any other text refuses and is quoted: an answer with no decision gives "Denied by
  // translator (deny)".
  if (decision == "allow-once" || decision == "allow-session") return PermissionResponse("allow");
  return PermissionResponse("deny", std::nullopt, "Denied by translator (" + decision + ")");
}

std::string handle_permission(const std::string& tool_use_id, const std::string& tool_name, const Json& tool_input,
                              PermissionBridge* bridge, RelayCancel* cancel) {
  // The bridge takes precedence over the environment, and `cancel` plays no part in it: the call
  // returns once a response is resolved.
  if (bridge) {
    return spaced_json(bridge->submit(PermissionRequest{tool_use_id, tool_name, tool_input}).to_json());
  }
  std::optional<std::string> base = env_nonempty(kRelayEnvVar);
  // With no relay address there is nobody to ask, so the answer is a refusal.
  if (!base) return spaced_json(deny().to_json());
  return spaced_json(detail::relay_permission(*base, tool_name, tool_input, std::chrono::seconds(kRelayTimeoutS),
                                              cancel, relay_run_from_environment())
                         .to_json());
}

namespace {

// A new version belongs at the end, because handle_request offers the last entry as the latest.
const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return versions;
}

}  // namespace

McpServer::McpServer(PermissionBridge* bridge) : bridge_(bridge) {}

// Reads until end of input, which is the only signal to stop; a last line without a newline is
// still handled.
void McpServer::serve(std::istream& in, std::ostream& out) {
  Session session(out, bridge_);
  std::string line;
  while (std::getline(in, line)) session.handle_line(line);
  session.close();
}

McpServer build_server(PermissionBridge* bridge) { return McpServer(bridge); }

int run_stub_server() {
  // A client that has gone away must not kill the server with SIGPIPE; the
  // failed write is simply dropped.
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // Without a bridge, decisions come through the HTTP relay. The call returns when standard input
  // ends.
  build_server(nullptr).serve(std::cin, std::cout);
  return 0;
}

}  // namespace nalto
