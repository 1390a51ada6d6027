#include "display_table/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "zv/app/log.hpp"

namespace zv::host::display {

namespace lg = app::log;

namespace {

constexpr std::string_view kTableLog = "zv_host::display_table";
constexpr std::size_t kMaxDisplays = 16;
constexpr std::size_t kMaxSizes = 64;
constexpr std::size_t kMaxRates = 8;
constexpr std::size_t kMaxName = 64;

bool captured(const HostDisplay& d, CaptureMark mark) {
  return mark.known && d.dxgi && *d.dxgi == mark.dxgi;
}

// Equal in everything the published table records (a NaN scale is never equal).
bool same_entry(const DisplayEntry& a, const DisplayEntry& b) {
  const HostDisplay &x = a.display, &y = b.display;
  return a.number == b.number && x.refresh_mhz == y.refresh_mhz && x.rotation == y.rotation &&
         x.scale == y.scale && x.hdr == y.hdr && x.virtual_display == y.virtual_display &&
         x.key == y.key && x.gdi == y.gdi && x.dxgi == y.dxgi && x.name == y.name &&
         x.origin_x == y.origin_x && x.origin_y == y.origin_y && x.width == y.width &&
         x.height == y.height && x.registry_mode == y.registry_mode && a.sizes == b.sizes;
}

// Equal in the fields a light enumeration gives.
bool same_light(const HostDisplay& x, const HostDisplay& y) {
  return x.key == y.key && x.gdi == y.gdi && x.dxgi == y.dxgi && x.name == y.name &&
         x.origin_x == y.origin_x && x.origin_y == y.origin_y && x.width == y.width &&
         x.height == y.height && x.refresh_mhz == y.refresh_mhz && x.rotation == y.rotation &&
         x.scale == y.scale && x.hdr == y.hdr && x.virtual_display == y.virtual_display;
}

std::string native_text(const std::optional<ModeSpec>& m) {
  return m ? mode_text(*m) : std::string();
}

}  // namespace

std::optional<std::uint8_t> display_number_for_key(DisplayNumbers& numbers, std::string_view key) {
  if (const auto it = numbers.by_key.find(std::string(key)); it != numbers.by_key.end())
    return it->second;
  if (numbers.next >= 256) return std::nullopt;
  const auto n = static_cast<std::uint8_t>(numbers.next++);
  numbers.by_key.emplace(std::string(key), n);
  return n;
}

std::vector<OfferedSize> offered_display_modes(std::span<const ListedMode> modes) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> by_size;
  for (const ListedMode& m : modes) {
    if (m.interlaced || m.bits != 32) continue;
    if (m.width < 640 || m.width > 4096 || m.height < 480 || m.height > 4096) continue;
    if (std::uint64_t{m.width} * m.height > 8'294'400) continue;
    by_size[{m.width, m.height}].push_back(m.refresh_hz);
  }
  std::vector<OfferedSize> out;
  for (auto& [size, rates] : by_size) {
    std::ranges::sort(rates);
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    if (rates.size() > kMaxRates) rates.erase(rates.begin(), rates.end() - kMaxRates);
    out.push_back(OfferedSize{size.first, size.second, std::move(rates)});
  }
  std::ranges::sort(out, [](const OfferedSize& a, const OfferedSize& b) {
    const std::uint64_t pa = std::uint64_t{a.width} * a.height;
    const std::uint64_t pb = std::uint64_t{b.width} * b.height;
    return pa != pb ? pa > pb : a.width > b.width;
  });
  if (out.size() > kMaxSizes) out.resize(kMaxSizes);
  return out;
}

std::vector<DisplayEntry> assign_display_numbers(std::vector<HostDisplay> displays,
                                                 DisplayNumbers& numbers) {
  std::vector<HostDisplay> unique;
  for (HostDisplay& d : displays) {
    const bool seen =
        std::ranges::any_of(unique, [&](const HostDisplay& u) { return u.key == d.key; });
    if (!seen) unique.push_back(std::move(d));
  }
  // The primary display (at the origin) first, then top to bottom, left to right.
  std::ranges::stable_sort(unique, [](const HostDisplay& a, const HostDisplay& b) {
    const bool ao = a.origin_x == 0 && a.origin_y == 0;
    const bool bo = b.origin_x == 0 && b.origin_y == 0;
    return std::forward_as_tuple(!ao, a.origin_y, a.origin_x, a.key) <
           std::forward_as_tuple(!bo, b.origin_y, b.origin_x, b.key);
  });
  std::vector<DisplayEntry> entries;
  for (HostDisplay& d : unique) {
    const auto number = display_number_for_key(numbers, d.key);
    if (!number) {
      ZV_WARN(kTableLog, "дисплей без номера: номера 1…255 исчерпаны", lg::text("key", d.key));
      continue;
    }
    DisplayEntry e;
    e.sizes = offered_display_modes(d.modes);
    d.modes.clear();
    e.display = std::move(d);
    e.number = *number;
    entries.push_back(std::move(e));
  }
  std::ranges::sort(entries, {}, &DisplayEntry::number);
  if (entries.size() > kMaxDisplays) {
    ZV_WARN(kTableLog, "дисплеев больше предела DisplayList", lg::field("displays", entries.size()),
            lg::field("kept", kMaxDisplays));
    entries.resize(kMaxDisplays);
  }
  return entries;
}

std::string cut_at_char_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

