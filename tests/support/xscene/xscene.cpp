// A small X client that keeps something moving on the root window, for a desktop that is
// streamed without a user in front of it (scripts/run) and for the end-to-end benchmark.
//
//   zv-test-xscene [--scene clock|typing|scroll|noise|picture] [--fps N] [--frames N]
//                  [--region WxH+X+Y] [--dump FILE] [--grain N]
//                  [--bands N]
//
//   clock    a digital clock (hours, minutes, seconds in block digits) and a bar that sweeps
//            once a minute, redrawn --fps times a second (default 2): a slow, small change
//   typing   glyph-sized blocks written one per frame at a cursor that runs along the lines
//            of a page, as text being typed; the page starts over when it is full
//   scroll   the whole screen moves up by 8 rows per frame and a new band of text-like blocks
//            comes in at the bottom, as a long document scrolled
//   noise    fine grain (each channel within a few levels of mid-grey) over the whole scene;
//            every frame puts new grain over one of its bands (four unless --bands) in turn, so
//            that its cost follows the encoder's quantiser (OpenH264 at 1280x720 and 30 frames a
//            second: up to about 3 Mbit/s, and as little as its target asks below that)
//   picture  the synthetic desktop of zv/testing/desktop_picture.hpp (frame 0), drawn once and
//            left alone, and a ticker: a square of kTickerSize pixels in the lower right
//            corner whose colour changes every frame, so that the screen keeps changing
//            while the rest of it is a known, still picture
//
// --grain sets the noise scene's grain: each channel within ±N levels of mid-grey (default 12,
// 1 to 127), --bands the number of bands it renews one per frame (default 4, 1 to 64).
// --region keeps the scene inside that rectangle of the screen (default: the whole screen).
// --dump writes the whole screen as the server holds it once the first picture is drawn
// (XGetImage of the root window) to FILE as a binary PPM (P6), before "ready".
// It prints "ready" once the first picture is on the server, then one frame every 1/fps s
// on absolute deadlines (a late frame is not made up), until --frames frames (0 = no end)
// or until it is killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zv/testing/desktop_picture.hpp"
#include "zv/testing/x_pattern.hpp"

namespace {

constexpr int kGlyphW = 9;
constexpr int kGlyphH = 16;
constexpr int kScrollStep = 8;

struct Options {
  std::string scene = "clock";
  double fps = 0;
  long frames = 0;
  int rw = 0, rh = 0, rx = 0, ry = 0;
  std::string dump;
  int grain = 12;
  long bands = 4;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--scene") {
      o.scene = v;
    } else if (a == "--fps") {
      o.fps = std::strtod(v, nullptr);
    } else if (a == "--frames") {
      o.frames = std::strtol(v, nullptr, 10);
    } else if (a == "--grain") {
      o.grain = static_cast<int>(std::strtol(v, nullptr, 10));
      if (o.grain < 1 || o.grain > 127) return false;
    } else if (a == "--bands") {
      o.bands = std::strtol(v, nullptr, 10);
      if (o.bands < 1 || o.bands > 64) return false;
    } else if (a == "--dump") {
      o.dump = v;
    } else if (a == "--region") {
      if (std::sscanf(v, "%dx%d+%d+%d", &o.rw, &o.rh, &o.rx, &o.ry) != 4 || o.rw <= 0 || o.rh <= 0)
        return false;
    } else {
      return false;
    }
  }
  if (o.fps <= 0) o.fps = o.scene == "clock" ? 2 : 60;
  return o.scene == "clock" || o.scene == "typing" || o.scene == "scroll" || o.scene == "noise" ||
         o.scene == "picture";
}

// A small deterministic generator, so two runs draw the same pictures.
struct Lcg {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// The part of the root window the scene draws in; coordinates are relative to it.
struct Canvas {
  Display* dpy;
  Window root;
  GC gc;
  int w, h;
  int ox = 0, oy = 0;
  void fill(unsigned long rgb, int x, int y, int cw, int ch) {
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root, gc, ox + x, oy + y, static_cast<unsigned>(std::max(cw, 0)),
                   static_cast<unsigned>(std::max(ch, 0)));
  }
};

