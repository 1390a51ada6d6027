// A small X client that receives keys for the input tests: it maps a window, gives it the
// input focus, answers "ready <window id>" on its standard output, and then writes one line
// per key event of the window:
//
//   press KEYSYM NAME       the key symbol (hexadecimal, after Shift and the layout) and its name
//   release KEYSYM NAME
//
// and obeys commands on its standard input, answering "ok" (or "err <what>"):
//
//   grab        grabs the pointer, confined to the window, as games do
//   ungrab
//   maximise    marks the window maximised in both directions (_NET_WM_STATE)
//   quit        (also when the standard input closes)
//
// It reads the keyboard map again on every mapping change, as any client must. The window
// carries its process id (_NET_WM_PID).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::printf("err no display\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, 320, 200, 0,
                                         BlackPixel(dpy, scr), WhitePixel(dpy, scr));
  const long pid = getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(dpy, win);
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  // Xlib reads the keyboard map, and only then asks for notices of its changes, at the first
  // look-up: a change that comes between the two is never told, and its key codes keep their
  // old symbols in this client. The look-up is done here, before "ready", so that no change
  // made by a test can fall between them.
  (void)XKeysymToKeycode(dpy, XK_a);
  XSync(dpy, False);
  std::printf("ready %lu\n", win);
  std::fflush(stdout);

  std::string line;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        const char* name = XKeysymToString(sym);
        std::printf("%s %lx %s\n", e.type == KeyPress ? "press" : "release", sym,
                    name != nullptr ? name : "-");
        std::fflush(stdout);
      }
    }
    if (poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents == 0) continue;
    char c;
    if (read(0, &c, 1) <= 0) return 0;
    if (c != '\n') {
      line += c;
      continue;
    }
    std::string answer = "ok";
    if (line == "grab") {
      if (XGrabPointer(dpy, win, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, win, None,
                       CurrentTime) != GrabSuccess)
        answer = "err grab";
    } else if (line == "ungrab") {
      XUngrabPointer(dpy, CurrentTime);
    } else if (line == "maximise") {
      const Atom state[2] = {XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                             XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
      XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    } else if (line == "quit") {
      return 0;
    } else {
      answer = "err " + line;
    }
    line.clear();
    XSync(dpy, False);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
}
