#include "shell/dialogs/owner.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zolt::shell::dialogs {

void SetOwner(GtkWindow* window, std::optional<std::uint32_t> parent_window) {
  gtk_window_set_keep_above(window, TRUE);
  if (!parent_window) return;
  auto* xid = new std::uint32_t(*parent_window);
  g_signal_connect_data(
      window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        GdkDisplay* display = gtk_widget_get_display(widget);
        if (!GDK_IS_X11_DISPLAY(display)) return;
        GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, *static_cast<std::uint32_t*>(data));
        if (parent == nullptr) return;  // Gone meanwhile: the dialog stands alone.
        gdk_window_set_transient_for(gtk_widget_get_window(widget), parent);
        g_object_unref(parent);
      }),
      xid, [](gpointer data, GClosure*) { delete static_cast<std::uint32_t*>(data); }, GConnectFlags{});
}

}  // namespace zolt::shell::dialogs