// One "character": a few strokes inside a glyph cell, chosen by `code`.
void glyph(Canvas& s, int x, int y, std::uint32_t code, unsigned long ink) {
  s.fill(0xF4F4F0, x, y, kGlyphW, kGlyphH);
  if ((code & 0x3F) == 0) return;  // a space now and then
  for (int k = 0; k < 4; ++k) {
    const int bits = static_cast<int>((code >> (k * 6)) & 0x3F);
    s.fill(ink, x + 1 + (bits & 7) % 6, y + 3 + ((bits >> 3) & 7), 2 + (k % 2) * 2, 6 + (bits & 3));
  }
}

// The seven segments of a digit in a cell of `u` units.
void digit(Canvas& s, int x, int y, int u, int d, unsigned long ink) {
  static const unsigned char seg[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
  const int w = 4 * u, h = 7 * u;
  s.fill(0x1E2A3A, x, y, w + u, h + u);
  const unsigned m = seg[d % 10];
  if (m & 0x01) s.fill(ink, x, y, w, u);
  if (m & 0x02) s.fill(ink, x + w - u, y, u, h / 2 + u / 2);
  if (m & 0x04) s.fill(ink, x + w - u, y + h / 2, u, h / 2 + u / 2);
  if (m & 0x08) s.fill(ink, x, y + h - u + u / 2, w, u);
  if (m & 0x10) s.fill(ink, x, y + h / 2, u, h / 2 + u / 2);
  if (m & 0x20) s.fill(ink, x, y, u, h / 2 + u / 2);
  if (m & 0x40) s.fill(ink, x, y + h / 2 - u / 2, w, u);
}

class Clock {
 public:
  explicit Clock(Canvas& s) : s_(s) { s_.fill(0x1E2A3A, 0, 0, s_.w, s_.h); }
  void frame(long) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const int u = std::max(4, s_.w / 80);
    const int cell = 5 * u + u;
    const int total = 6 * cell + 2 * 2 * u;
    int x = (s_.w - total) / 2;
    const int y = s_.h / 2 - 4 * u;
    const int parts[3] = {tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int p = 0; p < 3; ++p) {
      digit(s_, x, y, u, parts[p] / 10, 0x9FE0A0);
      digit(s_, x + cell, y, u, parts[p] % 10, 0x9FE0A0);
      x += 2 * cell;
      if (p < 2) {
        s_.fill(0x9FE0A0, x, y + 2 * u, u, u);
        s_.fill(0x9FE0A0, x, y + 5 * u, u, u);
        x += 2 * u;
      }
    }
    // The bar under the clock sweeps across once a minute.
    const int bar_y = y + 10 * u;
    const int len = s_.w * tm.tm_sec / 60;
    s_.fill(0xE0B050, 0, bar_y, len, u);
    s_.fill(0x1E2A3A, len, bar_y, s_.w - len, u);
  }

 private:
  Canvas& s_;
};

class Typing {
 public:
  explicit Typing(Canvas& s) : s_(s) { page(); }
  void frame(long) {
    glyph(s_, left_ + col_ * kGlyphW, top_ + row_ * (kGlyphH + 4), rng_.next(), 0x202020);
    if (++col_ >= cols_ || (rng_.next() % 97) == 0) {
      col_ = 0;
      if (++row_ >= rows_) page();
    }
  }

 private:
  void page() {
    s_.fill(0x3A3F4A, 0, 0, s_.w, s_.h);
    // A "window" with its text area in the middle of the screen.
    left_ = s_.w / 8;
    top_ = s_.h / 8;
    cols_ = (s_.w * 3 / 4) / kGlyphW;
    rows_ = (s_.h * 3 / 4) / (kGlyphH + 4);
    s_.fill(0xF4F4F0, left_ - 8, top_ - 8, cols_ * kGlyphW + 16, rows_ * (kGlyphH + 4) + 16);
    row_ = col_ = 0;
  }
  Canvas& s_;
  Lcg rng_{12345};
  int left_ = 0, top_ = 0, cols_ = 1, rows_ = 1, row_ = 0, col_ = 0;
};

