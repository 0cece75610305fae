#include "shell/window.h"

#include "bundle_id.h"
#include "core/fields.h"
#include "test_switches.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/close.h"
#include "shell/commands.h"
#include "shell/folders.h"
#include "shell/i18n.h"
#include "shell/token.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>

namespace shell {

namespace {

std::string dump(const cc::json &value) {
  return value.dump(-1, ' ', false, cc::json::error_handler_t::replace);
}

// ---- test hooks (inert unless CORVOCAST_TEST_HOOKS names a folder) ----

void hook_log(Shell &s, const cc::json &line) {
  if (s.hooks_dir.empty()) return;
  std::ofstream(s.hooks_dir + "/events.jsonl", std::ios::app) << dump(line) << "\n";
}

// ---- backend → page ----

void when_committed(Shell &s, std::function<void()> delivery) {
  if (!s.view) return;  // the page is gone: nothing to deliver to
  if (!s.committed) {
    s.held.push_back(std::move(delivery));
    return;
  }
  delivery();
}

void call_page(Shell &s, const char *body, GVariant *arguments) {
  g_variant_ref_sink(arguments);
  if (s.view)
    webkit_web_view_call_async_javascript_function(s.view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  g_variant_unref(arguments);
}

void probe_page(Shell &s);

void deliver_event(Shell &s, const std::string &event, const cc::json &payload) {
  hook_log(s, cc::json{{"event", event}, {"payload", payload}});
  // A refused close waits on the page: make sure the page can still answer.
  if (event == "quit-requested" || event == "close-blocked") probe_page(s);
  when_committed(s, [&s, event, text = dump(payload)] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(text.c_str()));
    call_page(s, "window.__corvo && window.__corvo._emit(e, JSON.parse(p));", g_variant_builder_end(&args));
  });
}

void deliver_message(Shell &s, int64_t channel, const cc::json &message) {
  when_committed(s, [&s, channel, text = dump(message)] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "c", g_variant_new_int64(channel));
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(text.c_str()));
    call_page(s, "window.__corvo && window.__corvo._message(c, JSON.parse(m));", g_variant_builder_end(&args));
  });
}

// ---- schemes ----

