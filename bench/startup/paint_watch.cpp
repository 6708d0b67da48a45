// paint_watch: tells when a process's window is on screen and when the page
// in it has painted its first content, the same way for any program.
//
//   paint_watch            (reads commands on standard input)
//
// For each line "watch <pid>" it watches the X display ($DISPLAY) until a
// top-level window of that process (or of a process it started) is mapped,
// and then until the middle of that window shows content: at least
// kContentPixels pixels of a box around the window's centre differ from the
// colour at the box's corner (the page's background). Only what the X server
// holds on screen counts, so a frame counts once it has reached the screen,
// whichever way the program draws it. It answers with the CLOCK_MONOTONIC
// times (the clock of Node's process.hrtime) in nanoseconds:
//   mapped <ns>
//   painted <ns>
// or "timeout" after 30 s. A line "stop" ends the current watch (answered
// with "stopped"); end of input ends the program.
//
// Polling every 2 ms costs little next to the programs it watches: one
// XGetImage of the box (some 450 KB) per poll once the window is mapped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr int kBoxWidth = 480;
constexpr int kBoxHeight = 240;
constexpr int kContentPixels = 1000;
constexpr int kPollMs = 2;
constexpr long long kTimeoutNs = 30'000'000'000LL;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

long parent_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After ") " come the state and the parent's id.
    return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

bool descends_from(long pid, long root) {
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
        if (pid == root) return true;
        pid = parent_of(pid);
    }
    return false;
}

long window_pid(Display* dpy, Window w, Atom net_wm_pid) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(dpy, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (format == 32 && count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

struct Placement {
    Window window;
    int x, y, width, height;  // on the root window
};

// A mapped top-level window of `root_pid`'s process tree, at least 200 px wide.
std::optional<Placement> find_window(Display* dpy, long root_pid, Atom net_wm_pid) {
    Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Placement> found;
    for (unsigned i = count; i-- > 0 && !found;) {  // topmost first
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 200) continue;
        long pid = window_pid(dpy, children[i], net_wm_pid);
        if (pid <= 0 || !descends_from(pid, root_pid)) continue;
        found = Placement{children[i], a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return found;
}

// Pixels of the box around the window's centre that differ from its corner.
int content_pixels(Display* dpy, const Placement& p) {
    int w = std::min(kBoxWidth, p.width), h = std::min(kBoxHeight, p.height);
    int x = p.x + (p.width - w) / 2, y = p.y + (p.height - h) / 2;
    // Only what lies on the screen can be read back.
    x = std::max(0, std::min(x, DisplayWidth(dpy, DefaultScreen(dpy)) - w));
    y = std::max(0, std::min(y, DisplayHeight(dpy, DefaultScreen(dpy)) - h));
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long bg = XGetPixel(img, 0, 0);
    auto differs = [bg](unsigned long px) {
        int d = 0;
        for (int shift = 0; shift < 24; shift += 8)
            d += std::abs(int((px >> shift) & 0xff) - int((bg >> shift) & 0xff));
        return d > 24;
    };
    int n = 0;
    if (img->bits_per_pixel == 32) {
        for (int row = 0; row < h; ++row) {
            auto* line = reinterpret_cast<const uint32_t*>(img->data + row * img->bytes_per_line);
            for (int col = 0; col < w; ++col) n += differs(line[col]);
        }
    } else {
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) n += differs(XGetPixel(img, col, row));
    }
    XDestroyImage(img);
    return n;
}

// Waits for a line on standard input for at most `ms`; "" when none came.
std::string read_line(int ms, bool& eof) {
    static std::string buffer;
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return "";
        char chunk[256];
        ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0) {
            eof = true;
            return "";
        }
        buffer.append(chunk, static_cast<size_t>(got));
        ms = 0;
    }
}

void watch(Display* dpy, long pid, Atom net_wm_pid, bool& eof) {
    long long deadline = now_ns() + kTimeoutNs;
    bool mapped = false;
    while (now_ns() < deadline) {
        if (auto p = find_window(dpy, pid, net_wm_pid)) {
            long long t = now_ns();
            if (!mapped) {
                std::printf("mapped %lld\n", t);
                std::fflush(stdout);
                mapped = true;
            }
            if (content_pixels(dpy, *p) >= kContentPixels) {
                std::printf("painted %lld\n", t);
                std::fflush(stdout);
                return;
            }
        }
        std::string line = read_line(kPollMs, eof);
        if (eof) return;
        if (line == "stop") {
            std::printf("stopped\n");
            std::fflush(stdout);
            return;
        }
    }
    std::printf("timeout\n");
    std::fflush(stdout);
}

}  // namespace

int main() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "paint_watch: cannot open the display\n");
        return 1;
    }
    Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    // A window that goes away between listing and reading is not an error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::printf("ready\n");
    std::fflush(stdout);
    bool eof = false;
    while (!eof) {
        std::string line = read_line(-1, eof);
        if (line.rfind("watch ", 0) == 0) watch(dpy, std::strtol(line.c_str() + 6, nullptr, 10), net_wm_pid, eof);
    }
    XCloseDisplay(dpy);
    return 0;
}
