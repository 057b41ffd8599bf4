// The Linux window: a GTK 3 top-level window holding a WebKitGTK web view.
// Built as the window module (see window_module.h): everything here is
// reached through the table that nalto_window_module() returns.
//
// The bridge rides on WebKit's script message handlers with replies: the
// injected `window.nalto.api.<op>(...args)` posts {"op", "args"} as JSON text
// to the handler "nalto", and WebKit hands the page a Promise that settles
// when the reply object is answered. The GUI thread receives the message,
// runs the operation on a bridge thread of its own, and answers the reply
// back on the GUI thread (WebKit objects are only touched there).
//
// Test hook: $NALTO_TEST_CHOOSER_ANSWER, when set, answers every chooser this
// process opens once the real dialog is on screen, as a user would: "cancel"
// presses Cancel; "accept:<path>" selects <path> in the dialog and presses
// the accept button once the dialog shows it selected. The dialog, its
// response and the reading of its selection are the same code either way.
//
// Benchmark hook: $NALTO_WINDOW_TIMING, when set, has the window write one
// line to standard error as the web view's page load reaches each of these
// points: "nalto-window-timing <event> <unix time in ns>", <event> being
// "committed" (the first bytes of the page arrived), "first-paint" (the
// view's first drawing after that) and "finished". scripts/bench-window.sh
// reads them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "window/window.h"
#include "window/window_module.h"

