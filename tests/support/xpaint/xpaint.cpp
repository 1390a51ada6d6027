// A small X client that draws known pictures for the tests, one command per line on its
// standard input; after each command it syncs with the server and answers "ok" (or
// "err <reason>") on its standard output.
//
//   fill X Y W H RRGGBB        solid rectangle on the root window
//   pattern X Y W H SEED       the pattern of zv/testing/x_pattern.hpp, pixel (0,0) at X,Y
//   window X Y W H RRGGBB      maps a plain window; answers "ok <id>"
//   move ID X Y                moves a window
//   unmap ID                   unmaps a window
//   cursor-font N              sets the root window's cursor to the font cursor N
//   cursor-bitmap              sets the root window's cursor to the known bitmap cursor
//   warp X Y                   moves the pointer (as a program does: no device motion)
//   motion X Y                 moves the pointer as a device would (XTest)
//   pointer                    where the pointer is on the root window: answers "ok X Y"
//   quit
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "zv/testing/x_pattern.hpp"

namespace {

int g_errors = 0;
char g_error_text[128];

int on_error(Display* dpy, XErrorEvent* e) {
  ++g_errors;
  XGetErrorText(dpy, e->error_code, g_error_text, sizeof g_error_text);
  return 0;
}

void answer(Display* dpy, const std::string& extra = {}) {
  XSync(dpy, False);
  if (g_errors != 0) {
    std::cout << "err " << g_error_text << std::endl;
    g_errors = 0;
  } else {
    std::cout << "ok" << (extra.empty() ? "" : " ") << extra << std::endl;
  }
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::cout << "err no display" << std::endl;
    return 1;
  }
  XSetErrorHandler(on_error);
  const int scr = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, scr);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "fill") {
      int x, y;
      unsigned w, h;
      std::string rgb;
      in >> x >> y >> w >> h >> rgb;
      XSetForeground(dpy, gc, std::strtoul(rgb.c_str(), nullptr, 16));
      XFillRectangle(dpy, root, gc, x, y, w, h);
      answer(dpy);
    } else if (cmd == "pattern") {
      int x, y;
      unsigned w, h, seed;
      in >> x >> y >> w >> h >> seed;
      std::vector<std::uint32_t> px(std::size_t{w} * h);
      for (unsigned j = 0; j < h; ++j)
        for (unsigned i = 0; i < w; ++i)
          px[std::size_t{j} * w + i] = zv::testing::pattern_pixel(seed, i, j);
      XImage* img =
          XCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, 0,
                       reinterpret_cast<char*>(px.data()), w, h, 32, static_cast<int>(w * 4));
      img->byte_order = LSBFirst;
      XPutImage(dpy, root, gc, img, 0, 0, x, y, w, h);
      img->data = nullptr;
      XDestroyImage(img);
      answer(dpy);
    } else if (cmd == "window") {
      int x, y;
      unsigned w, h;
      std::string rgb;
      in >> x >> y >> w >> h >> rgb;
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = std::strtoul(rgb.c_str(), nullptr, 16);
      Window win = XCreateWindow(dpy, root, x, y, w, h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
      XMapRaised(dpy, win);
      answer(dpy, std::to_string(win));
    } else if (cmd == "move") {
      unsigned long id;
      int x, y;
      in >> id >> x >> y;
      XMoveWindow(dpy, id, x, y);
      answer(dpy);
    } else if (cmd == "unmap") {
      unsigned long id;
      in >> id;
      XUnmapWindow(dpy, id);
      answer(dpy);
    } else if (cmd == "cursor-font") {
      unsigned shape;
      in >> shape;
      XDefineCursor(dpy, root, XCreateFontCursor(dpy, shape));
      answer(dpy);
    } else if (cmd == "cursor-bitmap") {
      // Source bits: the left eight columns; mask bits: the top eight rows.
      constexpr unsigned n = zv::testing::kBitmapCursorSize;
      unsigned char src[n * n / 8], mask[n * n / 8];
      for (unsigned row = 0; row < n; ++row) {
        src[row * 2] = 0xFF;  // bitmaps are least significant bit first
        src[row * 2 + 1] = 0x00;
        mask[row * 2] = mask[row * 2 + 1] = row < 8 ? 0xFF : 0x00;
      }
      Pixmap s = XCreateBitmapFromData(dpy, root, reinterpret_cast<char*>(src), n, n);
      Pixmap m = XCreateBitmapFromData(dpy, root, reinterpret_cast<char*>(mask), n, n);
      XColor fg{}, bg{};
      fg.red = 0xFFFF;
      bg.blue = 0xFFFF;
      fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
      Cursor c = XCreatePixmapCursor(dpy, s, m, &fg, &bg, zv::testing::kBitmapCursorHotX,
                                     zv::testing::kBitmapCursorHotY);
      XDefineCursor(dpy, root, c);
      XFreePixmap(dpy, s);
      XFreePixmap(dpy, m);
      answer(dpy);
    } else if (cmd == "warp") {
      int x, y;
      in >> x >> y;
      XWarpPointer(dpy, None, root, 0, 0, 0, 0, x, y);
      answer(dpy);
    } else if (cmd == "motion") {
      int x, y;
      in >> x >> y;
      XTestFakeMotionEvent(dpy, scr, x, y, CurrentTime);
      answer(dpy);
    } else if (cmd == "pointer") {
      Window root_ret = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
      answer(dpy, std::to_string(rx) + " " + std::to_string(ry));
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
