#pragma once
// The numbered display table of the capturing process. Each display gets a number from 1 to
// 255 that stays with its key for the life of the process (a display that comes back keeps
// its number; numbers are never reused), a short list of modes to offer, and a mark when
// capture follows it. A `DisplayList` is produced only when something a viewer can see has
// changed, each time with a generation one higher.
//
// Polled by the display-mode thread (a light enumeration every 2 s decides whether a full one
// is needed) and by the capture follower, both on that thread; snapshots are read elsewhere.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "display_mode/enumerate.hpp"
#include "zv/proto/messages.hpp"

namespace zv::host::display {

// One offered size with its refresh rates in hertz, ascending.
struct OfferedSize {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> refresh_hz;
  bool operator==(const OfferedSize&) const = default;
};

struct DisplayEntry {
  HostDisplay display;  // its modes emptied once `sizes` is built
  std::vector<OfferedSize> sizes;
  std::uint8_t number = 0;
};

// Which output capture follows, as the table was built with it.
struct CaptureMark {
  bool known = false;
  std::uint8_t dxgi = 0;
  bool operator==(const CaptureMark&) const = default;
};

struct DisplayNumbers {
  std::unordered_map<std::string, std::uint8_t> by_key;
  std::uint16_t next = 1;
};

// The key's number, handing out the next one to a new key; none once 255 are given out.
std::optional<std::uint8_t> display_number_for_key(DisplayNumbers& numbers, std::string_view key);

// The progressive 32-bit modes of 640..4096 × 480..4096 and at most 3840 × 2160 pixels, by
// size (largest first; equal pixel counts the wider first), each with its 8 highest refresh
// rates; at most 64 sizes.
std::vector<OfferedSize> offered_display_modes(std::span<const ListedMode> modes);

// Numbers the displays (first of each key only; the display at the origin first, then top to
// bottom, left to right, then by key), leaves out those without a number, and keeps the 16
// lowest numbers, in number order.
std::vector<DisplayEntry> assign_display_numbers(std::vector<HostDisplay> displays,
                                                 DisplayNumbers& numbers);

proto::DisplayList build_display_list(const std::vector<DisplayEntry>& entries,
                                      std::uint32_t generation, CaptureMark mark);

// The longest beginning of at most `max` bytes that does not split a UTF-8 character.
std::string cut_at_char_boundary(std::string_view s, std::size_t max);

// One display of the published table as other readers copy it.
struct DisplaySnapshotEntry {
  std::string gdi;
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t refresh_mhz = 0;
  std::optional<std::uint8_t> dxgi;
  std::uint8_t number = 0;
  bool operator==(const DisplaySnapshotEntry&) const = default;
};

using DisplayEnumerator =
    std::function<std::expected<std::vector<HostDisplay>, std::string>(bool full)>;

class DisplayTable {
 public:
  explicit DisplayTable(DisplayEnumerator enumerate, std::uint32_t generation = 0);

  // A light poll enumerates without modes and goes on to a full one only when the cheap
  // fields changed; the list when this call published one.
  std::optional<proto::DisplayList> poll(bool light, CaptureMark mark);
  // Whether the cheap fields of a light enumeration differ from the published table (also
  // when nothing was published yet, or the capture mark changed).
  bool light_poll_changed(const std::vector<HostDisplay>& light, CaptureMark mark);
  std::optional<proto::DisplayList> publish(std::vector<HostDisplay> full, CaptureMark mark);

  // The published table (empty before the first publication).
  std::vector<DisplaySnapshotEntry> snapshot() const;
  std::uint32_t generation() const;

  // Replaces the enumeration (the process's table learns its X display at the media
  // pipeline's start).
  void set_enumerator(DisplayEnumerator enumerate);

 private:
  mutable std::mutex mu_;
  DisplayEnumerator enumerate_;
  std::optional<std::vector<DisplayEntry>> last_;
  DisplayNumbers numbers_;
  std::uint32_t generation_;
  CaptureMark mark_;
};

// The process's table, enumerating the displays of $DISPLAY until told otherwise.
DisplayTable& process_display_table();

}  // namespace zv::host::display
