#pragma once
// The application icon: the PNG files rendered from icons/*.svg at build
// time, in the usual sizes, and setting them on a window.

#include <cstddef>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace zoduraz::icon {

struct Png {
    int size;  // width and height in pixels
    const unsigned char* data;
    std::size_t length;
};

// Every size, smallest first (generated).
const std::vector<Png>& pngs();

// Sets the icon in every size on the window (the window manager and the
// task bar pick the size they show). A PNG that cannot be decoded is left out.
void set_window_icons(GtkWindow* window);

}  // namespace zoduraz::icon
