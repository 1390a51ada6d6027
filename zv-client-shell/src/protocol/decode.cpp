// One output line of the viewer into one event: the untagged facts, the tagged lines, and the
// readers of the fourteen tags.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "zv/client_shell/protocol.hpp"
#include "zv/text/utf8.hpp"

namespace zv::client_shell {

namespace {

// Two missing values are equal and a missing one differs from any number. NaN equals NaN here,
// since plain == would make a reading with NaN differ from its own copy.
bool same_double(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// The value of the last pair with `key` when it is one of `words`.
template <std::size_t N>
std::optional<std::string> pair_word(const PairList& pairs, std::string_view key,
                                     const std::array<std::string_view, N>& words) {
  const auto v = pair_text(pairs, key);
  // An unknown word is treated like a missing key, so the event leaves the field empty instead of
  // carrying a word its users do not expect.
  if (!v || std::find(words.begin(), words.end(), *v) == words.end()) return std::nullopt;
  return v;
}

// The index of the last pair's value in `words`.
template <std::size_t N>
std::optional<std::size_t> pair_choice(const PairList& pairs, std::string_view key,
                                       const std::array<std::string_view, N>& words) {
  const auto v = pair_text(pairs, key);
  if (!v) return std::nullopt;
  const auto it = std::find(words.begin(), words.end(), *v);
  if (it == words.end()) return std::nullopt;
  // Callers cast this index to an enum or compare it with 1, so the order of their word lists is
  // part of the meaning.
  return static_cast<std::size_t>(it - words.begin());
}

// The last pair's raw value, empty and "-" included; none when the key is missing.
std::optional<std::string_view> raw_value(const PairList& pairs, std::string_view key) {
  // Walks from the back, so the last of several equal keys wins.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

// The first item of `rest` (up to ASCII white space) and what follows it.
std::pair<std::string_view, std::string_view> first_item(std::string_view rest) {
  const auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  // For " volume value=30" the item is "volume" and the remainder " value=30", still with its
  // leading space. Blank or empty input gives an empty item, which read_ack takes as the end.
  std::size_t i = 0;
  while (i < rest.size() && sep(rest[i])) ++i;
  const std::size_t start = i;
  while (i < rest.size() && !sep(rest[i])) ++i;
  return {rest.substr(start, i - start), rest.substr(i)};
}

// The pieces of a ','-separated list, each parsed and accepted; empty when one is not.
template <class T, class Parse, class Accept>
std::vector<T> read_list(std::string_view text, Parse parse, Accept accept) {
  std::vector<T> out;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the count is npos and the piece is all the text left. Thus "a,,b" hands an
    // empty piece to the parser, and so do a trailing comma and an empty text.
    auto item = parse(text.substr(0, comma));
    // Pieces already read are thrown away, so a caller gets the full list or nothing.
    if (!item || !accept(*item)) return {};
    out.push_back(std::move(*item));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

ViewerEvent read_fingerprint_changed(const PairList& p) {
  auto expected = pair_text(p, "expected");
  auto observed = pair_text(p, "observed");
  // One fingerprint without the other gives nothing to compare, so the whole line is refused.
  if (!expected || !observed) return Unrecognized{};
  return FingerprintChangedEvent{std::move(*expected), std::move(*observed)};
}

// No key is required: a missing or unreadable value just leaves its field empty, and a line with
// no known pair still gives an event.
ViewerEvent read_session(const PairList& p) {
  SessionInfoEvent e;
  e.width = pair_u32(p, "width");
  e.height = pair_u32(p, "height");
  e.fps = pair_u32(p, "fps");
  e.codec = pair_text(p, "codec");
  e.chroma = pair_text(p, "chroma");
  e.local_cursor = pair_flag(p, "local_cursor");
  e.relative_pointer = pair_flag(p, "relative_pointer");
  e.resolution_switch = pair_flag(p, "resolution_switch");
  e.display_switch = pair_flag(p, "display_switch");
  e.audio = pair_flag(p, "audio");
  e.scale = pair_text(p, "scale");
  // A volume above 100 is left out, not lowered as apply_ack does. The bound also keeps the cast
  // to 8 bits from losing anything.
  if (const auto v = pair_u32(p, "volume"); v && *v <= 100)
    e.volume = static_cast<std::uint8_t>(*v);
  static constexpr std::array<std::string_view, 3> kSwitch{"on", "off", "na"};
  e.ctrl_as_cmd = pair_word(p, "ctrl_as_cmd", kSwitch);
  e.clipboard_sync = pair_word(p, "clipboard_sync", kSwitch);
  e.bitrate_cap = pair_u32(p, "bitrate_cap");
  e.client_cap =
      pair_word(p, "client_cap",
                std::array<std::string_view, 4>{"none", "applied", "host_lower", "unsupported"});
  e.files =
      pair_word(p, "files", std::array<std::string_view, 4>{"off", "both", "to_host", "to_client"});
  e.encoder =
      pair_word(p, "encoder",
                std::array<std::string_view, 5>{"amf", "vpl", "nvenc", "openh264", "videotoolbox"});
  return e;
}

// Like the session reader, it drops single bad fields and never refuses the line.
ViewerEvent read_resolution(const PairList& p) {
  ResolutionEvent e;
  e.request_id = pair_u32(p, "request_id");
  e.mode = pair_word(p, "mode", std::array<std::string_view, 3>{"client", "custom", "host"});
  e.width = pair_u32(p, "width");
  e.height = pair_u32(p, "height");
  // Zero (of either sign) or a finite positive rate.
  if (const auto hz = pair_f64(p, "refresh_hz"); hz && std::isfinite(*hz) && *hz >= 0)
    e.refresh_hz = *hz;
  e.result = pair_word(p, "result",
                       std::array<std::string_view, 6>{"ok", "failed", "nearest", "invalid",
                                                       "superseded", "unsupported"});
  if (const auto v = pair_text(p, "requested")) {
    // Splits at the first 'x': "1920x1080" gives "1920" and "1080".
    const auto x = v->find('x');
    if (x != std::string::npos) {
      const std::string_view w = std::string_view(*v).substr(0, x);
      const std::string_view h = std::string_view(*v).substr(x + 1);
      // Digits only: a plus sign is no part of a size.
      if (!w.starts_with('+') && !h.starts_with('+')) {
        const auto wv = parse_u32(w), hv = parse_u32(h);
        // Both halves must parse, so a half-read size is not stored.
        if (wv && hv) e.requested = std::pair{*wv, *hv};
      }
    }
  }
  // Zero is refused here, though refresh_hz above accepts it.
  if (const auto hz = pair_f64(p, "requested_hz"); hz && std::isfinite(*hz) && *hz > 0)
    e.requested_hz = *hz;
  return e;
}

ViewerEvent read_displays(const PairList& p) {
  DisplaysEvent e;
  e.generation = pair_u32(p, "generation");
  e.count = pair_u32(p, "count");
  e.captured = pair_u32(p, "captured");
  // A mode that cannot be parsed leaves native empty and the other fields stand.
  if (const auto v = pair_text(p, "native")) e.native = parse_host_mode(*v);
  // One bad piece (an empty one included) empties the whole list.
  if (const auto v = pair_text(p, "modes"))
    e.modes = read_list<HostMode>(*v, parse_host_mode, [](const HostMode&) { return true; });
  if (const auto v = pair_text(p, "monitors")) {
    // Declared outside the predicate, so the ids seen carry over from piece to piece. With ids 1,
    // 2, 1 the third insert reports false and the list comes back empty.
    std::set<std::uint32_t> ids;
    e.monitors = read_list<HostMonitor>(*v, parse_host_monitor, [&](const HostMonitor& m) {
      return ids.insert(m.id).second;  // a repeated id spoils the list too
    });
  }
  return e;
}

// An unknown result word leaves the result empty, and apply_display then treats the answer as not
// "ok": it is counted and stored, but no display is switched.
ViewerEvent read_display(const PairList& p) {
  DisplayEvent e;
  e.request_id = pair_u32(p, "request_id");
  e.display_id = pair_u32(p, "display_id");
  e.result = pair_word(p, "result",
                       std::array<std::string_view, 6>{"ok", "failed", "invalid", "not_found",
                                                       "superseded", "unsupported"});
  return e;
}

// The rates and ratios are stored without a range or finite check, unlike those of the resolution
// reader; comparison goes through same_double for that reason.
ViewerEvent read_telemetry(const PairList& p) {
  TelemetryEvent e;
  e.window_ms = pair_u64(p, "window_ms");
  e.client_quic_rtt_ms = pair_f64(p, "client_quic_rtt_ms");
  e.client_video_rx_bps = pair_u64(p, "client_video_rx_bps");
  e.present_fps = pair_f64(p, "present_fps");
  e.client_video_loss_ratio = pair_f64(p, "client_video_loss_ratio");
  // Takes the raw text, so the hex parser alone decides what counts as a value.
  if (const auto v = raw_value(p, "audio_output_error")) e.audio_output_error = parse_hex_u32(*v);
  // Index 0, "missing", gives false and index 1, "ok", gives true; any other word leaves the field
  // empty.
  if (const auto v = pair_choice(p, "host_audio", std::array<std::string_view, 2>{"missing", "ok"}))
    e.host_audio = *v == 1;
  return e;
}

ViewerEvent read_window(const PairList& p) {
  WindowEvent e;
  if (const auto v = raw_value(p, "hwnd")) e.hwnd = parse_hex_u64(*v);
  e.rect = pair_rect(p, "rect");
  e.monitor = pair_rect(p, "monitor");
  // The index is cast straight to the enum, so these words must stay in the order of
  // ViewerWindowMode, and those of the state in the order of ViewerWindowState.
  if (const auto v =
          pair_choice(p, "mode", std::array<std::string_view, 2>{"windowed", "borderless"}))
    e.mode = static_cast<ViewerWindowMode>(*v);
  if (const auto v = pair_choice(p, "state", std::array<std::string_view, 2>{"shown", "minimized"}))
    e.state = static_cast<ViewerWindowState>(*v);
  e.focused = pair_flag(p, "focused");
  return e;
}

ViewerEvent read_pointer(const PairList& p) {
  const auto v = pair_choice(p, "mode", std::array<std::string_view, 2>{"absolute", "relative"});
  // The mode is all this event carries, so a missing or unknown word refuses the line instead of
  // choosing a default.
  if (!v) return Unrecognized{};
  return PointerEvent{*v == 1};
}

// "0x" (lower case) and exactly four hexadecimal digits, or "timeout".
bool is_file_code(std::string_view s) {
  if (s == "timeout") return true;
  // The size test comes first and guards the indexing after it. "0x1F4a" passes; "0X1F4A" and
  // "0x1F4" do not.
  return s.size() == 6 && s[0] == '0' && s[1] == 'x' &&
         std::all_of(s.begin() + 2, s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The words of a job's state, in the order of ViewerFileState.
constexpr std::array<std::string_view, 8> kFileStates{"scanning", "queued", "sending", "paused",
                                                      "resuming", "done",   "failed",  "cancelled"};

ViewerEvent read_files(const PairList& p) {
  static constexpr const auto& kStates = kFileStates;
  const auto job = pair_u32(p, "job");
  const auto state = pair_choice(p, "state", kStates);
  // apply_files finds a job by its number and drops it by its state, so a line without either is
  // useless and is refused.
  if (!job || !state) return Unrecognized{};
  FilesEvent e;
  e.job = *job;
  // Correct only while kFileStates follows the enum; file_state_word relies on the same order in
  // the other direction.
  e.state = static_cast<ViewerFileState>(*state);
  // The name: "" and "-" are texts here; a bad encoding spoils the line.
  if (const auto raw = raw_value(p, "name")) {
    auto name = percent_decode(*raw);
    if (!name) return Unrecognized{};
    e.name = std::move(*name);
  }
  e.source = pair_word(
      p, "source", std::array<std::string_view, 4>{"drop", "picker", "clipboard", "clipboard_out"});
  // Missing or unreadable counters read as 0, while rate_bps stays empty, so an unknown rate can
  // be told from a rate of zero.
  e.items = pair_u32(p, "items").value_or(0);
  e.files_done = pair_u32(p, "files_done").value_or(0);
  e.files_total = pair_u32(p, "files_total").value_or(0);
  e.sent = pair_u64(p, "sent").value_or(0);
  e.acked = pair_u64(p, "acked").value_or(0);
  e.total = pair_u64(p, "total").value_or(0);
  e.rate_bps = pair_u64(p, "rate_bps");
  e.skipped = pair_u32(p, "skipped").value_or(0);
  // A code of another form is left out, but the job's event still goes through.
  if (const auto code = pair_text(p, "code"); code && is_file_code(*code)) e.code = code;
  return e;
}

ViewerEvent read_clipfiles(const PairList& p) {
  const auto seq = pair_u64(p, "seq");
  auto dir = pair_word(p, "dir", std::array<std::string_view, 2>{"to_host", "from_host"});
  auto reason = pair_word(
      p, "reason", std::array<std::string_view, 5>{"entries", "bytes", "list", "time", "other"});
  // Sequence, direction and reason are required; only the limit may be absent.
  if (!seq || !dir || !reason) return Unrecognized{};
  return ClipFilesEvent{*seq, std::move(*dir), std::move(*reason), pair_u64(p, "limit")};
}

ViewerEvent read_nak(const PairList& p) {
  auto reason = pair_text(p, "reason");
  // The command may be missing, the reason may not. The model acts only on a refusal whose command
  // is "display".
  if (!reason) return Unrecognized{};
  return NakEvent{std::move(*reason), pair_text(p, "cmd")};
}

ViewerEvent read_ui(std::string_view rest) {
  // Only the first word counts; whatever follows it is ignored.
  const auto word = first_item(rest).first;
  if (word == "panel_toggle") return PanelToggleEvent{};
  if (word == "activity") return ActivityEvent{};
  if (word == "edge") return EdgeEvent{};
  return Unrecognized{};
}

ViewerEvent read_ack(std::string_view rest) {
  auto [command, after] = first_item(rest);
  // An item with '=' in first place is a pair, which means that the command is missing.
  if (command.empty() || command.find('=') != std::string_view::npos) return Unrecognized{};
  AckEvent e{std::string(command), std::nullopt};
  // The value of the first later item with '=', whatever its key, as written.
  for (;;) {
    // For "volume set value=30 x=1" the command is "volume", "set" is skipped for want of '=', and
    // the detail is "30"; "x=1" is never reached.
    auto [item, tail] = first_item(after);
    if (item.empty()) break;
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      // Cuts at the first '=', so "k=a=b" gives "a=b". "k=" gives an empty text, which is not the
      // same as no detail.
      e.detail = std::string(item.substr(eq + 1));
      break;
    }
    after = tail;
  }
  return e;
}

// Expects an id, a name and a payload: "12 open_menu {}" gives 12, "open_menu" and "{}". Two
// spaces after the id make the name empty, and the line is refused.
ViewerEvent read_panel(std::string_view rest) {
  rest = text::trim_unicode_space(rest);
  const auto first = rest.find(' ');
  if (first == std::string_view::npos) return Unrecognized{};
  // Only the first two spaces separate fields, so the payload may hold spaces of its own.
  const auto second = rest.find(' ', first + 1);
  if (second == std::string_view::npos) return Unrecognized{};
  const auto id = parse_u64(rest.substr(0, first));
  const std::string_view name = rest.substr(first + 1, second - first - 1);
  const std::string_view payload = text::trim_unicode_space(rest.substr(second + 1));
  const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  });
  // Only the opening brace of the payload is checked; the text is passed on unparsed.
  if (!id || !name_ok || !payload.starts_with('{')) return Unrecognized{};
  return PanelEvent{*id, std::string(name), std::string(payload)};
}

// Digits, lower case and '=' are excluded, which keeps words such as "STATUS=" from being read as
// tags.
bool is_tag(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::optional<ViewerLinkState> link_state(std::string_view w) {
  static constexpr std::array<std::string_view, 6> kWords{"connecting", "relay",   "direct",
                                                          "connected",  "stalled", "closed"};
  const auto it = std::find(kWords.begin(), kWords.end(), w);
  if (it == kWords.end()) return std::nullopt;
  // The words above must stay in the order of ViewerLinkState, as the position becomes the value.
  return static_cast<ViewerLinkState>(it - kWords.begin());
}

}  // namespace

// Written by hand because the floating-point fields need same_double. A field added to the event
// must be added here too, or changes in it go unnoticed.
bool operator==(const TelemetryEvent& a, const TelemetryEvent& b) {
  return a.window_ms == b.window_ms && same_double(a.client_quic_rtt_ms, b.client_quic_rtt_ms) &&
         a.client_video_rx_bps == b.client_video_rx_bps &&
         same_double(a.present_fps, b.present_fps) &&
         same_double(a.client_video_loss_ratio, b.client_video_loss_ratio) &&
         a.audio_output_error == b.audio_output_error && a.host_audio == b.host_audio;
}

ViewerEvent parse_viewer_line(std::string_view tag, std::string_view rest) {
  // The three tags that read the rest their own way.
  if (tag == "UI") return read_ui(rest);
  if (tag == "ACK") return read_ack(rest);
  if (tag == "PANEL") return read_panel(rest);
  // The remaining tags share one form, a list of pairs, so it is split once here. Tags are
  // compared whole, so DISPLAY and DISPLAYS cannot be confused whatever the order of the tests.
  const PairList p = pair_list(rest);
  if (tag == "NAK") return read_nak(p);
  if (tag == "FILES") return read_files(p);
  if (tag == "WINDOW") return read_window(p);
  if (tag == "DISPLAY") return read_display(p);
  if (tag == "SESSION") return read_session(p);
  if (tag == "POINTER") return read_pointer(p);
  if (tag == "DISPLAYS") return read_displays(p);
  if (tag == "CLIPFILES") return read_clipfiles(p);
  if (tag == "TELEMETRY") return read_telemetry(p);
  if (tag == "RESOLUTION") return read_resolution(p);
  if (tag == "FINGERPRINT_CHANGED") return read_fingerprint_changed(p);
  return Unrecognized{};
}

ViewerEvent decode_viewer_line(std::string_view line) {
  // Measured before trimming, so white space around the text counts towards the limit.
  if (line.size() > kMaxViewerLine) return Unrecognized{};
  const std::string_view t = text::trim_unicode_space(line);
  // The untagged facts carry their value right after '='. White space around the value is trimmed,
  // so "CONTRACT= 2" gives 2.
  if (t.size() >= 9 && t.starts_with("CONTRACT=")) {
    const auto v = parse_u32(text::trim_unicode_space(t.substr(9)));
    if (!v) return Unrecognized{};
    return ContractEvent{*v};
  }
  // "STATUS= relay" holds a space too, but "STATUS=" is no tag, so it falls through to the status
  // test below. A word that has the form of a tag is settled here, even when parse_viewer_line
  // does not know it.
  if (const auto space = t.find(' '); space != std::string_view::npos) {
    const std::string_view tag = t.substr(0, space);
    if (is_tag(tag)) return parse_viewer_line(tag, t.substr(space + 1));
  }
  if (t.size() >= 7 && t.starts_with("STATUS=")) {
    const auto s = link_state(text::trim_unicode_space(t.substr(7)));
    if (!s) return Unrecognized{};
    return StatusEvent{*s};
  }
  if (t.size() >= 12 && t.starts_with("FINGERPRINT=")) {
    const std::string_view fp = text::trim_unicode_space(t.substr(12));
    // A bare "FINGERPRINT=" must not pass, or it would replace a fingerprint already in the model
    // with an empty one.
    if (fp.empty()) return Unrecognized{};
    return FingerprintEvent{std::string(fp)};
  }
  return Unrecognized{};
}

// The reverse of the cast in read_files. A value outside the table gives "queued" instead of
// reading past its end.
std::string_view file_state_word(ViewerFileState state) noexcept {
  const auto i = static_cast<std::size_t>(state);
  return i < kFileStates.size() ? kFileStates[i] : std::string_view("queued");
}

}  // namespace zv::client_shell
