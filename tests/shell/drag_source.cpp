// A small GTK drag source for the window tests: a window at (x, y) whose whole area starts a real XDND drag,
// offering file URIs (text/uri-list) or plain text. Prints "ready" once shown and "end" when a drag ends.
//   drag_source X Y uris FILE...   |   drag_source X Y text WORDS
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> values;
bool as_uris = true;

void on_get(GtkWidget *, GdkDragContext *, GtkSelectionData *data, guint, guint, gpointer) {
  if (as_uris) {
    std::vector<gchar *> uris;
    for (const auto &file : values) uris.push_back(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    for (gchar *uri : uris) g_free(uri);
  } else {
    gtk_selection_data_set_text(data, values.empty() ? "" : values[0].c_str(), -1);
  }
}

void on_end(GtkWidget *, GdkDragContext *, gpointer) {
  std::printf("end\n");
  std::fflush(stdout);
}

gboolean on_shown(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) return 2;
  gtk_init(&argc, &argv);
  as_uris = std::strcmp(argv[3], "uris") == 0;
  for (int i = 4; i < argc; ++i) values.push_back(argv[i]);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget *area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new(as_uris ? "files" : "text"));
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  if (as_uris)
    gtk_drag_source_add_uri_targets(area);
  else
    gtk_drag_source_add_text_targets(area);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(300, on_shown, nullptr);
  gtk_main();
  return 0;
}
