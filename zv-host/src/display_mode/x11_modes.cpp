/*
 * Reads and sets display modes through X11. Reading, listing and setting each bind the thread to
 * the input desktop, take the one shared connection and look the output up by name again, so no
 * output state is carried between calls. The target device comes from capture's output mapping
 * instead, and its name is what the other calls expect. Refresh is cut to whole hertz on every
 * path, so a listed mode can be matched when it is set.
 */
#include "display_mode/x11_modes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "display_mode/current_output.hpp"
#include "zv/app/log.hpp"
#include "zv/capture/outputs.hpp"
#include "zv/platform/boot_clock.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/platform/x11_outputs.hpp"

namespace zv::host::display {

namespace x11 = platform::x11;

struct X11DisplayModeApi::Conn {
  std::optional<x11::Connection> conn;
};

// Opens on first use and reuses the connection until it is lost. The lost one is dropped before
// the new attempt, so a failed open leaves the slot empty and the next call tries again. The
// pointer is borrowed: a later call may replace what it points to.
std::expected<x11::Connection*, DisplayModeError> X11DisplayModeApi::connection() {
  if (!conn_->conn || conn_->conn->lost()) {
    conn_->conn.reset();
    auto c = x11::Connection::open(x_display_);
    if (!c) return std::unexpected(DisplayModeError::os(c.error().message()));
    conn_->conn = std::move(*c);
  }
  return &*conn_->conn;
}

namespace {

DisplayModeError os_error(const x11::X11Error& e) {
  return DisplayModeError::os(e.message());
}

// The output of that name, in the detail asked for.
std::expected<x11::OutputState, DisplayModeError> find_output(x11::Connection& conn,
                                                              std::string_view device,
                                                              x11::OutputDetail detail) {
  // The two failures must stay apart: a failed listing is a system error, after which a restore
  // keeps its journal entry, while a name not found means no device, and the entry is dropped.
  auto outputs = x11::list_outputs(conn, detail);
  if (!outputs) return std::unexpected(os_error(outputs.error()));
  for (auto& o : *outputs)
    if (o.name == device) return std::move(o);
  return std::unexpected(DisplayModeError::no_device(std::string(device)));
}

// The depth belongs to the screen, so the modes listed in one call share it. If it can't be read,
// 32 is assumed, the only depth pick_display_mode accepts.
std::uint32_t screen_bits(x11::Connection& conn) {
  auto info = conn.screen_info();
  return info ? info->bits_per_pixel : 32;
}

// The division drops the fraction: 59940 becomes 59, and 60000 becomes 60.
ListedMode listed(const x11::OutputMode& m, std::uint32_t bits) {
  return ListedMode{m.width, m.height, m.refresh_mhz / 1000, bits, m.interlaced};
}

}  // namespace

// A failure is only logged; the caller goes on and meets any real obstacle in its own X11 calls.
void display_mode_bind_input_desktop() {
  if (auto r = capture::bind_thread_to_input_desktop(false); !r) {
    ZV_WARN("zv_host::display_mode::x11", "resolution: input desktop не назначен потоку",
            app::log::text("error", r.error().message()));
  }
}

X11DisplayModeApi::X11DisplayModeApi(std::string x_display, std::uint8_t default_output)
    : x_display_(std::move(x_display)),
      default_output_(default_output),
      conn_(std::make_unique<Conn>()) {}

// Defined here, where Conn is complete, because the unique_ptr needs the full type to delete it.
X11DisplayModeApi::~X11DisplayModeApi() = default;

std::expected<std::string, DisplayModeError> X11DisplayModeApi::target_device() {
  // The default index counts only while current_output has no value.
  const std::uint8_t index = current_output().value_or(default_output_);
  auto outputs = capture::build_output_mapping(x_display_);
  if (!outputs) return std::unexpected(DisplayModeError::no_device(outputs.error().message()));
  for (const auto& o : *outputs)
    if (o.index == index) return o.device_name;
  return std::unexpected(DisplayModeError::no_device(fmt::format("вывод {}", index)));
}

std::expected<CurrentMode, DisplayModeError> X11DisplayModeApi::current_mode(
    std::string_view device) {
  display_mode_bind_input_desktop();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto out = find_output(**conn, device, x11::OutputDetail::light);
  if (!out) return std::unexpected(out.error());
  if (!out->crtc || !out->current) {
    // The output drives no picture: there is no display to change.
    return std::unexpected(DisplayModeError::no_device(std::string(device)));
  }
  // Only quarter turns count as rotated, since they swap width and height; a half turn keeps both
  // and stays changeable.
  const std::uint16_t rot = out->crtc->rotation_degrees;
  return CurrentMode{ModeSpec{out->current->width, out->current->height,
                              out->current->refresh_mhz / 1000, screen_bits(**conn)},
                     rot == 90 || rot == 270};
}

std::expected<std::vector<ListedMode>, DisplayModeError> X11DisplayModeApi::list_modes(
    std::string_view device) {
  display_mode_bind_input_desktop();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto out = find_output(**conn, device, x11::OutputDetail::full);
  if (!out) return std::unexpected(out.error());
  const std::uint32_t bits = screen_bits(**conn);
  std::vector<ListedMode> modes;
  modes.reserve(std::min<std::size_t>(out->modes.size(), 4096));
  for (const auto& m : out->modes) {
    // The same bound of 4096 limits the reservation above and the loop, so an overlong list is cut
    // rather than refused.
    if (modes.size() == 4096) break;
    modes.push_back(listed(m, bits));
  }
  // An empty list becomes an error, so on success the caller has at least one mode.
  if (modes.empty()) return std::unexpected(DisplayModeError::no_device(std::string(device)));
  return modes;
}

std::expected<void, DisplayModeError> X11DisplayModeApi::set_mode(std::string_view device,
                                                                  const ModeSpec& mode) {
  display_mode_bind_input_desktop();
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto out = find_output(**conn, device, x11::OutputDetail::full);
  if (!out) return std::unexpected(out.error());
  const std::uint32_t bits = screen_bits(**conn);
  // The test: a mode of the output with that size, refresh and depth (a progressive one
  // first); the screen's room is checked by the platform before anything changes.
  const x11::OutputMode* chosen = nullptr;
  // The request carries no mode id, so the match goes by size and whole hertz: a wanted 59 finds a
  // mode of 59940. Among several matches the first is kept, unless it is interlaced and a
  // progressive one follows.
  for (const auto& m : out->modes) {
    if (m.width != mode.width || m.height != mode.height || m.refresh_mhz / 1000 != mode.refresh_hz)
      continue;
    if (chosen == nullptr || (chosen->interlaced && !m.interlaced)) chosen = &m;
  }
  // The depth is checked against the screen because the call below passes only an output and a
  // mode id, and so can't change it.
  if (chosen == nullptr || mode.bits != bits) {
    return std::unexpected(DisplayModeError::os(
        fmt::format("XRRSetCrtcConfig(test) = режима {}x{}@{} ({} бит) нет у вывода {}", mode.width,
                    mode.height, mode.refresh_hz, mode.bits, device)));
  }
  if (auto r = x11::set_output_mode(**conn, device, chosen->id); !r) {
    // An invalid argument is reported as a failed "test", other errors as "dynamic", so the text
    // tells a refused mode from a switch that went wrong.
    const bool refused = r.error().kind == x11::X11Error::Kind::InvalidArgument;
    return std::unexpected(
        DisplayModeError::os(fmt::format("XRRSetCrtcConfig({}) = {}", refused ? "test" : "dynamic",
                                         refused ? r.error().detail : r.error().message())));
  }
  return {};
}

std::optional<std::uint64_t> X11DisplayModeApi::boot_unix_ms() {
  return platform::boot_unix_ms();
}

std::optional<std::string> X11DisplayModeApi::boot_id() {
  return platform::boot_id();
}

}  // namespace zv::host::display
