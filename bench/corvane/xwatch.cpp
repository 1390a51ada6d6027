// Watches the X server of $DISPLAY for the first window of a program, as a person sees it:
// when a top-level window of at least the given size is mapped, and when that window first
// shows more than a few colours (its text or picture is painted), read back from the server.
//
//   corvane-bench-xwatch [--min-colours N] [--min-size WxH] [--timeout-ms T] -- PROGRAM ARGS…
//       starts PROGRAM (times count from just before its exec), prints "pid P", then
//       "mapped MS 0xID WxH" and "painted MS COLOURS" (or "unpainted" after T ms), and waits
//       for the program; SIGTERM, SIGINT and SIGHUP are passed on to it; its exit status is ours.
//   corvane-bench-xwatch [options] --next
//       times from each line read on standard input ("go"): the next top-level window mapped
//       after it, reported the same way; ends at the end of standard input.
//
// Every line is flushed at once, so that the bench reads it while the program runs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct Options {
  unsigned min_colours = 16;
  int min_width = 200;
  int min_height = 100;
  long timeout_ms = 30000;
  bool next = false;
  std::vector<char*> argv;
};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;  // a window may go between its map and our read of it
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) o.argv.push_back(argv[j]);
      break;
    }
    if (a == "--next") {
      o.next = true;
    } else if (a == "--min-colours" && i + 1 < argc) {
      o.min_colours = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--min-size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &o.min_width, &o.min_height) != 2) return false;
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      o.timeout_ms = std::strtol(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  if (!o.next) o.argv.push_back(nullptr);
  return o.next ? o.argv.empty() : o.argv.size() > 1;
}

// The number of distinct colours in the window, counted up to `limit` (every pixel of every
// second row: text is never thinner than two rows).
unsigned colours_of(Display* d, Window w, int width, int height, unsigned limit) {
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < height && seen.size() <= limit; y += 2) {
    for (int x = 0; x < width; ++x) seen.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return static_cast<unsigned>(seen.size());
}

pid_t child = -1;

void pass_on(int sig) {
  if (child > 0) ::kill(child, sig);
}

// One watch: from `start`, the first top-level window mapped that is large enough, then its
// first frame with more than min_colours colours. Returns false when the program ended first
// (`exited` is then set) or the input ended (--next).
struct Watch {
  const Options& o;
  Display* d;
  double start = 0;
  Window window = 0;
  int width = 0;
  int height = 0;
  bool done = false;

  void on_map(Window w) {
    if (window != 0) return;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.override_redirect) return;
    if (attrs.width < o.min_width || attrs.height < o.min_height) return;
    window = w;
    width = attrs.width;
    height = attrs.height;
    say("mapped %.1f 0x%lx %dx%d", now_ms() - start, w, width, height);
  }

  // Looks at the window once; true once it is painted or given up on.
  bool look() {
    if (window == 0 || done) return done;
    const unsigned n = colours_of(d, window, width, height, o.min_colours);
    const double t = now_ms() - start;
    if (n > o.min_colours) {
      say("painted %.1f %u", t, n);
      done = true;
    } else if (t > static_cast<double>(o.timeout_ms)) {
      say("unpainted %.1f %u", t, n);
      done = true;
    }
    return done;
  }
};

void drain_events(Display* d, Watch& w) {
  while (XPending(d) > 0) {
    XEvent e{};
    XNextEvent(d, &e);
    if (e.type == MapNotify && e.xmap.event == DefaultRootWindow(d)) w.on_map(e.xmap.window);
  }
}

int run_program(const Options& o, Display* d) {
  Watch w{o, d};
  w.start = now_ms();
  child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 127;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp(o.argv[0], o.argv.data());
    std::perror("exec");
    std::_Exit(127);
  }
  say("pid %d", static_cast<int>(child));
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (!w.done) say("ended %.1f", now_ms() - w.start);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    drain_events(d, w);
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Between looks at a mapped window 5 ms; otherwise the X connection or the program's end.
    ::poll(&p, 1, w.window != 0 && !w.done ? 5 : 50);
    drain_events(d, w);
    w.look();
  }
}

int run_next(const Options& o, Display* d) {
  for (;;) {
    // Waits for the next "go" while the windows of before are mapped and forgotten.
    std::string line;
    for (;;) {
      pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
      Watch idle{o, d};
      idle.window = 1;  // maps before "go" are not reported
      drain_events(d, idle);
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents != 0) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) return 0;
        if (c == '\n') break;
        line.push_back(c);
      }
    }
    Watch w{o, d};
    w.start = now_ms();
    while (!w.done) {
      drain_events(d, w);
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, w.window != 0 ? 5 : 50);
      drain_events(d, w);
      if (w.window == 0 && now_ms() - w.start > static_cast<double>(o.timeout_ms)) {
        say("unmapped %.1f", now_ms() - w.start);
        break;
      }
      w.look();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--min-colours N] [--min-size WxH] [--timeout-ms T] "
                 "(-- PROGRAM ARGS… | --next)\n",
                 argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  return o.next ? run_next(o, d) : run_program(o, d);
}
