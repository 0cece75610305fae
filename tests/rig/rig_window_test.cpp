// The virtual display of the rig shows real GTK windows with their size hints.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace {

TEST(WindowRig, WindowAppearsWithItsMinimumSize) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "rig");
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  gtk_widget_show_all(window);
  for (int i = 0; i < 200 && !gtk_widget_get_mapped(window); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
  }
  ASSERT_TRUE(gtk_widget_get_mapped(window));
  gtk_window_resize(GTK_WINDOW(window), 100, 100);
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(5000);
  }
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  EXPECT_GE(width, 820);
  EXPECT_GE(height, 600);
  gtk_widget_destroy(window);
}

}  // namespace
