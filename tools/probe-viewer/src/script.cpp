#include "zv/probe/script.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "words.hpp"

namespace zv::probe {

namespace {

struct NamedKey {
  std::string_view name;
  std::uint16_t scancode;
  bool extended;
};

// The keys a script may name; letters and digits are found by their character.
constexpr NamedKey kNamedKeys[] = {
    {"Return", 0x1C, false}, {"Enter", 0x1C, false},     {"Tab", 0x0F, false},
    {"Escape", 0x01, false}, {"BackSpace", 0x0E, false}, {"space", 0x39, false},
    {"Up", 0x48, true},      {"Left", 0x4B, true},       {"Right", 0x4D, true},
    {"Down", 0x50, true},    {"Home", 0x47, true},       {"End", 0x4F, true},
    {"Delete", 0x53, true},  {"F11", 0x57, false},       {"F12", 0x58, false},
};
constexpr std::string_view kLetterRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
constexpr std::uint16_t kLetterRowStart[] = {0x10, 0x1E, 0x2C};

std::optional<cmd::Key> key_by_name(std::string_view name) {
  for (const auto& k : kNamedKeys)
    if (k.name == name) return cmd::Key{k.scancode, k.extended};
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= '1' && c <= '9') return cmd::Key{static_cast<std::uint16_t>(0x02 + (c - '1')), false};
    if (c == '0') return cmd::Key{0x0B, false};
    for (std::size_t r = 0; r < std::size(kLetterRows); ++r) {
      const auto at = kLetterRows[r].find(c);
      if (at != std::string_view::npos)
        return cmd::Key{static_cast<std::uint16_t>(kLetterRowStart[r] + at), false};
    }
  }
  if (name.size() >= 2 && name[0] == 'F') {
    int n = 0;
    const auto [p, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
    if (ec == std::errc() && p == name.data() + name.size() && n >= 1 && n <= 10)
      return cmd::Key{static_cast<std::uint16_t>(0x3B + n - 1), false};
  }
  return std::nullopt;
}

// Splits at `;` outside double quotes; a backslash inside quotes escapes the next character.
std::expected<std::vector<std::string>, ScriptError> split_commands(std::string_view s) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted && c == '\\' && i + 1 < s.size()) {
      out.back() += c;
      out.back() += s[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  if (quoted) return std::unexpected(ScriptError{out.size(), "кавычка не закрыта"});
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    if (s[i] == '"') {
      // The whole quoted text is one word, quotes included.
      j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
    } else {
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    }
    w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

std::optional<std::uint8_t> button(std::string_view w) {
  const auto b = number<int>(w);
  if (!b || *b < 1 || *b > 5) return std::nullopt;
  return static_cast<std::uint8_t>(*b);
}

std::optional<std::string> unquote(std::string_view w) {
  if (w.size() < 2 || w.front() != '"' || w.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == '\\' && i + 2 < w.size()) {
      const char n = w[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += w[i];
    }
  }
  return out;
}

std::int32_t norm(std::int32_t v, std::uint32_t extent) {
  if (extent == 0) return 0;
  return static_cast<std::int32_t>(
      std::lround(static_cast<double>(v) * 65536.0 / static_cast<double>(extent)));
}

}  // namespace

std::string ScriptError::message() const {
  return fmt::format("сценарий ввода, команда {}: {}", index, text);
}

std::expected<std::vector<ScriptCommand>, ScriptError> parse_script(std::string_view script) {
  auto parts = split_commands(script);
  if (!parts) return std::unexpected(parts.error());
  std::vector<ScriptCommand> out;
  std::size_t index = 0;
  for (const auto& part : *parts) {
    ++index;
    const auto w = words(part);
    if (w.empty()) continue;
    const auto bad = [&](std::string why) {
      return std::unexpected(ScriptError{index, fmt::format("«{}»: {}", part, why)});
    };
    const std::string_view verb = w[0];
    if (verb == "move") {
      if (w.size() != 3) return bad("ожидается move X Y");
      const auto x = number<std::int32_t>(w[1]), y = number<std::int32_t>(w[2]);
      if (!x || !y || *x < 0 || *y < 0) return bad("координаты — целые не меньше 0");
      out.push_back(cmd::Move{*x, *y});
    } else if (verb == "click" || verb == "down" || verb == "up") {
      if (w.size() > 2) return bad("ожидается одна кнопка 1..5");
      const auto b = w.size() == 2 ? button(w[1]) : std::optional<std::uint8_t>(1);
      if (!b) return bad("кнопка — 1..5");
      if (verb == "click")
        out.push_back(cmd::Click{*b});
      else if (verb == "down")
        out.push_back(cmd::Down{*b});
      else
        out.push_back(cmd::Up{*b});
    } else if (verb == "wheel") {
      const auto n = w.size() == 2 ? number<std::int32_t>(w[1]) : std::nullopt;
      if (!n || *n == 0 || std::abs(*n) > 100) return bad("ожидается wheel N, N — ±1..100");
      out.push_back(cmd::Wheel{*n});
    } else if (verb == "key") {
      const auto k = w.size() == 2 ? key_by_name(w[1]) : std::nullopt;
      if (!k) return bad("неизвестная клавиша");
      out.push_back(*k);
    } else if (verb == "type") {
      const auto t = w.size() == 2 ? unquote(w[1]) : std::nullopt;
      if (!t || t->empty()) return bad("ожидается type \"текст\"");
      out.push_back(cmd::Type{*t});
    } else if (verb == "wait" && w.size() >= 2 && w[1] == "audio") {
      const auto n = w.size() == 4 ? number<std::uint32_t>(w[2]) : std::nullopt;
      const auto ms = w.size() == 4 ? number<std::uint32_t>(w[3]) : std::nullopt;
      if (!n || !ms || *n == 0 || *ms > 600'000)
        return bad("ожидается wait audio КАДРОВ МС, кадров больше 0, МС не больше 600000");
      out.push_back(cmd::WaitAudio{*n, *ms});
    } else if (verb == "quit") {
      if (w.size() != 1) return bad("quit без аргументов");
      out.push_back(cmd::Quit{});
    } else if (verb == "wait") {
      const auto ms = w.size() == 2 ? number<std::uint32_t>(w[1]) : std::nullopt;
      if (!ms || *ms > 600'000) return bad("ожидается wait МС, не больше 600000");
      out.push_back(cmd::Wait{*ms});
    } else if (verb == "audio") {
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return bad("ожидается audio on|off");
      out.push_back(cmd::Audio{w[1] == "on"});
    } else {
      return bad("неизвестная команда");
    }
  }
  return out;
}

std::vector<input::InjectEvent> script_events(const ScriptCommand& command, std::uint32_t width,
                                              std::uint32_t height) {
  using namespace input;
  std::vector<InjectEvent> e;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Move>) {
          e.push_back(MoveAbs{norm(c.x, width), norm(c.y, height), 0, 0});
        } else if constexpr (std::is_same_v<T, cmd::Click>) {
          e.push_back(Button{true, c.button});
          e.push_back(Button{false, c.button});
        } else if constexpr (std::is_same_v<T, cmd::Down>) {
          e.push_back(Button{true, c.button});
        } else if constexpr (std::is_same_v<T, cmd::Up>) {
          e.push_back(Button{false, c.button});
        } else if constexpr (std::is_same_v<T, cmd::Wheel>) {
          e.push_back(input::Wheel{static_cast<std::int16_t>(c.notches * 120), 0, 0});
        } else if constexpr (std::is_same_v<T, cmd::Key>) {
          e.push_back(input::Key{c.scancode, 0, true, c.extended, false, false});
          e.push_back(input::Key{c.scancode, 0, false, c.extended, false, false});
        } else if constexpr (std::is_same_v<T, cmd::Type>) {
          e.push_back(Text{c.text, 0, 0});
        }
      },
      command);
  return e;
}

