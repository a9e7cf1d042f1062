// The few X11 calls of the shell, apart: Xlib's macros (Status, None, Bool)
// clash with our own names.
#pragma once

#include <cstdint>

typedef struct _GdkWindow GdkWindow;

namespace harbrine::gtk {

// The X server's time now (a round trip); 0 when the window is not on X11.
uint32_t x11_server_time(GdkWindow* window);

}  // namespace harbrine::gtk
