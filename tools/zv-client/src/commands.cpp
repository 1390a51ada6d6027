/*
 * Parses one line of text into a Command, the variant that carries a request with its arguments
 * already checked. Anything malformed becomes cmd::Unknown holding the first word, so a caller
 * gets a value back instead of a parse error. command_word goes the other way and names the word a
 * command came from. A resolution is checked in two stages: parse_command only stores its text,
 * and resolution_request later turns such text into a stream request, because one of its forms
 * depends on the viewer's size.
 */
#include "zv/standin/commands.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "zv/text/utf8.hpp"

namespace zv::standin {

namespace {

// Runs of blanks and tabs count as one separator, so no empty words come out. The results are
// views into s and are valid only as long as its buffer.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The text after the first `n` words and the blank after them.
std::string_view after_words(std::string_view s, std::size_t n) {
  // Just one blank is dropped after the last skipped word, so further ones stay part of the text:
  // skipping 2 words of "ui_text key  two words" leaves " two words".
  std::size_t i = 0;
  for (std::size_t k = 0; k < n; ++k) {
    while (i < s.size() && s[i] == ' ') ++i;
    while (i < s.size() && s[i] != ' ') ++i;
  }
  if (i < s.size() && s[i] == ' ') ++i;
  return s.substr(std::min(i, s.size()));
}

// Accepts decimal digits with one optional leading plus, which from_chars would not take itself. A
// value too large for T gives nullopt rather than wrapping: "4294967296" fails for a 32-bit T.
template <class T>
std::optional<T> number(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> signed_number(std::string_view w) {
  std::int32_t v = 0;
  if (w.starts_with('+')) w.remove_prefix(1);
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (w.empty() || ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<bool> on_off(std::string_view w) {
  if (w == "on") return true;
  if (w == "off") return false;
  return std::nullopt;
}

// A refresh rate as the panel writes it ("60", "59.94") in millihertz.
std::optional<std::uint32_t> rate_mhz(std::string_view r) {
  const auto dot = r.find('.');
  const std::string_view whole = r.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : r.substr(dot + 1);
  // A dot must be followed by one to three digits, as millihertz leave no room for more: "60." and
  // "59.9401" are both refused.
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 3)) return std::nullopt;
  const auto w = number<std::uint32_t>(whole);
  // number() allows a leading plus, so it has to be ruled out here, and again for the fraction.
  // The cap of 1000 also keeps the multiplication below far from overflow.
  if (!w || whole.starts_with('+') || *w == 0 || *w > 1000) return std::nullopt;
  std::uint32_t f = 0;
  if (!frac.empty()) {
    const auto digits = number<std::uint32_t>(frac);
    if (!digits || frac.starts_with('+')) return std::nullopt;
    f = *digits;
    // Pads by the count of digits written, not by their value: "59.94" gives 94, then 940, so
    // 59940; "59.05" gives 5, then 50, so 59050.
    for (std::size_t k = frac.size(); k < 3; ++k) f *= 10;
  }
  const std::uint32_t mhz = *w * 1000 + f;
  // Still needed after the cap on the whole part, since "1000.5" passes that one and comes to
  // 1000500.
  if (mhz > 1'000'000) return std::nullopt;
  return mhz;
}

}  // namespace

// Keywords are case-sensitive, and most commands demand an exact word count, so a surplus word
// makes the line unknown. With script false, "wait" is unknown as well.
Command parse_command(std::string_view raw, bool script) {
  const std::string_view line = text::trim_unicode_space(raw);
  const auto w = words_of(line);
  if (w.empty()) return cmd::Unknown{};
  const std::string_view first = w[0];
  // Copies the word, so the result does not depend on the caller's buffer.
  const auto unknown = [&] { return cmd::Unknown{std::string(first)}; };
  const std::size_t n = w.size();
  if (first == "quit" && n == 1) return cmd::Quit{};
  // The explicit Command gives both arms of the conditional a common type.
  if (first == "audio") return n == 2 && w[1] == "toggle" ? Command(cmd::AudioToggle{}) : unknown();
  if (first == "volume") {
    if (n != 2) return unknown();
    const auto v = number<std::uint32_t>(w[1]);
    if (!v || *v > 100) return unknown();
    return cmd::Volume{static_cast<std::uint8_t>(*v)};
  }
  if (first == "scale") {
    if (n == 2 && (w[1] == "fit" || w[1] == "one_to_one" || w[1] == "stretch"))
      return cmd::Scale{std::string(w[1])};
    return unknown();
  }
  if (first == "pointer") {
    if (n == 2 && w[1] == "relative") return cmd::Pointer{true};
    if (n == 2 && w[1] == "release") return cmd::Pointer{false};
    return unknown();
  }
  if (first == "window") {
    if (n == 2 && w[1] == "minimize") return cmd::WindowMinimize{};
    if (n == 2 && w[1] == "toggle") return cmd::WindowToggle{};
    if (n == 4 && w[1] == "move") {
      const auto x = signed_number(w[2]), y = signed_number(w[3]);
      if (x && y) return cmd::WindowMove{*x, *y};
    }
    return unknown();
  }
  if (first == "display") {
    const auto id = n == 2 ? number<std::uint32_t>(w[1]) : std::nullopt;
    if (!id) return unknown();
    return cmd::Display{*id};
  }
  if (first == "resolution") {
    if (n != 2) return unknown();
    // The text is not checked here; resolution_request decides whether it is usable.
    return cmd::Resolution{std::string(w[1])};
  }
  if (first == "send_files") {
    // Must come before the JSON parse, which would reject the bare word pick.
    if (n == 2 && w[1] == "pick") return cmd::SendFilesPick{};
    // Parses the rest of the line instead of the split words, so paths may contain blanks. The
    // last argument turns exceptions off; bad JSON then shows up as a discarded value.
    const auto json = nlohmann::json::parse(after_words(line, 1), nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.empty() || json.size() > 1000)
      return unknown();
    cmd::SendFiles s;
    for (const auto& p : json) {
      // One entry that is empty or not a string rejects the whole list. The type test has to come
      // first, because get_ref throws on a mismatch.
      if (!p.is_string() || p.get_ref<const std::string&>().empty()) return unknown();
      s.paths.push_back(p.get<std::string>());
    }
    return s;
  }
  if (first == "files") {
    if (n != 3) return unknown();
    const auto job = number<std::uint32_t>(w[2]);
    if (!job) return unknown();
    if (w[1] == "pause") return cmd::FileJob{cmd::FileJob::Op::Pause, *job};
    if (w[1] == "resume") return cmd::FileJob{cmd::FileJob::Op::Resume, *job};
    if (w[1] == "cancel") return cmd::FileJob{cmd::FileJob::Op::Cancel, *job};
    return unknown();
  }
  if (first == "clipboard_sync" || first == "ctrl_as_cmd" || first == "local_cursor") {
    const auto on = n == 2 ? on_off(w[1]) : std::nullopt;
    if (!on) return unknown();
    if (first == "clipboard_sync") return cmd::ClipboardSync{*on};
    if (first == "ctrl_as_cmd") return cmd::CtrlAsCmd{*on};
    return cmd::LocalCursor{*on};
  }
  if (first == "ui_text") {
    if (n < 2) return unknown();
    // The text may be empty: "ui_text key" is accepted and yields an empty string.
    return cmd::UiText{std::string(w[1]), std::string(after_words(line, 2))};
  }
  if (first == "panel") {
    // A reply needs at least one word after ok or err. "panel reply 7 ok a b" gives id 7, true and
    // the text "a b".
    if (n >= 5 && w[1] == "reply" && (w[3] == "ok" || w[3] == "err")) {
      const auto id = number<std::uint64_t>(w[2]);
      if (!id) return unknown();
      return cmd::PanelReply{*id, w[3] == "ok", std::string(after_words(line, 4))};
    }
    if (n >= 4 && w[1] == "emit")
      return cmd::PanelEmit{std::string(w[2]), std::string(after_words(line, 3))};
    return unknown();
  }
  if (script && first == "wait") {
    const auto ms = n == 2 ? number<std::uint32_t>(w[1]) : std::nullopt;
    if (!ms) return unknown();
    return cmd::Wait{*ms};
  }
  return unknown();
}

// There is no catch-all overload, so a new alternative in Command fails to compile until it gets a
// word here. For cmd::Unknown the view points into c itself, so the command must outlive the
// result.
std::string_view command_word(const Command& c) {
  struct Word {
    std::string_view operator()(const cmd::Quit&) const { return "quit"; }
    std::string_view operator()(const cmd::AudioToggle&) const { return "audio"; }
    std::string_view operator()(const cmd::Volume&) const { return "volume"; }
    std::string_view operator()(const cmd::Scale&) const { return "scale"; }
    std::string_view operator()(const cmd::Pointer&) const { return "pointer"; }
    std::string_view operator()(const cmd::WindowMinimize&) const { return "window"; }
    std::string_view operator()(const cmd::WindowToggle&) const { return "window"; }
    std::string_view operator()(const cmd::WindowMove&) const { return "window"; }
    std::string_view operator()(const cmd::Display&) const { return "display"; }
    std::string_view operator()(const cmd::Resolution&) const { return "resolution"; }
    std::string_view operator()(const cmd::SendFiles&) const { return "send_files"; }
    std::string_view operator()(const cmd::SendFilesPick&) const { return "send_files"; }
    std::string_view operator()(const cmd::FileJob&) const { return "files"; }
    std::string_view operator()(const cmd::ClipboardSync&) const { return "clipboard_sync"; }
    std::string_view operator()(const cmd::CtrlAsCmd&) const { return "ctrl_as_cmd"; }
    std::string_view operator()(const cmd::LocalCursor&) const { return "local_cursor"; }
    std::string_view operator()(const cmd::UiText&) const { return "ui_text"; }
    std::string_view operator()(const cmd::PanelReply&) const { return "panel"; }
    std::string_view operator()(const cmd::PanelEmit&) const { return "panel"; }
    std::string_view operator()(const cmd::Wait&) const { return "wait"; }
    std::string_view operator()(const cmd::Unknown& u) const { return u.word; }
  };
  return std::visit(Word{}, c);
}

std::optional<proto::StreamResolutionRequest> resolution_request(
    std::string_view text, std::pair<std::uint32_t, std::uint32_t> viewer) {
  proto::StreamResolutionRequest r;
  if (text == "host") {
    r.mode = 0;
    return r;
  }
  if (text == "client") {
    // A zero side means there is no usable viewer size to ask for.
    if (viewer.first == 0 || viewer.second == 0) return std::nullopt;
    r.mode = 1;
    r.width = viewer.first;
    r.height = viewer.second;
    return r;
  }
  const auto at = text.find('@');
  // Without an '@' the position is npos and substr takes the whole text.
  const std::string_view size = text.substr(0, at);
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto sw = size.substr(0, x), sh = size.substr(x + 1);
  const auto w = sw.starts_with('+') ? std::nullopt : number<std::uint32_t>(sw);
  const auto h = sh.starts_with('+') ? std::nullopt : number<std::uint32_t>(sh);
  // Each side must lie in 1 to 16384. A missing side, as in "1920x", has already failed as an
  // empty number.
  if (!w || !h || *w == 0 || *h == 0 || *w > 16384 || *h > 16384) return std::nullopt;
  r.mode = 2;
  r.width = *w;
  r.height = *h;
  // Without an '@' refresh_mhz keeps its default; with one, a bad or empty rate refuses the whole
  // request.
  if (at != std::string_view::npos) {
    const auto mhz = rate_mhz(text.substr(at + 1));
    if (!mhz) return std::nullopt;
    r.refresh_mhz = *mhz;
  }
  return r;
}

}  // namespace zv::standin