void finish(WebKitURISchemeRequest *request, int status, const char *type, std::string body,
            const std::vector<std::pair<const char *, std::string>> &headers) {
  auto *copy = static_cast<char *>(g_malloc(body.size() + 1));
  memcpy(copy, body.data(), body.size());
  GInputStream *stream = g_memory_input_stream_new_from_data(copy, body.size(), g_free);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // WebKit takes this as the bare MIME type ("text/css; charset=utf-8" is no stylesheet to it); the charset
  // goes in the Content-Type header.
  std::string_view full(type);
  std::string mime(full.substr(0, full.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders *list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(list, "Content-Type", type);
  for (const auto &[name, value] : headers) soup_message_headers_append(list, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The request's path when it is addressed to localhost, else nullopt.
std::optional<std::string> local_path(WebKitURISchemeRequest *request) {
  GUri *uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> path;
  const char *host = g_uri_get_host(uri);
  if (host && g_ascii_strcasecmp(host, "localhost") == 0) path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

void on_app_scheme(WebKitURISchemeRequest *request, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  std::vector<std::pair<const char *, std::string>> headers = {{"Content-Security-Policy", s.csp},
                                                               {"X-Content-Type-Options", "nosniff"}};
  auto path = local_path(request);
  if (path && (path->empty() || *path == "/")) path = "/index.html";
  auto body = path ? assets::load(*path) : std::nullopt;
  if (!body) {
    finish(request, 404, "text/plain", "not found", headers);
    return;
  }
  finish(request, 200, assets::mime_type(*path), std::move(*body), headers);
}

// Binary answers: fetched once by the page's invoke(), from the app origin only.
void on_binary_scheme(WebKitURISchemeRequest *request, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  std::vector<std::pair<const char *, std::string>> headers = {{"Access-Control-Allow-Origin", kAppOrigin},
                                                               {"Cache-Control", "no-store"}};
  auto path = local_path(request);
  auto it = path && path->size() > 1 ? s.binaries.find(path->substr(1)) : s.binaries.end();
  if (it == s.binaries.end()) {
    finish(request, 404, "text/plain", "not found", headers);
    return;
  }
  std::string bytes = std::move(it->second);
  s.binaries.erase(it);
  finish(request, 200, "application/octet-stream", std::move(bytes), headers);
}

// ---- page → backend ----

cc::json reply_of(Shell &s, const Outcome &outcome) {
  if (!outcome.ok) return cc::json{{"ok", false}, {"error", outcome.error}};
  if (outcome.bytes) {
    std::string token = random_token();
    s.binaries[token] = *outcome.bytes;
    return cc::json{{"ok", true}, {"value", {{"binary", std::string(kBinaryOrigin) + "/" + token}}}};
  }
  return cc::json{{"ok", true}, {"value", outcome.value}};
}

bool from_app_origin(Shell &s) {
  const char *uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  return uri && g_str_has_prefix(uri, "corvo://localhost/");
}

constexpr std::size_t kParseInlineBytes = 256 * 1024;  // larger requests are parsed off the main loop

void handle_request(Shell &s, const cc::Result<cc::json> &request, Responder respond) {
  if (!request || !request->is_object()) {
    respond(Outcome::fail(request ? "bad request" : "bad request: " + request.error()));
    return;
  }
  core::Fields fields(*request);
  std::string kind = fields.str("kind");
  cc::json args = request->value("args", cc::json::object());
  if (kind == "invoke") {
    std::string cmd = fields.str("cmd");
    if (fields.failed()) {
      respond(Outcome::fail("bad request: " + fields.reason()));
    } else if (!dispatch_command(s.app, cmd, args, respond)) {
      respond(Outcome::fail(not_found_text(cmd)));
    }
  } else if (kind == "service") {
    std::string name = fields.str("name");
    if (fields.failed())
      respond(Outcome::fail("bad request: " + fields.reason()));
    else
      run_service(s, name, args, respond);
  } else {
    respond(Outcome::fail("bad request"));
  }
}

gboolean on_script_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                           gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (!from_app_origin(s)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Called exactly once, on the main loop.
  Responder respond = [&s, reply, context](const Outcome &outcome) {
    std::string text = dump(reply_of(s, outcome));
    JSCValue *value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  char *json_text = jsc_value_to_json(message, 0);
  std::string text = json_text ? json_text : "";
  g_free(json_text);
  if (text.size() > core::kMaxRequestBytes) {
    respond(Outcome::fail("bad request: request larger than " + std::to_string(core::kMaxRequestBytes) + " bytes"));
    return TRUE;
  }
  // A large message is parsed on the pool, so the window keeps drawing meanwhile; the request then goes on from
  // the main loop like any other.
  if (text.size() < kParseInlineBytes) {
    handle_request(s, core::parse_strict(text), std::move(respond));
  } else {
    s.app.pool().submit([&s, text = std::move(text), respond = std::move(respond)]() mutable {
      auto request = std::make_shared<cc::Result<cc::json>>(core::parse_strict(text));
      s.app.post([&s, request, respond = std::move(respond)]() mutable {
        handle_request(s, *request, std::move(respond));
      });
    });
  }
  return TRUE;
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, "corvo://localhost/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never leave the app origin, never open a window: a link the user clicked goes to the system's handler.
  if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action))
    open_url(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (event == WEBKIT_LOAD_STARTED) s.committed = false;
  if (event != WEBKIT_LOAD_COMMITTED) return;
  s.committed = true;
  while (!s.held.empty() && s.committed) {
    auto delivery = std::move(s.held.front());
    s.held.pop_front();
    delivery();
  }
}

// A crashed or hung page must not leave the window unclosable.
void on_web_process_terminated(WebKitWebView *view, WebKitWebProcessTerminationReason, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  s.app.state().busy.store(false, std::memory_order_relaxed);
  s.committed = false;
  ++s.probe_round;  // an answer still owed by the dead page no longer counts
  s.probing = false;
  webkit_web_view_reload(view);
}

// A page that stays hung is ended like a crashed one: its web process goes, the termination path above resets
// the busy flag and reloads, and the backend's take or export runs on untouched (the reloaded page asks for a
// running take at start).
void end_hung_page(Shell &s, const char *why) {
  if (!s.view) return;
  std::fprintf(stderr, "[window] the page does not answer (%s): ending its web process\n", why);
  webkit_web_view_terminate_web_process(s.view);
}

constexpr guint kHungPageSecs = 5;  // how long a page may stay silent before it counts as hung

// WebKit says the web process stopped answering: if it is still so after a grace, end it.
void on_responsive_changed(GObject *, GParamSpec *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (!s.view || webkit_web_view_get_is_web_process_responsive(s.view)) return;
  g_timeout_add_seconds(kHungPageSecs, [](gpointer self) -> gboolean {
    auto &s = *static_cast<Shell *>(self);
    if (s.view && !webkit_web_view_get_is_web_process_responsive(s.view)) end_hung_page(s, "unresponsive");
    return G_SOURCE_REMOVE;
  }, self);
}

// Our own check, for when no input has made WebKit look: a trivial script must come back within the grace.
void probe_page(Shell &s) {
  if (!s.view || s.probing) return;
  s.probing = true;
  const uint64_t round = ++s.probe_round;
  auto *token = new std::pair<Shell *, uint64_t>(&s, round);
  webkit_web_view_evaluate_javascript(
      s.view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject *view, GAsyncResult *result, gpointer data) {
        auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        if (token->first->probe_round == token->second) token->first->probing = false;
        delete token;
      },
      token);
  g_timeout_add_seconds(kHungPageSecs, [](gpointer data) -> gboolean {
    auto *token = static_cast<std::pair<Shell *, uint64_t> *>(data);
    Shell &s = *token->first;
    if (s.probing && s.probe_round == token->second) {
      s.probing = false;
      end_hung_page(s, "no answer to a close");
    }
    delete token;
    return G_SOURCE_REMOVE;
  }, new std::pair<Shell *, uint64_t>(&s, round));
}

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  return may_close(s.app) ? FALSE : TRUE;
}

void on_destroy(GtkWidget *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  s.view = nullptr;
  s.window = nullptr;
  s.held.clear();
}

// Drops: the page gets the files' paths in a "drag-drop" event (the DOM drop event carries none in WebKitGTK).
// The data arrives while the drag moves over the view, or just after the drop; the paths are announced only for
// the drag that dropped, once. WebKit still handles the drag itself (the page's DOM events draw the styling).
void forget_drag(Shell &s) {
  s.dragged.clear();
  if (s.drag) g_object_unref(s.drag);
  s.drag = nullptr;
}

void announce_drop(Shell &s) {
  cc::json paths = cc::json::array();
  for (const auto &path : s.dragged) {
    s.media.scope().allow_file(path);
    paths.push_back(path);
  }
  forget_drag(s);
  s.dropped = nullptr;
  if (!paths.empty()) s.app.emit("drag-drop", cc::json{{"paths", paths}});
}

void on_drag_data(GtkWidget *, GdkDragContext *context, gint, gint, GtkSelectionData *data, guint, guint,
                  gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  forget_drag(s);
  s.drag = GDK_DRAG_CONTEXT(g_object_ref(context));
  if (gchar **uris = gtk_selection_data_get_uris(data)) {
    for (gchar **uri = uris; *uri; ++uri)
      if (auto path = file_url_to_path(*uri)) s.dragged.push_back(*path);
    g_strfreev(uris);
  }
  if (s.dropped == context) announce_drop(s);  // the data of a drop that was waiting for it
}

gboolean on_drag_drop(GtkWidget *, GdkDragContext *context, gint, gint, guint, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (s.drag == context) {
    announce_drop(s);
    return FALSE;
  }
  // No data seen for this drag yet: it may still come (WebKit asks for it at the drop); wait a little for it.
  s.dropped = context;
  g_timeout_add(500, [](gpointer data) -> gboolean {
    auto *waiting = static_cast<std::pair<Shell *, const void *> *>(data);
    if (waiting->first->dropped == waiting->second) waiting->first->dropped = nullptr;
    delete waiting;
    return G_SOURCE_REMOVE;
  }, new std::pair<Shell *, const void *>(&s, context));
  return FALSE;
}

// The session is ending: refuse while a take records or the page is busy, as any other quit.
void on_query_end(GtkApplication *gtk, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (s.logout_inhibit) {
    gtk_application_uninhibit(gtk, s.logout_inhibit);
    s.logout_inhibit = 0;
  }
  if (!may_close(s.app))
    s.logout_inhibit = gtk_application_inhibit(gtk, s.window, GTK_APPLICATION_INHIBIT_LOGOUT,
                                               "A recording or an export is running");
}

gboolean on_terminate_signal(gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  if (may_close(s.app)) s.app.exit(0);
  return G_SOURCE_CONTINUE;
}

// ---- the window ----

void allow_user_folders(Shell &s) {
  if (auto recordings = folders::recordings_dir()) s.media.scope().allow_folder(*recordings);
  s.media.scope().allow_folder_of(current_save_folder);  // a folder chosen during the session counts at once
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void create_window(Shell &s) {
  if (s.window) return;
  WebKitWebContext *context = webkit_web_context_new();
  auto languages = i18n::preferred_languages();
  std::vector<const char *> tags;
  for (const auto &tag : languages) tags.push_back(tag.c_str());
  tags.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, tags.data());
  webkit_web_context_register_uri_scheme(context, "corvo", on_app_scheme, &s, nullptr);
  webkit_web_context_register_uri_scheme(context, "corvo-bin", on_binary_scheme, &s, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  for (const char *scheme : {"corvo", "corvo-bin"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *bridge = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (!s.hooks_dir.empty()) {
    // start.js runs before the page's own scripts (to watch the load), inject.js once the document is parsed.
    for (const auto &[file, when] : {std::pair{"/start.js", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
                                     std::pair{"/inject.js", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END}}) {
      std::string text = read_file(s.hooks_dir + file);
      if (text.empty()) continue;
      WebKitUserScript *script =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }
  g_signal_connect(content, "script-message-with-reply-received::corvo", G_CALLBACK(on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvo", nullptr);

  s.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings *settings = webkit_web_view_get_settings(s.view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The tests read the page's console (policy violations among it) from the program's output.
  if (!s.hooks_dir.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
  g_signal_connect(s.view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), &s);

  GtkWidget *window = gtk_application_window_new(s.gtk);
  s.window = GTK_WINDOW(window);
  gtk_window_set_title(s.window, kProductName);
  gtk_window_set_default_size(s.window, 1080, 760);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(s.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(s.view, "corvo://localhost/index.html");
}

// The setup hook, once the window exists: the update thread, then the assistant server.
void setup_app(Shell &s) {
  static bool done = false;
  if (done) return;
  done = true;
  start_update_thread(s.app);
  start_assistant_server(s.app);
}

void on_activate(GApplication *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  create_window(s);
  setup_app(s);
  if (s.window) gtk_window_present(s.window);
}

void on_open(GApplication *, GFile **files, gint count, const gchar *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  for (gint i = 0; i < count; ++i) {
    gchar *uri = g_file_get_uri(files[i]);
    if (open_document(s.app, uri))
      if (auto path = file_url_to_path(uri)) s.media.scope().allow_file(*path);
    g_free(uri);
  }
  create_window(s);
  setup_app(s);
  if (s.window) gtk_window_present(s.window);
}

void on_startup(GApplication *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  menu::build(s);
}

// The context is built on a thread of its own with an 8 MiB stack; the page's entry must be in it.
void *build_context(void *out) {
  auto *ok = static_cast<bool *>(out);
  *ok = assets::load("/index.html").has_value();
  return nullptr;
}

void create_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  bool ok = false;
  if (pthread_create(&thread, &attributes, build_context, &ok) != 0) {
    std::fprintf(stderr, "corvocast: cannot create the context thread with an 8 MiB stack\n");
    std::_Exit(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!ok) {
    std::fprintf(stderr, "corvocast: the generated context failed during creation (no page entry)\n");
    std::_Exit(101);
  }
}

}  // namespace

std::string content_security_policy(const std::string &media_origin) {
  return "default-src 'self'; "
         "connect-src corvo-bin:; "
         "img-src 'self' data: blob: " + media_origin + "; "
         "media-src 'self' blob: " + media_origin + "; "
         "font-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "base-uri 'none'";
}

int run(int argc, char **argv) {
  static Shell s;  // lives until exit, which never runs destructors
  if (const char *hooks = cc::test_env("CORVOCAST_TEST_HOOKS"); hooks && *hooks == '/') s.hooks_dir = hooks;

  s.gtk = gtk_application_new(cc::kBundleId, G_APPLICATION_HANDLES_OPEN);
  s.app.deliver_event = [](const std::string &event, const cc::json &payload) { deliver_event(s, event, payload); };
  s.app.deliver_message = [](int64_t channel, const cc::json &message) { deliver_message(s, channel, message); };
  connect_recorder(s.app);
  // Launching a handler touches GIO's application database: done on the main loop, the caller waits briefly.
  s.app.open_url = [](const std::string &url) {
    auto opened = std::make_shared<std::promise<bool>>();
    auto answer = opened->get_future();
    s.app.post([url, opened] { opened->set_value(open_url(url)); });
    return answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready && answer.get();
  };
  if (!s.hooks_dir.empty()) {
    s.app.recording_active = [] {
      struct stat info {};
      return stat((s.hooks_dir + "/recording").c_str(), &info) == 0 || recording_is_active();
    };
    s.app.before_exit = [](int code) { hook_log(s, cc::json{{"exit", code}}); };
  }
  g_signal_connect(s.gtk, "startup", G_CALLBACK(on_startup), &s);
  g_signal_connect(s.gtk, "activate", G_CALLBACK(on_activate), &s);
  g_signal_connect(s.gtk, "open", G_CALLBACK(on_open), &s);
  g_object_set(s.gtk, "register-session", TRUE, nullptr);
  g_signal_connect(s.gtk, "query-end", G_CALLBACK(on_query_end), &s);

  create_context();
  if (!s.media.start()) {
    std::fprintf(stderr, "corvocast: the media server cannot listen on 127.0.0.1\n");
    std::_Exit(101);
  }
  s.csp = content_security_policy(s.media.origin());
  allow_user_folders(s);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate_signal, &s);

  int status = g_application_run(G_APPLICATION(s.gtk), argc, argv);
  // The last window closed (or a second launch handed its files over): leave through the exit hook.
  s.app.exit(status);
}

}  // namespace shell