class Scroll {
 public:
  explicit Scroll(Canvas& s) : s_(s) {
    s_.fill(0xF4F4F0, 0, 0, s_.w, s_.h);
    for (int y = 0; y < s_.h; y += kScrollStep) band(y);
  }
  void frame(long) {
    XCopyArea(s_.dpy, s_.root, s_.root, s_.gc, s_.ox, s_.oy + kScrollStep,
              static_cast<unsigned>(s_.w), static_cast<unsigned>(s_.h - kScrollStep), s_.ox, s_.oy);
    band(s_.h - kScrollStep);
  }

 private:
  // One band of kScrollStep rows of the endless document: every line_h rows a line of text
  // starts, drawn band by band as it scrolls in.
  void band(int y) {
    s_.fill(0xF4F4F0, 0, y, s_.w, kScrollStep);
    constexpr int line_h = 3 * kScrollStep;
    const int in_line = static_cast<int>(offset_ % line_h);
    if (in_line == 0) {
      line_rng_ = Lcg{static_cast<std::uint32_t>(offset_ / line_h) * 2654435761u + 7};
      line_len_ = static_cast<int>(line_rng_.next() % static_cast<std::uint32_t>(s_.w / kGlyphW));
    }
    if (in_line < kGlyphH) {
      Lcg r = line_rng_;
      for (int c = 0; c < line_len_; ++c) {
        const std::uint32_t code = r.next();
        if ((code & 0x1F) == 0) continue;
        s_.fill(0x303030, 40 + c * kGlyphW + static_cast<int>(code % 3), y,
                3 + static_cast<int>((code >> 4) % 4), kScrollStep);
      }
    }
    offset_ += kScrollStep;
  }
  Canvas& s_;
  std::uint64_t offset_ = 0;
  Lcg line_rng_{1};
  int line_len_ = 0;
};

// The noise scene's grain: each channel of each pixel lies within ±grain of mid-grey.
int noise_grain = 12;
// How many bands the noise scene renews one at a time.
long noise_bands = 4;

class Noise {
 public:
  // The pixels come from a pool of twice the scene's size, made once; each frame shows the
  // scene-sized window that starts at a random place in it.
  explicit Noise(Canvas& s)
      : s_(s),
        w_(static_cast<std::size_t>(std::max(s.w, 1))),
        h_(static_cast<std::size_t>(std::max(s.h, 1))),
        pool_(2 * w_ * h_) {
    for (auto& p : pool_) {
      std::uint32_t px = 0;
      for (int c = 0; c < 3; ++c) {
        const auto v = 128 - noise_grain + static_cast<int>(rng_.next() % (2 * noise_grain + 1));
        px = (px << 8) | static_cast<std::uint32_t>(v);
      }
      p = px;
    }
    const int scr = DefaultScreen(s_.dpy);
    image_ = XCreateImage(s_.dpy, DefaultVisual(s_.dpy, scr), DefaultDepth(s_.dpy, scr), ZPixmap, 0,
                          reinterpret_cast<char*>(pool_.data()), static_cast<unsigned>(w_),
                          static_cast<unsigned>(h_), 32, 0);
  }
  Noise(const Noise&) = delete;
  Noise& operator=(const Noise&) = delete;
  ~Noise() {
    if (image_ == nullptr) return;
    image_->data = nullptr;  // the pool is ours
    XDestroyImage(image_);
  }
  // The first frame fills the scene; each later one puts new grain over one of its four
  // bands in turn, so that the rest stays for the encoder to reference.
  void frame(long n) {
    if (image_ == nullptr) return;
    image_->data = reinterpret_cast<char*>(pool_.data() + rng_.next() % (w_ * h_));
    const std::size_t band = (h_ + noise_bands - 1) / noise_bands;
    const std::size_t y = n == 0 ? 0 : static_cast<std::size_t>(n % noise_bands) * band;
    const std::size_t rows = n == 0 ? h_ : std::min(band, h_ - std::min(y, h_));
    XPutImage(s_.dpy, s_.root, s_.gc, image_, 0, 0, s_.ox, s_.oy + static_cast<int>(y),
              static_cast<unsigned>(w_), static_cast<unsigned>(rows));
  }

