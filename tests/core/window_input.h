// Input for the real window's tests, handed to GTK as a real device's would
// be (main loop only): the page sees a user's gesture, which a script alone
// never is.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zl::test {

// The main window's web view, once it is on screen; null before.
inline GtkWidget* main_web_view() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* view = nullptr;
  // The view lies in the window, in the overlay that can cover it.
  for (GList* l = toplevels; l && !view; l = l->next)
    for (GtkWidget* w = GTK_WIDGET(l->data); w && !view && GTK_IS_BIN(w); w = gtk_bin_get_child(GTK_BIN(w)))
      if (WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)))) view = gtk_bin_get_child(GTK_BIN(w));
  g_list_free(toplevels);
  return view && gtk_widget_get_window(view) ? view : nullptr;
}

}  // namespace zl::test