namespace nalto::window {

namespace {

const log::Logger kLog("window_gtk");

constexpr const char* kBridgeHandler = "nalto";
constexpr const char* kTestChooserEnv = "NALTO_TEST_CHOOSER_ANSWER";
constexpr guint kTestChooserPollMs = 50;
constexpr int kTestChooserMaxPolls = 400;  // 20 s, then the dialog is answered as it stands
// How long request_attention waits for the GUI thread before giving up.
constexpr std::chrono::seconds kAttentionTimeout{5};
constexpr const char* kTimingEnv = "NALTO_WINDOW_TIMING";
// The web process's memory budget, in MB. Past a third of it the engine
// frees what it can (caches, collected scripts); past half, it does so at
// once and harder. It never kills the page.
constexpr guint kWebProcessMemoryLimitMb = 256;
// How often the engine checks a process's memory against that budget.
constexpr double kMemoryPollSeconds = 5.0;

// One chooser a bridge thread waits for. `answer` is set exactly once: by
// the dialog's response, or with nothing when the window goes away first.
struct ChooserRequest {
  GtkFileChooserAction action;
  std::string title;
  std::promise<std::optional<std::string>> answer;
};

// What one run_window shares with the bridge threads it started.
struct Session {
  GtkWidget* window = nullptr;  // GUI thread only; null once destroyed
  std::mutex mu;
  bool closed = false;                                // guarded by mu
  std::set<std::shared_ptr<ChooserRequest>> pending;  // guarded by mu
};

std::mutex current_mu;
std::shared_ptr<Session> current_session;  // guarded by current_mu; the open window's session

// Answers `request` unless it has been answered already.
void settle(Session& session, const std::shared_ptr<ChooserRequest>& request, std::optional<std::string> answer) {
  std::lock_guard<std::mutex> lock(session.mu);
  if (session.pending.erase(request) == 1) request->answer.set_value(std::move(answer));
}

// Marks the session closed and answers every open chooser with nothing.
void close_session(Session& session) {
  std::lock_guard<std::mutex> lock(session.mu);
  session.closed = true;
  for (const auto& request : session.pending) request->answer.set_value(std::nullopt);
  session.pending.clear();
}

bool session_closed(Session& session) {
  std::lock_guard<std::mutex> lock(session.mu);
  return session.closed;
}

// ---- bridge ----

// The page's side of the bridge, injected before the page's own scripts.
std::string bridge_script(const std::map<std::string, BridgeOperation>& operations) {
  Json names = Json::array();
  for (const auto& [name, op] : operations) names.push_back(name);
  return std::string(
             "(() => {\n"
             "  const handler = window.webkit && window.webkit.messageHandlers &&\n"
             "      window.webkit.messageHandlers.") +
         kBridgeHandler +
         ";\n"
         "  if (!handler) return;\n"
         "  const api = {};\n"
         "  for (const name of " +
         names.dump() +
         ") {\n"
         "    api[name] = (...args) => handler.postMessage(JSON.stringify({op: name, args: args}));\n"
         "  }\n"
         "  Object.defineProperty(window, 'nalto', {value: Object.freeze({api: Object.freeze(api)})});\n"
         "})();\n";
}

// One bridge call on its way back to the page.
struct BridgeCall {
  std::shared_ptr<Session> session;
  WebKitScriptMessageReply* reply;  // ref held
  JSCContext* context;              // ref held; the page's script context
  std::optional<Json> answer;       // set by the bridge thread on success
  std::string error;                // set by the bridge thread on failure
};

// GUI thread: hands the bridge thread's answer to the page.
gboolean deliver_answer(gpointer data) {
  std::unique_ptr<BridgeCall> call(static_cast<BridgeCall*>(data));
  if (!session_closed(*call->session)) {
    if (call->answer) {
      // Text that is not UTF-8 (a path, say) cannot travel as JSON; its bad
      // bytes become U+FFFD rather than failing the call.
      const std::string json = call->answer->dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_from_json(call->context, json.c_str());
      webkit_script_message_reply_return_value(call->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(call->reply, call->error.c_str());
    }
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  return G_SOURCE_REMOVE;
}

struct RunContext {
  std::shared_ptr<Session> session;
  const std::map<std::string, BridgeOperation>* operations;
};

// GUI thread: a message from the page. Returns TRUE: the reply is always
// answered, now (a malformed message, an unknown name) or by deliver_answer.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* run = static_cast<RunContext*>(data);
  std::string op_name;
  Json args = Json::array();
  try {
    char* text = jsc_value_to_string(message);
    Json parsed = Json::parse(text ? text : "");
    g_free(text);
    op_name = parsed.at("op").get<std::string>();
    if (parsed.contains("args") && parsed["args"].is_array()) args = parsed["args"];
  } catch (const std::exception&) {
    webkit_script_message_reply_return_error_message(reply, "Malformed bridge message");
    return TRUE;
  }
  const auto it = run->operations->find(op_name);
  if (it == run->operations->end()) {
    const std::string error = "Unknown bridge operation '" + op_name + "'";
    webkit_script_message_reply_return_error_message(reply, error.c_str());
    return TRUE;
  }
  auto* call = new BridgeCall{run->session,
                              webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                              std::nullopt,
                              {}};
  // Detached: a call still blocked when the window closes ends with the
  // process (its choosers are answered with nothing, its answer dropped).
  std::thread([call, op = it->second, args = std::move(args)] {
    try {
      call->answer = op(args);
    } catch (const std::exception& e) {
      call->error = e.what();
    } catch (...) {
      call->error = "Bridge operation failed";
    }
    g_main_context_invoke(nullptr, deliver_answer, call);
  }).detach();
  return TRUE;
}

// ---- choosers ----

struct ChooserDialog {
  std::shared_ptr<Session> session;
  std::shared_ptr<ChooserRequest> request;
};

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<ChooserDialog*>(data);
  std::optional<std::string> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (files) answer = static_cast<const char*>(files->data);
    g_slist_free_full(files, g_free);
  }
  settle(*chooser->session, chooser->request, std::move(answer));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_chooser(gpointer data, GClosure*) { delete static_cast<ChooserDialog*>(data); }

// The test hook's scripted user (see the top of this file).
struct ScriptedAnswer {
  GtkWidget* dialog;  // ref held
  bool cancel;
  std::string path;
  bool selected = false;
  int polls = 0;
};

gboolean scripted_answer_tick(gpointer data) {
  auto* scripted = static_cast<ScriptedAnswer*>(data);
  GtkWidget* dialog = scripted->dialog;
  bool done = true;
  if (gtk_widget_in_destruction(dialog) || !gtk_widget_get_visible(dialog)) {
    // Answered some other way meanwhile.
  } else if (scripted->cancel) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else if (!scripted->selected) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), scripted->path.c_str());
    scripted->selected = true;
    done = false;
  } else {
    // The chooser loads the folder and applies the selection asynchronously.
    char* shown = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = shown && scripted->path == shown;
    g_free(shown);
    if (ready || ++scripted->polls >= kTestChooserMaxPolls) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      done = false;
    }
  }
  if (!done) return G_SOURCE_CONTINUE;
  g_object_unref(dialog);
  delete scripted;
  return G_SOURCE_REMOVE;
}

void maybe_script_answer(GtkWidget* dialog) {
  const char* hook = std::getenv(kTestChooserEnv);
  if (!hook || !*hook) return;
  const std::string value = hook;
  auto* scripted = new ScriptedAnswer{GTK_WIDGET(g_object_ref(dialog)), value == "cancel", {}};
  if (!scripted->cancel) {
    const std::string prefix = "accept:";
    scripted->path = value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : value;
  }
  kLog.info("$%s answers the chooser: %s", kTestChooserEnv, value.c_str());
  g_timeout_add(kTestChooserPollMs, scripted_answer_tick, scripted);
}