 private:
  Canvas& s_;
  std::size_t w_, h_;
  std::vector<std::uint32_t> pool_;
  XImage* image_ = nullptr;
  Lcg rng_{777};
};

class Picture {
 public:
  explicit Picture(Canvas& s) : s_(s) {
    const auto w = static_cast<std::uint32_t>(s_.w), h = static_cast<std::uint32_t>(s_.h);
    std::vector<std::uint8_t> bgra = zv::testing::desktop_picture(w, h, 0);
    const int scr = DefaultScreen(s_.dpy);
    XImage* img =
        XCreateImage(s_.dpy, DefaultVisual(s_.dpy, scr), DefaultDepth(s_.dpy, scr), ZPixmap, 0,
                     reinterpret_cast<char*>(bgra.data()), w, h, 32, static_cast<int>(w * 4));
    img->byte_order = LSBFirst;
    XPutImage(s_.dpy, s_.root, s_.gc, img, 0, 0, s_.ox, s_.oy, w, h);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
  }
  void frame(long n) {
    const int size = static_cast<int>(zv::testing::kTickerSize);
    s_.fill(zv::testing::pattern_pixel(7, static_cast<std::uint32_t>(n), 0), s_.w - size,
            s_.h - size, size, size);
  }

 private:
  Canvas& s_;
};

// The root window as the server holds it, as a binary PPM.
bool dump_screen(Display* dpy, Window root, const std::string& path) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(dpy, root, &attrs) == 0) return false;
  XImage* img = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) {
    std::fprintf(f, "P6\n%d %d\n255\n", attrs.width, attrs.height);
    std::vector<unsigned char> row(static_cast<std::size_t>(attrs.width) * 3);
    for (int y = 0; y < attrs.height && ok; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        const unsigned long px = XGetPixel(img, x, y);
        row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>((px >> 16) & 0xFF);
        row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>((px >> 8) & 0xFF);
        row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(px & 0xFF);
      }
      ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    ok = std::fclose(f) == 0 && ok;
  }
  XDestroyImage(img);
  return ok;
}

void add_ns(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

template <typename Scene>
int run(Canvas& s, const Options& o) {
  Scene scene(s);
  scene.frame(0);
  XSync(s.dpy, False);
  if (!o.dump.empty() && !dump_screen(s.dpy, s.root, o.dump)) {
    std::fprintf(stderr, "zv-test-xscene: could not write %s\n", o.dump.c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  const long period_ns = static_cast<long>(1e9 / o.fps);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (long n = 1; o.frames == 0 || n < o.frames; ++n) {
    add_ns(next, period_ns);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    while (before(next, now)) add_ns(next, period_ns);  // late: skip, do not catch up
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    scene.frame(n);
    XSync(s.dpy, False);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zv-test-xscene [--scene clock|typing|scroll|noise|picture] [--fps N] "
                 "[--frames N] [--region WxH+X+Y] [--dump FILE] [--grain N] [--bands N]\n");
    return 2;
  }
  noise_grain = o.grain;
  noise_bands = o.bands;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "zv-test-xscene: no X display\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  Canvas s{dpy, RootWindow(dpy, scr), XCreateGC(dpy, RootWindow(dpy, scr), 0, nullptr),
           DisplayWidth(dpy, scr), DisplayHeight(dpy, scr)};
  if (o.rw > 0) {
    s.w = std::min(o.rw, s.w - o.rx);
    s.h = std::min(o.rh, s.h - o.ry);
    s.ox = o.rx;
    s.oy = o.ry;
  }
  XSetSubwindowMode(dpy, s.gc, IncludeInferiors);
  XSetGraphicsExposures(dpy, s.gc, False);
  int rc = 0;
  if (o.scene == "clock") {
    rc = run<Clock>(s, o);
  } else if (o.scene == "typing") {
    rc = run<Typing>(s, o);
  } else if (o.scene == "noise") {
    rc = run<Noise>(s, o);
  } else if (o.scene == "picture") {
    rc = run<Picture>(s, o);
  } else {
    rc = run<Scroll>(s, o);
  }
  XCloseDisplay(dpy);
  return rc;
}
