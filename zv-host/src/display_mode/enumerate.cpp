#include "display_mode/enumerate.hpp"

#include "zv/capture/outputs.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/platform/x11_outputs.hpp"

namespace zv::host::display {

namespace x11 = platform::x11;

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::expected<std::vector<HostDisplay>, std::string> enumerate_displays(std::string_view x_display,
                                                                        bool full) {
  auto outputs = capture::build_output_mapping(x_display);
  if (!outputs) return std::unexpected(outputs.error().message());

  // The server's outputs; when they cannot be read every display goes without a match.
  std::vector<x11::OutputState> states;
  std::uint32_t bits = 32;
  float scale = 1.0f;
  if (auto conn = x11::Connection::open(x_display)) {
    if (auto list =
            x11::list_outputs(*conn, full ? x11::OutputDetail::full : x11::OutputDetail::light))
      states = std::move(*list);
    if (auto info = conn->screen_info()) bits = info->bits_per_pixel;
    if (auto dpi = x11::resource_dpi(*conn)) scale = static_cast<float>(*dpi / 96.0);
  }

  std::vector<HostDisplay> out;
  out.reserve(outputs->size());
  for (const capture::OutputInfo& o : *outputs) {
    HostDisplay d;
    d.gdi = o.device_name;
    d.origin_x = o.left;
    d.origin_y = o.top;
    d.width = o.width;
    d.height = o.height;
    d.rotation = static_cast<std::uint32_t>(o.rotation) * 90;
    d.dxgi = o.index;
    d.scale = scale;
    const x11::OutputState* match = nullptr;
    for (const auto& s : states) {
      if (eq_ignore_ascii_case(s.name, o.device_name)) {
        match = &s;
        break;
      }
    }
    d.key = o.device_name;
    if (match != nullptr) {
      if (const std::string id = x11::edid_identity(match->edid); !id.empty())
        d.key = match->name + "#" + id;
      d.name = x11::edid_monitor_name(match->edid);
      d.refresh_mhz = match->current ? match->current->refresh_mhz : 0;
      d.virtual_display = match->connected && match->edid.empty();
      if (full) {
        for (const auto& m : match->modes) {
          if (d.modes.size() == 4096) break;
          d.modes.push_back(
              ListedMode{m.width, m.height, m.refresh_mhz / 1000, bits, m.interlaced});
        }
        if (match->preferred) {
          const auto& p = match->modes[*match->preferred];
          d.registry_mode = ModeSpec{p.width, p.height, p.refresh_mhz / 1000, bits};
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zv::host::display
