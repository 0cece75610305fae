/*
 * Bridges the page and the backend. Two schemes serve the bundled assets (corvo:) and one-shot
 * binary answers (corvo-bin:). Script messages carry requests, which are parsed inline or on the
 * pool, dispatched as commands or services, and answered once through the message's reply. Events
 * and channel messages go to the page through its window.__corvo object, held back until a load
 * has been committed. Navigation is kept on the app origin.
 */
#include "shell/page_bridge.h"

#include "core/fields.h"
#include "shell/assets.h"
#include "shell/page_watch.h"
#include "shell/save_jobs.h"
#include "shell/test_hooks.h"
#include "shell/token.h"

#include <libsoup/soup.h>

#include <cstring>
#include <memory>

namespace shell {

namespace {

void when_committed(Shell &s, std::function<void()> delivery) {
  if (!s.view) return;  // the page is gone: nothing to deliver to
  if (!s.committed) {
    s.held.push_back(std::move(delivery));
    return;
  }
  delivery();
}

void call_page(Shell &s, const char *body, GVariant *arguments) {
  // Sinking takes ownership of the floating variant from the builder, so the unref below frees it
  // whether or not a view exists to call.
  g_variant_ref_sink(arguments);
  if (s.view)
    webkit_web_view_call_async_javascript_function(s.view, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  g_variant_unref(arguments);
}

void finish(WebKitURISchemeRequest *request, int status, const char *type, std::string body,
            const std::vector<std::pair<const char *, std::string>> &headers) {
  // The body is copied into a GLib buffer that the stream frees with g_free, since the std::string
  // is gone once finish returns. The extra byte keeps the buffer non-null for an empty body, as
  // g_malloc(0) returns null.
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
  // The host is compared ignoring case; any other host, or none, gives nullopt and so a 404.
  if (host && g_ascii_strcasecmp(host, "localhost") == 0) path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return path;
}

void on_app_scheme(WebKitURISchemeRequest *request, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  // Every answer of the app scheme, 404 included, carries the content security policy and nosniff.
  std::vector<std::pair<const char *, std::string>> headers = {{"Content-Security-Policy", s.csp},
                                                               {"X-Content-Type-Options", "nosniff"}};
  auto path = local_path(request);
  // An empty path or "/" serves the index page.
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
  // The leading "/" is dropped to get the token; a path of just "/" never matches.
  auto it = path && path->size() > 1 ? s.binaries.find(path->substr(1)) : s.binaries.end();
  if (it == s.binaries.end()) {
    finish(request, 404, "text/plain", "not found", headers);
    return;
  }
  std::string bytes = std::move(it->second);
  // Each answer is served once: after the first fetch its token answers 404.
  s.binaries.erase(it);
  finish(request, 200, "application/octet-stream", std::move(bytes), headers);
}

// ---- page → backend ----

cc::json reply_of(Shell &s, const Outcome &outcome) {
  if (!outcome.ok) return cc::json{{"ok", false}, {"error", outcome.error}};
  if (outcome.bytes) {
    std::string token = random_token();
    // The bytes are copied under a fresh random token, and the page gets the URL to fetch them
    // from corvo-bin.
    s.binaries[token] = *outcome.bytes;
    return cc::json{{"ok", true}, {"value", {{"binary", std::string(kBinaryOrigin) + "/" + token}}}};
  }
  return cc::json{{"ok", true}, {"value", outcome.value}};
}

bool from_app_origin(Shell &s) {
  const char *uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
  return uri && g_str_has_prefix(uri, "corvo://localhost/");
}

// E.g. a 100 KB message is parsed on the main loop, while a 300 KB one goes to the pool.
constexpr std::size_t kParseInlineBytes = 256 * 1024;  // larger requests are parsed off the main loop

void handle_request(Shell &s, const cc::Result<cc::json> &request, Responder respond) {
  if (!request || !request->is_object()) {
    // A parse failure carries its reason, while valid JSON that is not an object answers plain
    // "bad request".
    respond(Outcome::fail(request ? "bad request" : "bad request: " + request.error()));
    return;
  }
  core::Fields fields(*request);
  std::string kind = fields.str("kind");
  // Missing args count as an empty object.
  cc::json args = request->value("args", cc::json::object());
  if (kind == "invoke") {
    std::string cmd = fields.str("cmd");
    if (fields.failed()) {
      respond(Outcome::fail("bad request: " + fields.reason()));
    } else {
      if (is_save_job(cmd))
        respond = [&s, respond = std::move(respond)](const Outcome &outcome) {
          respond(outcome);
          confirm_save_heard(s);
        };
      // dispatch_command returns false when no command has that name.
      if (!dispatch_command(s.app, cmd, args, respond)) respond(Outcome::fail(not_found_text(cmd)));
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
  // The reply and the JS context are kept referenced until respond runs, which may be after this
  // handler returns; respond drops both, so it must run exactly once.
  webkit_script_message_reply_ref(reply);
  JSCContext *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Called exactly once, on the main loop.
  Responder respond = [&s, reply, context](const Outcome &outcome) {
    std::string text = page_text(reply_of(s, outcome));
    JSCValue *value = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  char *json_text = jsc_value_to_json(message, 0);
  std::string text = json_text ? json_text : "";
  g_free(json_text);
  // The size is checked on the serialised text, before any parsing.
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
      // The parsed result sits in a shared_ptr, so copies of the posted closure share one
      // document.
      auto request = std::make_shared<cc::Result<cc::json>>(core::parse_strict(text));
      s.app.post([&s, request, respond = std::move(respond)]() mutable {
        handle_request(s, *request, std::move(respond));
      });
    });
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Returning FALSE leaves responses to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto *navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = webkit_uri_request_get_uri(request);
  // Only navigation actions to the app origin are allowed; new-window actions never reach use().
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, "corvo://localhost/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never leave the app origin, never open a window: a link the user clicked goes to the system's handler.
  if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action))
    open_url(uri);
  // Everything else is refused, including links opened outside, so the view never leaves the app
  // page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  // A new load resets both flags, so later deliveries wait for its commit.
  if (event == WEBKIT_LOAD_STARTED) s.committed = s.loaded = false;
  if (event == WEBKIT_LOAD_FINISHED) s.loaded = true;
  if (event != WEBKIT_LOAD_COMMITTED) return;
  s.committed = true;
  // The loop stops as soon as committed turns false again, leaving the rest held for the next
  // commit.
  while (!s.held.empty() && s.committed) {
    auto delivery = std::move(s.held.front());
    s.held.pop_front();
    delivery();
  }
}

}  // namespace

std::string page_text(const cc::json &value) {
  // Strings with invalid UTF-8 get replacement characters instead of making dump throw.
  return value.dump(-1, ' ', false, cc::json::error_handler_t::replace);
}

void register_page_schemes(Shell &s, WebKitWebContext *context) {
  webkit_web_context_register_uri_scheme(context, "corvo", on_app_scheme, &s, nullptr);
  webkit_web_context_register_uri_scheme(context, "corvo-bin", on_binary_scheme, &s, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  for (const char *scheme : {"corvo", "corvo-bin"}) {
    // Both schemes are marked secure and CORS-enabled, so the page on corvo: can fetch binary
    // answers from corvo-bin:, which lets the app origin in.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

void connect_page_requests(Shell &s, WebKitUserContentManager *content) {
  // The "::corvo" detail matches the handler name registered next, the name the page posts to.
  g_signal_connect(content, "script-message-with-reply-received::corvo", G_CALLBACK(on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvo", nullptr);
}

void connect_page_navigation(Shell &s) {
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
}

void deliver_event(Shell &s, const std::string &event, const cc::json &payload) {
  hook_log(s, cc::json{{"event", event}, {"payload", payload}});
  // A refused close waits on the page: make sure the page can still answer.
  if (event == "quit-requested" || event == "close-blocked") probe_page(s);
  // The payload is serialised now and captured by value, so the page sees it as it was at this
  // call.
  when_committed(s, [&s, event, text = page_text(payload)] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(text.c_str()));
    // The payload goes as JSON text and is parsed in the page; if window.__corvo is not set up yet
    // the event is silently dropped.
    call_page(s, "window.__corvo && window.__corvo._emit(e, JSON.parse(p));", g_variant_builder_end(&args));
  });
}

void deliver_message(Shell &s, int64_t channel, const cc::json &message) {
  when_committed(s, [&s, channel, text = page_text(message)] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "c", g_variant_new_int64(channel));
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(text.c_str()));
    // Channel messages take the same path as events, addressed by the 64-bit channel number.
    call_page(s, "window.__corvo && window.__corvo._message(c, JSON.parse(m));", g_variant_builder_end(&args));
  });
}

std::string content_security_policy(const std::string &media_origin) {
  // The media server's origin is let in only for images and media, so <audio> can play from it;
  // fetch and XHR may only reach corvo-bin:.
  return "default-src 'self'; "
         "connect-src corvo-bin:; "
         "img-src 'self' data: blob: " + media_origin + "; "
         "media-src 'self' blob: " + media_origin + "; "
         "font-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "base-uri 'none'";
}

}  // namespace shell