proto::DisplayList build_display_list(const std::vector<DisplayEntry>& entries,
                                      std::uint32_t generation, CaptureMark mark) {
  proto::DisplayList list;
  list.generation = generation;
  for (const DisplayEntry& e : entries) {
    const HostDisplay& d = e.display;
    proto::DisplayInfo info;
    info.display_id = e.number;
    info.origin_x = d.origin_x;
    info.origin_y = d.origin_y;
    info.width = d.width;
    info.height = d.height;
    info.refresh_mhz = d.refresh_mhz;
    info.rotation = d.rotation;
    info.scale = d.scale;
    info.hdr = d.hdr;
    info.virtual_display = d.virtual_display;
    info.primary = d.origin_x == 0 && d.origin_y == 0;
    info.name = cut_at_char_boundary(d.name.empty() ? d.gdi : d.name, kMaxName);
    for (const OfferedSize& s : e.sizes) {
      proto::DisplayMode m{s.width, s.height, {}};
      for (std::uint32_t hz : s.refresh_hz) m.refresh_mhz.push_back(hz_to_mhz(hz));
      info.modes.push_back(std::move(m));
    }
    if (d.registry_mode) {
      info.native = proto::DisplayMode{d.registry_mode->width,
                                       d.registry_mode->height,
                                       {hz_to_mhz(d.registry_mode->refresh_hz)}};
    }
    info.captured = captured(d, mark);
    info.cursor_mode = 0;
    info.compositor = 0;
    info.cursor_baked_into_frame = false;
    list.displays.push_back(std::move(info));
  }
  return list;
}

DisplayTable::DisplayTable(DisplayEnumerator enumerate, std::uint32_t generation)
    : enumerate_(std::move(enumerate)), generation_(generation) {}

void DisplayTable::set_enumerator(DisplayEnumerator enumerate) {
  std::lock_guard lock(mu_);
  enumerate_ = std::move(enumerate);
}

std::optional<proto::DisplayList> DisplayTable::poll(bool light, CaptureMark mark) {
  DisplayEnumerator enumerate;
  {
    std::lock_guard lock(mu_);
    enumerate = enumerate_;
  }
  if (!enumerate) return std::nullopt;
  if (light) {
    auto displays = enumerate(false);
    if (!displays) {
      ZV_DEBUG(kTableLog, "таблица дисплеев: лёгкий опрос не прошёл",
               lg::text("error", displays.error()));
      return std::nullopt;
    }
    if (!light_poll_changed(*displays, mark)) return std::nullopt;
  }
  auto displays = enumerate(true);
  if (!displays) {
    ZV_WARN(kTableLog, "таблица дисплеев не снята", lg::text("error", displays.error()));
    return std::nullopt;
  }
  return publish(std::move(*displays), mark);
}

bool DisplayTable::light_poll_changed(const std::vector<HostDisplay>& light, CaptureMark mark) {
  std::lock_guard lock(mu_);
  if (!last_ || mark_ != mark) return true;
  std::vector<const HostDisplay*> now;
  for (const HostDisplay& d : light) now.push_back(&d);
  std::ranges::stable_sort(now, {}, &HostDisplay::key);
  now.erase(
      std::unique(now.begin(), now.end(),
                  [](const HostDisplay* a, const HostDisplay* b) { return a->key == b->key; }),
      now.end());
  std::vector<const HostDisplay*> was;
  for (const DisplayEntry& e : *last_) was.push_back(&e.display);
  std::ranges::sort(was, {}, &HostDisplay::key);
  if (now.size() != was.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i)
    if (!same_light(*now[i], *was[i])) return true;
  return false;
}

std::optional<proto::DisplayList> DisplayTable::publish(std::vector<HostDisplay> full,
                                                        CaptureMark mark) {
  std::lock_guard lock(mu_);
  std::vector<DisplayEntry> entries = assign_display_numbers(std::move(full), numbers_);
  if (last_ && mark_ == mark && last_->size() == entries.size() &&
      std::equal(entries.begin(), entries.end(), last_->begin(), same_entry))
    return std::nullopt;
  generation_ = generation_ == 0xFFFFFFFFu ? 1 : generation_ + 1;
  for (const DisplayEntry& e : entries) {
    const HostDisplay& d = e.display;
    ZV_INFO(kTableLog, "таблица дисплеев", lg::field("generation", generation_),
            lg::field("display_id", e.number), lg::field("captured", captured(d, mark)),
            lg::field("dxgi", d.dxgi ? static_cast<int>(*d.dxgi) : -1), lg::text("gdi", d.gdi),
            lg::text("name", d.name), lg::field("origin_x", d.origin_x),
            lg::field("origin_y", d.origin_y), lg::field("width", d.width),
            lg::field("height", d.height), lg::field("refresh_mhz", d.refresh_mhz),
            lg::field("scale", d.scale), lg::field("virtual_display", d.virtual_display),
            lg::field("hdr", d.hdr), lg::field("sizes", e.sizes.size()),
            lg::display("native", native_text(d.registry_mode)));
  }
  proto::DisplayList list = build_display_list(entries, generation_, mark);
  last_ = std::move(entries);
  mark_ = mark;
  return list;
}

std::vector<DisplaySnapshotEntry> DisplayTable::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<DisplaySnapshotEntry> out;
  if (!last_) return out;
  for (const DisplayEntry& e : *last_) {
    const HostDisplay& d = e.display;
    out.push_back(DisplaySnapshotEntry{d.gdi, d.origin_x, d.origin_y, d.width, d.height,
                                       d.refresh_mhz, d.dxgi, e.number});
  }
  return out;
}

std::uint32_t DisplayTable::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

DisplayTable& process_display_table() {
  static DisplayTable table([](bool full) { return enumerate_displays("", full); });
  return table;
}

}  // namespace zv::host::display
