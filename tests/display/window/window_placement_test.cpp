// Where a window in a frame goes: as the settings ask where that fits the
// display's usable area, else as large as fits at the same aspect, centred.

#include <gtest/gtest.h>

#include "display/window/native_window.hpp"

namespace kelvra2::test {
namespace {

using platform::WindowBorders;
using platform::WindowPoint;
using platform::WindowRect;
using platform::WindowSize;

TEST(WindowPlacement, FitsTheUsableAreaOfTheDisplay) {
    struct Case {
        const char* what;
        WindowSize wanted;
        WindowPoint place;
        WindowRect usable;
        WindowBorders borders;
        WindowRect placed;
    };
    const WindowRect desktop{0, 0, 1280, 800};
    const Case cases[] = {
        {"fits where it is", {1280, 720}, {100, 80}, {0, 0, 1920, 1080}, {}, {100, 80, 1280, 720}},
        {"fits, moved back inside", {1280, 720}, {1000, 600}, {0, 0, 1920, 1080}, {}, {640, 360, 1280, 720}},
        {"fits, moved off the panel", {640, 360}, {-50, 0}, {0, 32, 1280, 768}, {}, {0, 32, 640, 360}},
        {"exactly the area", {1280, 800}, {300, 300}, desktop, {}, {0, 0, 1280, 800}},
        {"too wide: width decides", {1920, 1080}, {320, 268}, desktop, {}, {0, 40, 1280, 720}},
        {"too tall: height decides", {960, 1080}, {0, 0}, desktop, {}, {284, 0, 711, 800}},
        {"the same shape as the area", {1920, 1200}, {0, 0}, desktop, {}, {0, 0, 1280, 800}},
        // A panel at the top and the window manager's frame take room.
        {"panel and frame", {1920, 1080}, {0, 0}, {0, 32, 1366, 736}, {30, 2, 2, 2}, {57, 62, 1251, 704}},
        {"fits inside its frame", {1276, 700}, {0, 0}, desktop, {30, 2, 2, 2}, {2, 30, 1276, 700}},
        {"second display", {1920, 1080}, {0, 0}, {1920, 0, 1280, 1024}, {}, {1920, 152, 1280, 720}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display::fit_window(c.wanted, c.place, c.usable, c.borders), c.placed) << c.what;
    }
}

}  // namespace
}  // namespace kelvra2::test