// GUI thread: opens the dialog for a request a bridge thread waits on.
gboolean show_chooser(gpointer data) {
  std::unique_ptr<ChooserDialog> chooser(static_cast<ChooserDialog*>(data));
  Session& session = *chooser->session;
  if (session_closed(session) || !session.window) {
    settle(session, chooser->request, std::nullopt);
    return G_SOURCE_REMOVE;
  }
  const bool folder = chooser->request->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(chooser->request->title.c_str(), GTK_WINDOW(session.window),
                                                  chooser->request->action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response), chooser.release(), free_chooser,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  maybe_script_answer(dialog);
  return G_SOURCE_REMOVE;
}

std::optional<std::string> choose(GtkFileChooserAction action, const std::string& title) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(current_mu);
    session = current_session;
  }
  if (!session) throw WindowError("No window is open for the chooser");
  // The GUI thread would wait here for a dialog that only it can run.
  if (g_main_context_is_owner(g_main_context_default())) {
    throw WindowError("A chooser cannot be awaited on the GUI thread");
  }
  auto request = std::make_shared<ChooserRequest>();
  request->action = action;
  request->title = title;
  auto answer = request->answer.get_future();
  {
    std::lock_guard<std::mutex> lock(session->mu);
    if (session->closed) return std::nullopt;
    session->pending.insert(request);
  }
  g_main_context_invoke(nullptr, show_chooser, new ChooserDialog{session, request});
  return answer.get();
}

// ---- attention ----

struct AttentionRequest {
  std::shared_ptr<Session> session;
  std::promise<bool> done;
};

// GUI thread: marks the window urgent. The hint stays until the window is
// focused (on_focus_in); a window that has the focus gets it all the same,
// for the user may be looking elsewhere on a desktop that focuses by pointer.
gboolean set_urgent(gpointer data) {
  std::unique_ptr<AttentionRequest> request(static_cast<AttentionRequest*>(data));
  GtkWidget* window = request->session->window;
  if (window && !session_closed(*request->session)) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    request->done.set_value(true);
  } else {
    request->done.set_value(false);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;  // the window's own handling goes on
}

std::shared_ptr<Session> open_session(const char* what) {
  std::lock_guard<std::mutex> lock(current_mu);
  if (!current_session) throw WindowError(std::string("No window is open for ") + what);
  return current_session;
}

bool attention() {
  const std::shared_ptr<Session> session = open_session("the attention request");
  if (g_main_context_is_owner(g_main_context_default())) {
    throw WindowError("Attention cannot be awaited on the GUI thread");
  }
  auto* request = new AttentionRequest{session, {}};
  auto done = request->done.get_future();
  g_main_context_invoke(nullptr, set_urgent, request);
  // A window closing meanwhile stops the event loop before the request runs.
  if (done.wait_for(kAttentionTimeout) != std::future_status::ready) return false;
  return done.get();
}

// ---- the window ----

// GUI thread: destroys the session's window unless it is gone already
// (which ends the event loop, as the user's close does).
gboolean destroy_window(gpointer data) {
  std::unique_ptr<std::shared_ptr<Session>> session(static_cast<std::shared_ptr<Session>*>(data));
  if (GtkWidget* window = (*session)->window) gtk_widget_destroy(window);
  return G_SOURCE_REMOVE;
}

void close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(current_mu);
    session = current_session;
  }
  if (!session) return;
  g_main_context_invoke(nullptr, destroy_window, new std::shared_ptr<Session>(std::move(session)));
}

// "scheme://host:port" of a URI; empty when it has no "://".
std::string origin_of(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return "";
  const size_t end = uri.find_first_of("/?#", scheme + 3);
  return uri.substr(0, end);
}

// The page may ask for one permission: to show desktop notifications (the
// desktop shows them), and only while the view shows the app's own origin
// (`data`, a std::string that outlives the view's event loop). Every other
// request, and any from another origin, is denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* own_origin = static_cast<const std::string*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const bool allow = WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri && !own_origin->empty() &&
                     origin_of(uri) == *own_origin;
  kLog.debug("Permission request of %s (%s): %s", uri ? uri : "(no page)", G_OBJECT_TYPE_NAME(request),
            allow ? "allowed" : "denied");
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The web engine asks once, as its page process starts, which origins may
// show notifications without asking: the app's own (`data`, as above).
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  const auto* own_origin = static_cast<const std::string*>(data);
  if (own_origin->empty()) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(own_origin->c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

// ---- what the web engine is asked for ----

// The engine's settings for the one document the window shows: the app's
// own page, drawn in software (it has no 3D, video or canvas work to hand a
// GPU, and the GL stack would cost the window more memory than the page);
// smooth scrolling kept; nothing the page does not use (audio, video,
// camera, WebGL, the back-forward cache of a single-page app).
WebKitSettings* window_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_smooth_scrolling(settings, TRUE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  return settings;
}

// The memory budget of one of the engine's processes (see kWebProcessMemoryLimitMb).
WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  return pressure;
}

