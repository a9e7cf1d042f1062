#include "shell/gtk/x11.h"

#include <gdk/gdkx.h>

namespace harbrine::gtk {

uint32_t x11_server_time(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_get_server_time(window);
}

}  // namespace harbrine::gtk
