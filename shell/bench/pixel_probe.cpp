// tolmar-pixel-probe: waits until the screen pixel at (X, Y) matches and prints the wall-clock time of that
// moment in nanoseconds since 1970; exits 1 after TIMEOUT_MS without a match. Used by scripts/bench-desktop
// to time the first page pixel far more finely than a screenshot tool can.
//   tolmar-pixel-probe white|dark X Y TIMEOUT_MS
//   white: exactly (255, 255, 255); dark: not black, and red + green + blue below 200
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s white|dark X Y TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int x = std::atoi(argv[2]);
    const int y = std::atoi(argv[3]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[4]));
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    while (std::chrono::steady_clock::now() < deadline) {
        XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image != nullptr) {
            unsigned long pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
            bool match = mode == "white" ? (r == 255 && g == 255 && b == 255) : (pixel != 0 && r + g + b < 200);
            if (match) {
                auto now = std::chrono::system_clock::now().time_since_epoch();
                std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(now).count()));
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}
