#pragma once
// A connection to an X display: the X server of the session that the host captures, injects
// input into and sets display modes on.
//
// X errors never end the process. Xlib's own handlers print and exit; the first connection
// installs process-wide handlers that turn every protocol error into a value of the request
// that caused it, and a broken connection (the server died or dropped the client) into a lost
// connection: from then on every call answers `ConnectionLost`, and the owner opens a new one.
//
//   auto conn = x11::Connection::open(":1");  // "" opens $DISPLAY
//   if (!conn) return conn.error().message();
//   conn->watch_damage();
//   while (...) {
//     conn->wait_for_events(4ms);             // or poll conn->fd() with other descriptors
//     x11::EventFlags seen = conn->pump();    // what the events since the last pump reported
//     if (seen.damage) auto rects = conn->take_damage();
//   }
//
// A connection belongs to one thread at a time; other threads open their own connection to
// the same display.
//
// Extending the layer (input injection, display modes): further X facilities live in
// zv-platform beside this file. They reach the Xlib display through src/x11/native.hpp and
// wrap their requests in an `ErrorTrap`, which answers the first error of those requests as an
// `X11Error` (a lost connection included), so that callers outside this library never see
// Xlib types or Xlib's error handling.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::x11 {

struct X11Error {
  enum class Kind : std::uint8_t {
    NoServer,           // no X server answers under that display name
    ConnectionLost,     // the connection broke: the server ended or dropped the client
    Protocol,           // the server answered a request with an X error
    MissingExtension,   // the server lacks an extension the call needs
    UnsupportedVisual,  // the screen's pixels are not in a layout the call can read
    System,             // a system call of the layer failed (`code` is the errno)
    InvalidArgument,    // the caller asked for something outside the buffer or the screen
  };
  Kind kind = Kind::Protocol;
  std::string_view op;     // the X or system call, e.g. "XShmGetImage"
  std::uint32_t code = 0;  // X error code (Protocol), errno (System), depth (UnsupportedVisual)
  std::uint8_t request_major = 0;
  std::uint16_t request_minor = 0;
  std::string detail;  // what went wrong, in words

  // One line naming the call and the result.
  std::string message() const;
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The default screen of a connection and how its pixels lie in memory.
struct ScreenInfo {
  std::uint32_t width = 0, height = 0;
  std::uint32_t depth = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
  bool true_color = false;
  bool lsb_first = false;  // image byte order
  std::string vendor;      // the server's vendor string

  // Depth 24 or 32 TrueColor, 32 bits per pixel, blue in the first byte of each pixel: rows
  // read from this screen are blue, green, red, padding (or alpha) bytes.
  bool is_bgrx32() const;
};

// One monitor of the screen as RandR lists it.
struct Monitor {
  std::string name;
  Rect rect;
  bool primary = false;
  bool automatic = false;              // made by the server for an output, not set by a client
  std::uint16_t rotation_degrees = 0;  // of the CRTC that shows it (0 when it has none)
  std::uint32_t refresh_mhz = 0;       // of the CRTC's mode (0 when unknown)
};

// The pointer's image: premultiplied ARGB, one 32-bit value per pixel, rows packed.
struct CursorImage {
  std::uint32_t width = 0, height = 0;
  std::int32_t xhot = 0, yhot = 0;
  std::uint64_t serial = 0;  // changes with every new shape
  std::vector<std::uint32_t> argb;
};

struct PointerState {
  std::int32_t x = 0, y = 0;  // the hot spot on the root window
  bool same_screen = true;    // the pointer is on this connection's screen
  // Buttons 1..5 held now, bit 0 for button 1. They are logical buttons: the pointer mapping
  // (a left-handed swap) is applied already, so bit 0 is the primary button either way.
  std::uint32_t held = 0;
};

// What the events read by one `pump` reported.
struct EventFlags {
  bool damage = false;   // the screen's contents changed (after `watch_damage`)
  bool cursor = false;   // the pointer shape changed (after `watch_cursor`)
  bool screen = false;   // the screen's size or monitors changed (after `watch_screen`)
  bool pointer = false;  // a pointing device moved (after `watch_pointer`)
};

class Connection {
 public:
  struct State;