// A web context of the window's own: one view, so one web process; no
// memory cache of pages and resources beyond the document shown (the page is
// served from the loopback); the memory budgets above for it and for the
// network process.
WebKitWebContext* window_context() {
  static bool network_budget_set = false;  // main thread only; before the network process starts
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
  if (!network_budget_set) {
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    network_budget_set = true;
  }
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// ---- the benchmark's timing hook (see the top of this file) ----

struct LoadTiming {
  bool committed = false;
  gulong draw_handler = 0;
};

void note_timing(const char* event) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::fprintf(stderr, "nalto-window-timing %s %lld\n", event, ns);
  std::fflush(stderr);
}

void on_timing_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* timing = static_cast<LoadTiming*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && !timing->committed) {
    timing->committed = true;
    note_timing("committed");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    note_timing("finished");
  }
}

gboolean on_timing_draw(GtkWidget* view, cairo_t*, gpointer data) {
  auto* timing = static_cast<LoadTiming*>(data);
  if (timing->committed && timing->draw_handler != 0) {
    note_timing("first-paint");
    g_signal_handler_disconnect(view, timing->draw_handler);
    timing->draw_handler = 0;
  }
  return FALSE;
}

// ---- desktop notifications ----

// GUI thread: the user clicked one of the page's notifications on the
// desktop. The engine hands the click to the page (its `click` handler goes
// to what the notification is about); the window comes forward to show it.
void on_notification_clicked(WebKitNotification*, gpointer data) {
  Session& session = **static_cast<std::shared_ptr<Session>*>(data);
  if (session.window && !session_closed(session)) gtk_window_present(GTK_WINDOW(session.window));
}

void free_session_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Session>*>(data); }

// GUI thread: the page shows a notification (its origin was allowed, see
// on_permission_request). The engine's own notification support shows it on
// the desktop (FALSE goes on to it); the window only follows its click.
// (`data` is the session's RunContext; the notification may outlive the
// window, so it keeps a reference of its own to the session.)
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  const auto* run = static_cast<const RunContext*>(data);
  g_signal_connect_data(notification, "clicked", G_CALLBACK(on_notification_clicked),
                        new std::shared_ptr<Session>(run->session), free_session_ref, GConnectFlags(0));
  kLog.debug("Notification '%s' goes to the desktop", webkit_notification_get_title(notification));
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  static_cast<Session*>(data)->window = nullptr;
  gtk_main_quit();
}

void run(const WindowOptions& options) {
  static bool toolkit_ready = false;  // main thread only
  if (!toolkit_ready) {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      throw WindowError(std::string("Cannot open the window: no display (DISPLAY=") + (display ? display : "") + ")");
    }
    toolkit_ready = true;
  }

  auto session = std::make_shared<Session>();
  {
    std::lock_guard<std::mutex> lock(current_mu);
    if (current_session) throw WindowError("A window is already open");
    current_session = session;
  }
  RunContext run{session, &options.bridge};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(options.bridge);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (!options.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "* { -webkit-user-select: none !important; user-select: none !important; }",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &run);

  const std::string own_origin = origin_of(options.url);
  WebKitWebContext* web_context = window_context();
  g_signal_connect(web_context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), const_cast<std::string*>(&own_origin));
  WebKitSettings* settings = window_settings();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request),
                   const_cast<std::string*>(&own_origin));
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), &run);
  LoadTiming timing;
  if (const char* hook = std::getenv(kTimingEnv); hook && *hook) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_timing_load_changed), &timing);
    timing.draw_handler = g_signal_connect_after(view, "draw", G_CALLBACK(on_timing_draw), &timing);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window), view);
  session->window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), session.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  kLog.info("Window '%s' shows %s", options.title.c_str(), options.url.c_str());

  gtk_main();

  // The window is gone (and its view with it): no message can arrive for
  // `run` any more, nor a signal for `timing` or `own_origin`.
  g_signal_handlers_disconnect_by_data(web_context, const_cast<std::string*>(&own_origin));
  g_object_unref(web_context);
  g_signal_handlers_disconnect_by_data(content, &run);
  webkit_user_content_manager_unregister_script_message_handler(content, kBridgeHandler);
  g_object_unref(content);
  close_session(*session);
  std::lock_guard<std::mutex> lock(current_mu);
  current_session.reset();
}

std::optional<std::string> folder_chooser(const std::string& title) {
  return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title);
}

std::optional<std::string> file_chooser(const std::string& title) { return choose(GTK_FILE_CHOOSER_ACTION_OPEN, title); }

void set_log_level(int level) { log::configure_logging(static_cast<log::Level>(level)); }

const ModuleApi kApi{kModuleAbi, set_log_level, run, folder_chooser, file_chooser, attention, close};

}  // namespace

}  // namespace nalto::window

extern "C" __attribute__((visibility("default"))) const nalto::window::ModuleApi* nalto_window_module() {
  return &nalto::window::kApi;
}
