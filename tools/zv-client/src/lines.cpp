/*
 * Builds the client's output lines: a tag word followed by key=value fields separated by spaces.
 * Many fields are left out when their value is zero, unknown or out of range, so a reader must
 * accept their absence. The word helpers support this by returning empty text for values they do
 * not know. Names of monitors and sent files are percent-encoded, because a space or separator
 * inside them would break the line apart.
 */
#include "zv/standin/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zv/text/utf8.hpp"

namespace zv::standin {

namespace {

// Largest width or height that the display list will carry; good_size also refuses zero.
constexpr std::uint32_t kMaxSide = 16384;

bool good_size(std::uint32_t w, std::uint32_t h) {
  return w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide;
}

// A refresh rate in Hz from millihertz with up to three decimals, trailing zeros dropped.
std::string hz_text(std::uint32_t mhz) {
  if (mhz % 1000 == 0) return std::to_string(mhz / 1000);
  // The remainder is padded to three digits before zeros are cut: 59940 gives "59.940" and then
  // "59.94", and 60050 gives "60.05". Whole rates returned above, so a nonzero decimal stops the
  // loop before it reaches the point.
  std::string s = fmt::format("{}.{:03}", mhz / 1000, mhz % 1000);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Rates that rate_text refuses are skipped. 1920x1080 with rates 60000, 0 and 144000 gives
// "1920x1080@60/144"; with no usable rate the "@" is missing too.
std::string mode_text(std::uint32_t w, std::uint32_t h, const std::vector<std::uint32_t>& rates) {
  std::string s = fmt::format("{}x{}", w, h);
  std::string list;
  for (const auto mhz : rates) {
    const std::string r = rate_text(mhz);
    if (r.empty()) continue;
    if (!list.empty()) list += '/';
    list += r;
  }
  if (!list.empty()) s += "@" + list;
  return s;
}

// A monitor's name as the line carries it: no control or bidirectional formatting
// characters, at most 32 characters, percent-encoded; "-" when nothing is left.
std::string monitor_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  // The limit counts kept characters, not bytes, and dropped ones do not use it up. Cutting
  // between decoded characters never splits a UTF-8 sequence.
  for (std::size_t i = 0; i < name.size() && count < 32;) {
    const std::size_t at = i;
    const long c = text::decode_utf8(name, i);
    if (c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
        c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      continue;
    kept.append(name.substr(at, i - at));
    ++count;
  }
  return kept.empty() ? std::string("-") : percent_encode(kept);
}

// The position in the table is the numeric result, so the order of the words must not change: 3
// gives "superseded". A number past the end gives empty text, and the caller then leaves the field
// out.
std::string_view switch_result_word(std::uint32_t r) {
  static constexpr std::string_view kWords[] = {"ok",         "unsupported", "failed",
                                                "superseded", "invalid",     "not_found"};
  return r < std::size(kWords) ? kWords[r] : std::string_view();
}

// Needs a table of its own, because the numbers differ from those of a display switch: "failed" is
// 3 here and 2 there.
std::string_view resolution_result_word(std::uint32_t r) {
  static constexpr std::string_view kWords[] = {"ok",     "nearest",    "unsupported",
                                                "failed", "superseded", "invalid"};
  return r < std::size(kWords) ? kWords[r] : std::string_view();
}

std::string_view resolution_mode_word(std::uint32_t m) {
  static constexpr std::string_view kWords[] = {"host", "client", "custom"};
  return m < std::size(kWords) ? kWords[m] : std::string_view();
}

std::string rect_text(const WindowRect& r) {
  return fmt::format("{},{},{},{}", r.x, r.y, r.width, r.height);
}

}  // namespace

// Works byte by byte, so one character may become several escapes: a space turns into "%20" and
// "é" into "%C3%A9". Commas, colons and equals signs are escaped as well, which keeps them free as
// separators.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would not
    // format as two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A codec outside the three listed gives empty text, and session_line omits the codec field when
// its text is empty.
std::string codec_word(proto::CodecKind kind) {
  switch (kind) {
    case proto::CodecKind::H264:
      return "h264";
    case proto::CodecKind::Hevc:
      return "hevc";
    case proto::CodecKind::Av1:
      return "av1";
    default:
      return {};
  }
}

std::string chroma_word(proto::ChromaFormat format) {
  switch (format) {
    case proto::ChromaFormat::Yuv420:
      return "yuv420";
    case proto::ChromaFormat::Yuv444:
      return "yuv444";
    case proto::ChromaFormat::Avc444Packed:
      return "avc444";
    default:
      return {};
  }
}

// Switches are written as 1 or 0. Codec and chroma appear only when known, while the files field
// is written in every case.
std::string session_line(const SessionFacts& f) {
  std::string s = fmt::format("SESSION width={} height={} fps={}", f.width, f.height, f.fps);
  if (!f.codec.empty()) s += " codec=" + f.codec;
  if (!f.chroma.empty()) s += " chroma=" + f.chroma;
  s += fmt::format(
      " local_cursor={} relative_pointer={} resolution_switch={} display_switch={} audio={} "
      "scale={} volume={} ctrl_as_cmd={} clipboard_sync={}",
      f.local_cursor ? 1 : 0, f.relative_pointer ? 1 : 0, f.resolution_switch ? 1 : 0,
      f.display_switch ? 1 : 0, f.audio ? 1 : 0, f.scale, f.volume, f.ctrl_as_cmd,
      f.clipboard_sync);
  // Zero means no cap. A cap of 8000 adds "bitrate_cap=8000 client_cap=applied"; without one only
  // "client_cap=none" is written.
  if (f.bitrate_cap != 0)
    s += fmt::format(" bitrate_cap={} client_cap=applied", f.bitrate_cap);
  else
    s += " client_cap=none";
  s += " files=" + f.files;
  return s;
}

// Gives empty text for zero and for rates above 1000 Hz; exactly 1000000 still passes and gives
// "1000". resolution_line calls hz_text directly, so this upper limit does not apply there.
std::string rate_text(std::uint32_t millihertz) {
  if (millihertz == 0 || millihertz > 1'000'000) return {};
  return hz_text(millihertz);
}

// The captured, native and modes fields describe one chosen display, while the monitors field at
// the end lists every display that the line can carry.
std::string displays_line(const proto::DisplayList& list) {
  const proto::DisplayInfo* shown = nullptr;
  // The loop does not stop at a match, so the last captured display wins. Failing that, the last
  // primary one is taken, and failing that the first in the list.
  for (const auto& d : list.displays)
    if (d.captured) shown = &d;
  if (shown == nullptr)
    for (const auto& d : list.displays)
      if (d.primary) shown = &d;
  if (shown == nullptr && !list.displays.empty()) shown = &list.displays.front();
  std::string s =
      fmt::format("DISPLAYS generation={} count={}", list.generation, list.displays.size());
  // Id 0 is not printed, but the display's native size and modes may still follow.
  if (shown != nullptr && shown->display_id != 0)
    s += fmt::format(" captured={}", shown->display_id);
  if (shown != nullptr && shown->native && good_size(shown->native->width, shown->native->height))
    s += " native=" +
         mode_text(shown->native->width, shown->native->height, shown->native->refresh_mhz);
  if (shown != nullptr) {
    std::string modes;
    for (const auto& m : shown->modes) {
      // A mode with an unusable size is skipped before the comma is added, so no empty item
      // appears in the list.
      if (!good_size(m.width, m.height)) continue;
      if (!modes.empty()) modes += ',';
      modes += mode_text(m.width, m.height, m.refresh_mhz);
    }
    if (!modes.empty()) s += " modes=" + modes;
  }
  std::string monitors;
  // Ids already listed. The insertion is the last test in the condition, so a display rejected for
  // its size does not reserve its id, and a later valid one with the same id still gets in.
  std::set<std::uint32_t> ids;
  for (const auto& d : list.displays) {
    // A monitor the line cannot carry is left out, so the others still arrive.
    if (d.display_id == 0 || d.display_id > 255 || !good_size(d.width, d.height) ||
        !ids.insert(d.display_id).second)
      continue;
    const std::string_view flags = d.primary && d.virtual_display ? "pv"
                                   : d.primary                    ? "p"
                                   : d.virtual_display            ? "v"
                                                                  : "-";
    if (!monitors.empty()) monitors += ',';
    // One entry reads like "1:2560x1440:p:Left%20one". The encoded name cannot contain the colon
    // or comma that separates fields and entries.
    monitors +=
        fmt::format("{}:{}x{}:{}:{}", d.display_id, d.width, d.height, flags, monitor_name(d.name));
  }
  if (!monitors.empty()) s += " monitors=" + monitors;
  return s;
}

// Id 0 and an unknown result are left out, so the line may carry the request id alone.
std::string display_line(const proto::DisplaySwitchState& st) {
  std::string s = fmt::format("DISPLAY request_id={}", st.request_id);
  if (st.display_id != 0) s += fmt::format(" display_id={}", st.display_id);
  if (const auto w = switch_result_word(st.result); !w.empty()) s += fmt::format(" result={}", w);
  return s;
}

// Reports the state from st, followed by the size and rate the caller says were requested, so the
// two can be compared on one line.
std::string resolution_line(const proto::StreamResolutionState& st,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> requested,
                            std::uint32_t requested_mhz) {
  std::string s = fmt::format("RESOLUTION request_id={}", st.request_id);
  if (const auto w = resolution_mode_word(st.mode); !w.empty()) s += fmt::format(" mode={}", w);
  // Width and height appear only together; if either is zero, both are omitted.
  if (st.width != 0 && st.height != 0) s += fmt::format(" width={} height={}", st.width, st.height);
  if (st.refresh_mhz != 0) s += " refresh_hz=" + hz_text(st.refresh_mhz);
  if (const auto w = resolution_result_word(st.result); !w.empty())
    s += fmt::format(" result={}", w);
  if (requested) s += fmt::format(" requested={}x{}", requested->first, requested->second);
  if (requested_mhz != 0) s += " requested_hz=" + hz_text(requested_mhz);
  return s;
}

// The handle is written in hex with "0x", and rectangles as x,y,width,height. The monitor field is
// present only when its rectangle is known.
std::string window_line(const WindowFacts& f) {
  std::string s = fmt::format("WINDOW hwnd={:#x} rect={}", f.handle, rect_text(f.rect));
  if (f.monitor) s += " monitor=" + rect_text(*f.monitor);
  s += fmt::format(" mode={} state={} focused={}",
                   f.mode == Present::Borderless ? "borderless" : "windowed",
                   f.minimized ? "minimized" : "shown", f.focused ? 1 : 0);
  return s;
}

std::string telemetry_line(const TelemetryFacts& t) {
  std::string s = fmt::format(
      "TELEMETRY window_ms={} client_quic_rtt_ms={:.3f} client_video_rx_bps={} present_fps={:.1f} "
      "client_video_loss_ratio={:.4f}",
      t.window_ms, t.rtt_ms, t.video_rx_bps, t.present_fps, t.loss_ratio);
  // Three cases: no field while the state is unknown, "ok" for true and "missing" for false.
  if (t.host_audio) s += *t.host_audio ? " host_audio=ok" : " host_audio=missing";
  s += fmt::format(" audio_datagrams={}", t.audio_datagrams);
  return s;
}

std::string_view job_state_word(probe::SendJobUpdate::State s) {
  using S = probe::SendJobUpdate::State;
  switch (s) {
    case S::Queued:
      return "queued";
    case S::Sending:
      return "sending";
    case S::Paused:
      return "paused";
    case S::Done:
      return "done";
    case S::Failed:
      return "failed";
    case S::Cancelled:
      return "cancelled";
  }
  // The switch has no default, which lets compilers warn about a state added later. A value
  // outside the enumeration ends up here.
  return "failed";
}

std::string files_line(const probe::SendJobUpdate& u, std::string_view source,
                       std::string_view name) {
  std::string s = fmt::format("FILES job={} state={} source={} name={}", u.job,
                              job_state_word(u.state), source, percent_encode(name));
  s += fmt::format(" items={} files_done={} files_total={} sent={} acked={} total={}", u.items,
                   u.files_done, u.files_total, u.sent, u.acked, u.total);
  // A code is shown only for a failed or cancelled job and only if nonzero. It is cut to its low
  // 16 bits: 0x10005 is written as 0x0005.
  if (u.code != 0 && (u.state == probe::SendJobUpdate::State::Failed ||
                      u.state == probe::SendJobUpdate::State::Cancelled))
    s += fmt::format(" code=0x{:04x}", u.code & 0xFFFF);
  return s;
}

std::string clipfiles_line(const proto::ClipboardFormatList& offer) {
  static constexpr std::string_view kReasons[] = {"entries", "bytes", "list", "time"};
  const auto r = offer.files_too_large;
  // Reasons count from 1, hence the shift by one: 1 gives "entries" and 4 gives "time". The range
  // test guards the index, and 0 or 5 gives "other".
  return fmt::format("CLIPFILES seq={} dir=from_host reason={}", offer.transaction_id,
                     r >= 1 && r <= 4 ? kReasons[r - 1] : std::string_view("other"));
}

std::string fingerprint_changed_line(std::string_view expected, std::string_view observed) {
  return fmt::format("FINGERPRINT_CHANGED expected={} observed={}", expected, observed);
}

}  // namespace zv::standin