std::string script_text(const ScriptCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Move>) return fmt::format("move {} {}", c.x, c.y);
        if constexpr (std::is_same_v<T, cmd::Click>) return fmt::format("click {}", c.button);
        if constexpr (std::is_same_v<T, cmd::Down>) return fmt::format("down {}", c.button);
        if constexpr (std::is_same_v<T, cmd::Up>) return fmt::format("up {}", c.button);
        if constexpr (std::is_same_v<T, cmd::Wheel>) return fmt::format("wheel {}", c.notches);
        if constexpr (std::is_same_v<T, cmd::Key>)
          return fmt::format("key 0x{:02x}{}", c.scancode, c.extended ? " (E0)" : "");
        if constexpr (std::is_same_v<T, cmd::Type>) return fmt::format("type \"{}\"", c.text);
        if constexpr (std::is_same_v<T, cmd::Wait>) return fmt::format("wait {}", c.ms);
        if constexpr (std::is_same_v<T, cmd::Audio>) return c.on ? "audio on" : "audio off";
        if constexpr (std::is_same_v<T, cmd::WaitAudio>)
          return fmt::format("wait audio {} {}", c.frames, c.ms);
        if constexpr (std::is_same_v<T, cmd::Quit>) return "quit";
        return {};
      },
      command);
}

}  // namespace zv::probe
