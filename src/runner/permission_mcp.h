// The permission relay server: a small MCP server named "nalto" that the
// claude CLI starts over standard input and output and asks, through its one
// tool `request_permission`, whether the model may use a tool that is not
// allowed outright. It decides nothing itself: each prompt is posted to the
// operator service (WORKFLOW_OPERATOR_API_URL + /api/permissions/prompt),
// which asks the user, and the answer is translated into the CLI's reply.
//
// Wire format: newline-delimited JSON-RPC 2.0 messages, one a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"
#include "core/mutex.h"

namespace nalto {

namespace http {
class ClientCall;
}  // namespace http

inline constexpr const char* kRelayEnvVar = "WORKFLOW_OPERATOR_API_URL";
// Which run the relay serves: the operator sets these in the environment of
// the relay server through the run's mcp.json, and the relay sends them
// with every prompt so that the user sees which project and stage ask.
inline constexpr const char* kRelayProjectEnvVar = "WORKFLOW_OPERATOR_PROJECT";
inline constexpr const char* kRelayStageEnvVar = "WORKFLOW_OPERATOR_STAGE";
inline constexpr int kRelayTimeoutS = 600;

struct PermissionRequest {
  std::string tool_use_id;
  std::string tool_name;
  Json tool_input = Json::object();
  bool operator==(const PermissionRequest&) const = default;
};

// The reply to the CLI. Constructing one with a behavior other than "allow"
// or "deny" throws ValidationError
// "behavior must be 'allow' or 'deny', got '<behavior>'".
struct PermissionResponse {
  explicit PermissionResponse(std::string behavior, std::optional<Json> updated_input = std::nullopt,
                              std::optional<std::string> message = std::nullopt);

  std::string behavior;
  std::optional<Json> updated_input;
  std::optional<std::string> message;

  // {"behavior": ..., "updatedInput": ... (when present, even empty),
  //  "message": ... (when present, even empty)}.
  Json to_json() const;
  bool operator==(const PermissionResponse&) const = default;
};

// In-process alternative to the HTTP relay: prompts go into `requests`,
// answers come from `responses`, paired only by their order. Thread-safe.
class PermissionBridge {
 public:
  // Appends the request, then waits for the next response and returns it.
  // Concurrent submitters receive responses in the order they submitted.
  PermissionResponse submit(PermissionRequest request);
  // Appends a response for the longest-waiting (or next) submitter.
  void resolve(PermissionResponse response);

  // The answering side: the oldest request not yet taken, waiting for one
  // (up to `wait_for`, forever when not given).
  std::optional<PermissionRequest> take_request(std::optional<std::chrono::milliseconds> wait_for = std::nullopt);

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<PermissionRequest> requests_ GUARDED_BY(mutex_);
  std::deque<PermissionResponse> responses_ GUARDED_BY(mutex_);
  uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;      // submissions so far
  uint64_t responses_taken_ GUARDED_BY(mutex_) = 0;  // responses handed to submitters so far
};

class RelayCancel;

// The run a relay server serves, as its environment names it; either part
// may be unknown (a relay started by hand, or by an older operator).
struct RelayRun {
  std::optional<std::string> project;   // the project's slug
  std::optional<std::string> stage_id;  // the stage being run
  bool operator==(const RelayRun&) const = default;
};

// The run named by WORKFLOW_OPERATOR_PROJECT and WORKFLOW_OPERATOR_STAGE
// (unset or empty: unknown).
RelayRun relay_run_from_environment();

namespace detail {

// Posts one prompt to `<base_url without trailing "/">/api/permissions/prompt`
// and maps the answer: "allow-once"/"allow-session" allow; any other decision
// (a missing one reads "deny") denies with "Denied by translator (<decision>)";
// no answer within `timeout`, an error status, an answer that is not a JSON
// object, an unreachable or unusable address deny without a message.
// The relay message is {"tool", "tool_input", "reason": null} followed by
// "project" and "stage_id" when `run` knows them. Never throws.
PermissionResponse relay_permission(std::string_view base_url, const std::string& tool_name, const Json& tool_input,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(kRelayTimeoutS),
                                    RelayCancel* cancel = nullptr, const RelayRun& run = {});

}  // namespace detail

// Lets one relay post be abandoned from another thread (used when the CLI
// closes the server's input or cancels the call). cancel() may be called any
// number of times; each call interrupts the post if one is under way.
// Thread-safe.
class RelayCancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend PermissionResponse detail::relay_permission(std::string_view, const std::string&, const Json&,
                                                     std::chrono::milliseconds, RelayCancel*, const RelayRun&);
  mutable Mutex mutex_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  http::ClientCall* active_ GUARDED_BY(mutex_) = nullptr;  // the post under way
};

// Answers one prompt through the bridge when one is given, else by relaying
// it to the address in WORKFLOW_OPERATOR_API_URL (unset or empty: deny
// without a message), naming the run of relay_run_from_environment().
// Returns the reply's JSON text, e.g.
// {"behavior": "deny", "message": "Denied by translator (deny)"}
// (", " and ": " separators, non-ASCII as \uXXXX escapes).
std::string handle_permission(const std::string& tool_use_id, const std::string& tool_name, const Json& tool_input,
                              PermissionBridge* bridge, RelayCancel* cancel = nullptr);

// The MCP server "nalto" with the one tool `request_permission`. Serves
// `initialize`, `notifications/initialized`, `ping`, `tools/list`,
// `tools/call` and `notifications/cancelled`; any other request is answered
// with the JSON-RPC error -32601, malformed input with -32700 or -32600 and a
// call with bad arguments with -32602. No input ends the server except the
// end of the input.
//
// Each tool call is answered on a thread of its own, so prompts that arrive
// while others are pending are relayed at once; replies may leave in any
// order, each a whole line.
class McpServer {
 public:
  explicit McpServer(PermissionBridge* bridge = nullptr);

  // Reads requests from `in` until its end and writes replies to `out`.
  // At the end of input the client is going away: relay posts still pending
  // are interrupted (those calls answer "deny"); calls waiting on a bridge
  // are waited for. Returns once no call is left running.
  void serve(std::istream& in, std::ostream& out);

 private:
  PermissionBridge* bridge_;
};

McpServer build_server(PermissionBridge* bridge);

// Serves the server without a bridge over standard input and output until
// standard input ends; returns the process exit status (0).
int run_stub_server();

}  // namespace nalto
