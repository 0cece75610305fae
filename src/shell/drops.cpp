#include "shell/drops.h"

#include "shell/close.h"

#include <utility>

namespace shell {

namespace {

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

}  // namespace

void connect_drops(Shell &s) {
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
}

}  // namespace shell
