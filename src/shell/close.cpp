/*
 * Decides whether the window may close, converts local file URLs to paths, and handles documents
 * the system asks to open. Each document's path is stored as the pending open and announced as an
 * "open-file" event.
 */
#include "shell/close.h"

#include "shell/save_jobs.h"

#include "utf8.h"

#include <glib.h>

namespace shell {

bool may_close(App &app) {
  // An unset recording hook counts as not recording.
  if (app.recording_active && app.recording_active()) {
    app.emit("close-blocked", "err.closeWhileRecording");
    return false;
  }
  // The backend's own count too: a page that was reloaded under a running export no longer reports it.
  if (!app.state().busy.load(std::memory_order_relaxed) && !save_job_running(app)) return true;
  app.emit("quit-requested", nullptr);
  return false;
}

std::optional<std::string> file_url_to_path(const std::string &url) {
  GUri *uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> out;
  const char *scheme = g_uri_get_scheme(uri);
  const char *host = g_uri_get_host(uri);
  const char *path = g_uri_get_path(uri);
  bool local_host = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
  if (scheme && g_ascii_strcasecmp(scheme, "file") == 0 && local_host && path && path[0] == '/') {
    std::string joined;
    gchar **segments = g_strsplit(path + 1, "/", -1);
    for (gchar **s = segments; *s; ++s) {
      GBytes *bytes = g_uri_unescape_bytes(*s, -1, nullptr, nullptr);
      joined += '/';
      if (bytes) {
        gsize size = 0;
        auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
        joined.append(data, size);
        g_bytes_unref(bytes);
      } else {
        joined += *s;  // a malformed escape stays as written
      }
    }
    g_strfreev(segments);
    out = cc::utf8_sanitize(joined.empty() ? "/" : joined);
  }
  g_uri_unref(uri);
  return out;
}

bool open_document(App &app, const std::string &url) {
  auto path = file_url_to_path(url);
  if (!path) return false;
  {
    // The lock guards pending_open against readers on other threads; the event is emitted only
    // after it is released.
    std::lock_guard guard(app.state().pending_lock);
    app.state().pending_open = *path;
  }
  app.emit("open-file", *path);
  return true;
}

}  // namespace shell
