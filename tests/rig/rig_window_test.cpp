// The virtual display of the rig shows real GTK windows with their size hints.
#include "tests/rig/rig.h"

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
  auto pump = [] {
    while (gtk_events_pending()) gtk_main_iteration();
  };
  ASSERT_TRUE(rig::wait_until([&] {
    pump();
    return gtk_widget_get_mapped(window);
  }));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  ASSERT_EQ(width, 1080);
  ASSERT_EQ(height, 760);
  // The shrink is answered with the smallest size the hints allow; wait for that answer, not a fixed time.
  gtk_window_resize(GTK_WINDOW(window), 100, 100);
  EXPECT_TRUE(rig::wait_until([&] {
    pump();
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    return width != 1080 || height != 760;
  }));
  EXPECT_EQ(width, 820);
  EXPECT_EQ(height, 600);
  gtk_widget_destroy(window);
}

}  // namespace
