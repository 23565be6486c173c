// GDK's X11 half, for the backend files that ask the display for X11 things. Xlib names its
// functions' result type with a macro `Status`, which would rename the shell's own type of that
// name in every line that follows; the macro goes again here (the backend never spells Xlib's).
#pragma once

#include <gdk/gdkx.h>

#undef Status
