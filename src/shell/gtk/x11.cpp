/*
 * Hands the loss of the X connection to one process-wide callback and reads the X server's clock.
 */
#include "shell/gtk/x11.h"

#include <gdk/gdkx.h>
#include <unistd.h>

namespace harbrine::gtk {

namespace {

void (*g_lost)(void*) = nullptr;
void* g_lost_data = nullptr;

int on_io_error(Display*) {
  if (g_lost) g_lost(g_lost_data);
  _exit(1);  // libX11 would exit() under threads still running
}

}  // namespace

void on_x11_connection_lost(GdkDisplay* display, void (*lost)(void* data), void* data) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // Stored before the handler is installed, so on_io_error finds them set; a later call replaces
  // both.
  g_lost = lost;
  g_lost_data = data;
  XSetIOErrorHandler(&on_io_error);
}

uint32_t x11_server_time(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

}  // namespace harbrine::gtk
