// The few X11 calls of the shell, apart: Xlib's macros (Status, None, Bool)
// clash with our own names.
#pragma once

#include <cstdint>

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkDisplay GdkDisplay;

namespace harbrine::gtk {

// The X server's time now (a round trip); 0 when the window is not on X11.
uint32_t x11_server_time(GdkWindow* window);

// On X11, replaces GDK's handler of a lost connection (which ends the
// process at once) with `lost`, which must not return. Elsewhere nothing.
void on_x11_connection_lost(GdkDisplay* display, void (*lost)(void* data), void* data);

}  // namespace harbrine::gtk
