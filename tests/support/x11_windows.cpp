#include "tests/support/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>
#include <vector>

namespace kelvra2::test {
namespace {

// The bytes of a text property, whatever its encoding.
std::string property_text(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &remaining, &data) == Success &&
        data != nullptr && format == 8) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
}

// A window's title: the EWMH name when it has one, else its ICCCM name
// (which programs that set UTF-8 titles store as UTF-8 too).
bool titled(Display* display, Window window, const std::string& title) {
    return property_text(display, window, XInternAtom(display, "_NET_WM_NAME", False)) == title ||
           property_text(display, window, XA_WM_NAME) == title;
}

Window find_titled(Display* display, const std::string& title) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        if (titled(display, children[i], title)) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Windows come and go while the list is read (the program under test makes
// and drops windows of its own), so a request about a window that is gone
// by then fails; the default handler would end the test process for it.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<XWindowState> window_titled(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    const auto previous_handler = XSetErrorHandler(ignore_x_error);
    std::optional<XWindowState> state;
    XWindowAttributes attributes{};
    if (const Window window = find_titled(display, title);
        window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
        state = XWindowState{attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), attributes.map_state == IsViewable};
    }
    XCloseDisplay(display);
    XSetErrorHandler(previous_handler);
    return state;
}

bool close_window_titled(const std::string& title, std::chrono::milliseconds timeout) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const auto previous_handler = XSetErrorHandler(ignore_x_error);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Window window = 0;
    while ((window = find_titled(display, title)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (window != 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
    }
    XCloseDisplay(display);
    XSetErrorHandler(previous_handler);
    return window != 0;
}

}  // namespace kelvra2::test
