// Input to the X server on $DISPLAY, as a window manager or a user would give it:
//   x_input close WINDOW_ID   a WM_DELETE_WINDOW client message to the window
//   x_input click X Y         the pointer to root position X,Y and a left click there (XTest)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>

namespace {

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

// Through XTest, so the toolkit sees real device events rather than sent ones.
bool click(Display* d, int x, int y) {
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, Button1, True, CurrentTime);
  XTestFakeButtonEvent(d, Button1, False, CurrentTime);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool closing = argc == 3 && std::strcmp(argv[1], "close") == 0;
  bool clicking = argc == 4 && std::strcmp(argv[1], "click") == 0;
  if (!closing && !clicking) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  bool done = true;
  if (closing)
    close_window(d, static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  else
    done = click(d, std::atoi(argv[2]), std::atoi(argv[3]));
  XSync(d, False);
  XCloseDisplay(d);
  return done ? 0 : 1;
}
