/*
 * Lists the monitors of an X display as capture outputs, trimmed to the visible screen, and picks
 * one by ordinal. The overloads that take a display name open a connection for the duration of the
 * call and pass it to the overloads that do the work. The rest tracks, per thread, which input
 * desktop the thread is bound to, and recognises the logon desktop by name.
 */
#include "zv/capture/outputs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "outputs_x11.hpp"
#include "zv/capture/x11_errors.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::capture {

namespace x11 = platform::x11;

namespace {

Rotation rotation_of(std::uint16_t degrees) {
  switch (degrees) {
    case 90:
      return Rotation::Cw90;
    case 180:
      return Rotation::Cw180;
    case 270:
      return Rotation::Cw270;
    default:
      return Rotation::None;
  }
}

}  // namespace

// Ordinals count only monitors that touch the screen, in the order the connection reports them. An
// ordinal beyond the list is not an error here: selected simply stays empty, and select_output
// turns that into one.
std::expected<OutputList, CaptureError> enumerate_outputs(x11::Connection& conn, bool select,
                                                          std::uint8_t display) {
  auto monitors = conn.monitors();
  if (!monitors) return std::unexpected(from_x11("XRRGetMonitors", monitors.error()));
  // A failure here is tolerated: the vendor becomes a question mark and each monitor's own right
  // and bottom edges serve as the screen limits.
  auto info = conn.screen_info();
  const std::string adapter =
      fmt::format("X-сервер {} ({})", conn.display_name(), info ? info->vendor : "?");
  OutputList out;
  std::size_t ordinal = 0;
  for (const x11::Monitor& m : *monitors) {
    // Only what lies on the screen can be read; a monitor wholly off the screen (left behind
    // when the screen shrank) is not attached and gets no ordinal.
    const std::int64_t sw = info ? info->width : m.rect.x + std::int64_t{m.rect.width};
    const std::int64_t sh = info ? info->height : m.rect.y + std::int64_t{m.rect.height};
    // On a 1920-wide screen, a monitor at x = -100 with width 1920 becomes left 0 and width 1820.
    const std::int64_t x0 = std::max<std::int64_t>(m.rect.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(m.rect.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(m.rect.x + std::int64_t{m.rect.width}, sw);
    const std::int64_t y1 = std::min<std::int64_t>(m.rect.y + std::int64_t{m.rect.height}, sh);
    if (x0 >= x1 || y0 >= y1) continue;
    OutputInfo o;
    o.device_name = m.name;
    o.adapter_name = adapter;
    o.left = static_cast<std::int32_t>(x0);
    o.top = static_cast<std::int32_t>(y0);
    o.width = static_cast<std::uint32_t>(x1 - x0);
    o.height = static_cast<std::uint32_t>(y1 - y0);
    o.rotation = rotation_of(m.rotation_degrees);
    // The stored index saturates at 255, while selection compares the full ordinal.
    o.index = static_cast<std::uint8_t>(std::min<std::size_t>(ordinal, 255));
    o.refresh_mhz = m.refresh_mhz;
    // The copy has to be taken before o is moved into the list.
    if (select && ordinal == display) out.selected = o;
    out.outputs.push_back(std::move(o));
    ++ordinal;
  }
  return out;
}

std::expected<OutputInfo, CaptureError> select_output(x11::Connection& conn, std::uint8_t display) {
  auto list = enumerate_outputs(conn, true, display);
  if (!list) return std::unexpected(std::move(list.error()));
  if (!list->selected) {
    // The error carries the number of outputs found, so the message can show what was available.
    return std::unexpected(
        CaptureError::display_not_found(display, static_cast<std::uint32_t>(list->outputs.size())));
  }
  return std::move(*list->selected);
}

std::expected<OutputList, CaptureError> enumerate_outputs(std::string_view x_display, bool select,
                                                          std::uint8_t display) {
  auto conn = x11::Connection::open(x_display);
  if (!conn) return std::unexpected(from_x11("XOpenDisplay", conn.error()));
  return enumerate_outputs(*conn, select, display);
}

std::expected<std::vector<OutputInfo>, CaptureError> build_output_mapping(
    std::string_view x_display) {
  // With select false the display argument is ignored.
  auto list = enumerate_outputs(x_display, false, 0);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->outputs);
}

std::expected<OutputInfo, CaptureError> select_output(std::string_view x_display,
                                                      std::uint8_t display) {
  auto conn = x11::Connection::open(x_display);
  if (!conn) return std::unexpected(from_x11("XOpenDisplay", conn.error()));
  return select_output(*conn, display);
}

namespace {

struct ThreadBinding {
  bool bound = false;
  std::string name;
  bool for_input = false;
};

// Each thread has its own record, so binding one thread leaves the others unbound.
ThreadBinding& thread_binding() {
  thread_local ThreadBinding b;
  return b;
}

constexpr std::string_view kDefaultDesktop = "Default";

}  // namespace

// Records the binding for the calling thread and reports whether the desktop changed. Since the
// name is constant, switched is true only on a thread's first call.
std::expected<DesktopBinding, CaptureError> bind_thread_to_input_desktop(bool for_input) {
  ThreadBinding& b = thread_binding();
  // The session's X display is the one input desktop here.
  const std::string_view name = kDefaultDesktop;
  // The shortcut needs an earlier input binding; a thread bound for another purpose goes on so
  // that its for_input flag is updated.
  if (for_input && b.bound && b.for_input && b.name == name) return DesktopBinding{b.name, false};
  const bool switched = !b.bound || b.name != name;
  b.bound = true;
  b.name.assign(name);
  b.for_input = for_input;
  return DesktopBinding{b.name, switched};
}

// Compares without regard to ASCII case and independently of the locale. Equal lengths are
// required first, which keeps the indexing in range and rules out prefixes.
bool is_winlogon_desktop(std::string_view name) {
  constexpr std::string_view kWinlogon = "winlogon";
  if (name.size() != kWinlogon.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWinlogon[i]) return false;
  }
  return true;
}

}  // namespace zv::capture
