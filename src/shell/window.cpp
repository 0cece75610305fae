// The window and its lifecycle: the application's signals, the view's set-up, closing, the session's end.
#include "shell/window.h"

#include "bundle_id.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/close.h"
#include "shell/commands.h"
#include "shell/drops.h"
#include "shell/folders.h"
#include "shell/i18n.h"
#include "shell/page_bridge.h"
#include "shell/page_watch.h"
#include "shell/test_hooks.h"

#include <glib-unix.h>

#include <cstdio>
#include <future>
#include <memory>
#include <pthread.h>

namespace shell {

namespace {

gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  return may_close(s.app) ? FALSE : TRUE;
}

// The page follows the window's own active state: the document's blur also comes when the focus merely leaves the
// web view within the window.
void on_active(GObject *window, GParamSpec *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  s.app.emit("window-focus", gtk_window_is_active(GTK_WINDOW(window)) == TRUE);
}

void on_destroy(GtkWidget *, gpointer self) {
  auto &s = *static_cast<Shell *>(self);
  s.view = nullptr;
  s.window = nullptr;
  s.held.clear();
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

// The application icon of the hicolor theme under the install's share folder (beside bin/; the build puts one
// there too), else the theme's icon of that name.
void set_window_icon(GtkWindow *window) {
  gtk_window_set_icon_name(window, cc::kBundleId);
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return;
  gchar *bin = g_path_get_dirname(exe);
  gchar *icon = g_build_filename(bin, "..", "share", "icons", "hicolor", "scalable", "apps", nullptr);
  gchar *file = g_strconcat(icon, "/", cc::kBundleId, ".svg", nullptr);
  if (g_file_test(file, G_FILE_TEST_IS_REGULAR)) gtk_window_set_icon_from_file(window, file, nullptr);
  g_free(file);
  g_free(icon);
  g_free(bin);
  g_free(exe);
}

void create_window(Shell &s) {
  if (s.window) return;
  WebKitWebContext *context = webkit_web_context_new();
  auto languages = i18n::preferred_languages();
  std::vector<const char *> tags;
  for (const auto &tag : languages) tags.push_back(tag.c_str());
  tags.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, tags.data());
  register_page_schemes(s, context);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *bridge = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  add_hook_scripts(s, content);
  connect_page_requests(s, content);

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
  connect_page_navigation(s);
  watch_page(s);
  connect_drops(s);

  GtkWidget *window = gtk_application_window_new(s.gtk);
  s.window = GTK_WINDOW(window);
  gtk_window_set_title(s.window, kProductName);
  set_window_icon(s.window);
  gtk_window_set_default_size(s.window, 1080, 760);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(s.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), &s);
  watch_record_key(s);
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

int run(int argc, char **argv) {
  static Shell s;  // lives until exit, which never runs destructors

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
  install_test_hooks(s);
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