  // Connects to the display (empty: the one $DISPLAY names).
  static std::expected<Connection, X11Error> open(std::string_view display_name);

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // The display's name as Xlib resolved it (":1").
  const std::string& display_name() const;
  // The connection's socket: readable when events or replies arrive; -1 once lost or closed.
  int fd() const;
  bool lost() const;
  // Why the connection was lost (empty while it lives).
  const std::string& lost_detail() const;
  // Protocol errors that arrived outside any call of this layer (they are counted, never fatal).
  std::uint64_t stray_errors() const;

  bool has_shm() const;
  bool has_damage() const;
  bool has_fixes() const;
  bool has_randr() const;
  bool has_xinput2() const;

  // One round trip: the first error of the requests before it, or ConnectionLost.
  std::expected<void, X11Error> sync(std::string_view op);

  // Reads every event that has arrived, without waiting, and returns what the events read
  // since the previous pump reported.
  EventFlags pump();
  // Waits until an event may be read or `timeout` has passed; true when something arrived
  // (also when the connection broke, which the next call reports).
  bool wait_for_events(std::chrono::nanoseconds timeout);

  std::expected<ScreenInfo, X11Error> screen_info();
  // The active monitors in the server's order; a screen whose server has no RandR monitors is
  // one monitor "screen" covering the whole root window.
  std::expected<std::vector<Monitor>, X11Error> monitors();

  // Asks for size and monitor changes of the screen.
  std::expected<void, X11Error> watch_screen();
  // Starts collecting the changed areas of the root window.
  std::expected<void, X11Error> watch_damage();
  // The areas changed since the previous call (or since `watch_damage`), in root coordinates,
  // as the events read so far reported them (no round trip); the collection starts empty
  // again. Rectangles may overlap; past 4096 of them the whole screen is reported.
  std::expected<std::vector<Rect>, X11Error> take_damage();
  // Asks for pointer-shape changes.
  std::expected<void, X11Error> watch_cursor();
  std::expected<CursorImage, X11Error> cursor_image();
  // Asks for an event whenever a pointing device moves (XInput 2 raw motion, which arrives
  // whatever window the pointer is over); MissingExtension without XInput 2.
  std::expected<void, X11Error> watch_pointer();
  std::expected<PointerState, X11Error> query_pointer();

  // Reads a rectangle of the root window into `dst`, `pitch` bytes per row (4 bytes per
  // pixel on a bgrx32 screen), through the server's image reply (no shared memory).
  std::expected<void, X11Error> read_image(Rect rect, std::uint8_t* dst, std::size_t pitch);

 private:
  explicit Connection(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void pump_into_seen();
  friend class ShmImage;
  friend State& state_of(Connection& c);
  std::shared_ptr<State> s_;
};

// Memory shared with the X server (MIT-SHM) into which the server writes images directly.
// The mapping stays valid for as long as `memory()` handles exist, also after this object,
// its attachment to the server or the connection have gone; only the object's owner thread
// (the connection's) may destroy it, because that detaches it from the server.
class ShmImage {
 public:
  static std::expected<ShmImage, X11Error> create(Connection& conn, std::size_t bytes);

  ShmImage(ShmImage&& other) noexcept;
  ShmImage& operator=(ShmImage&& other) noexcept;
  ~ShmImage();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Keeps the mapping alive.
  std::shared_ptr<std::uint8_t> memory() const { return memory_; }

  // Reads a rectangle of the root window into the memory at `offset`, as packed rows of
  // rect.width × 4 bytes (bgrx32 screens only).
  std::expected<void, X11Error> read(Rect rect, std::size_t offset);

 private:
  ShmImage() = default;
  void release() noexcept;
  std::shared_ptr<Connection::State> conn_;
  std::shared_ptr<std::uint8_t> memory_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  unsigned long shmseg_ = 0;  // the server's id of the attachment (0 when not attached)
  int shmid_ = -1;
};

}  // namespace zv::platform::x11
