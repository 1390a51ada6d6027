#include "corvane/desktop/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "zv/platform/child_process.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/private_file.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/ascii.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {

using i18n::UiMessage;
namespace fs = std::filesystem;

UiMessage autostart_code(std::string_view key, int code) {
  return UiMessage::key(std::string(key), {{"code", code}});
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return zv::text::ascii_iequals(a, b);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) zv::text::decode_utf8(s, i);
  return n;
}

std::expected<fs::path, UiMessage> running_program() {
  auto program = zv::platform::own_program_path();
  if (!program) {
    return std::unexpected(UiMessage::key(
        "autostart.err.exe_path", {{"error", zv::platform::os_error_text(program.error())}}));
  }
  // A desktop entry is UTF-8 text: a path that is not cannot be written into one.
  if (!zv::text::is_valid_utf8(program->native())) {
    return std::unexpected(UiMessage::key(
        "autostart.err.exe_path", {{"error", zv::platform::os_error_text(std::make_error_code(
                                                 std::errc::illegal_byte_sequence))}}));
  }
  return *program;
}

std::expected<void, UiMessage> write_entry(const fs::path& entry, const fs::path& program) {
  const auto fail = [&](const std::error_code& ec) {
    return std::unexpected(autostart_code("autostart.err.write", ec.value()));
  };
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec);
  const fs::path temp = fs::path(entry).concat(".tmp");
  ::unlink(temp.c_str());  // one left by an earlier run that ended midway
  auto file = zv::platform::PrivateFile::create_new(temp);
  if (!file) return fail(file.error());
  const std::string text = autostart_entry_text(program);
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  auto written =
      file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (written) written = file->sync();
  if (written) written = file->close();
  if (written) written = zv::platform::replace_file(temp, entry);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  return {};
}

std::expected<void, UiMessage> delete_entry(const fs::path& entry) {
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(autostart_code("autostart.err.delete", errno));
  return {};
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return fs::path(config) / "autostart" / "corvane.desktop";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".config/autostart/corvane.desktop";
  return std::nullopt;
}

std::string autostart_exec_value(const fs::path& program) {
  std::string out = "\"";
  for (char c : program.native()) {
    switch (c) {
      // Inside the quotes these four take a backslash, and that backslash is itself written
      // "\\" by the string rule that is undone first.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':  // a field code otherwise
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "\" --autostart";
  return out;
}

std::string autostart_entry_text(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + autostart_exec_value(program) +
         "\n";
}

std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_entry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Exec")) continue;
    std::string_view rest = line.substr(4);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;  // another key (Exec[de], ExecStart, …)
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

std::expected<AutostartView, UiMessage> autostart_view_at(const fs::path& entry,
                                                          const fs::path& program) {
  auto text = zv::platform::read_whole_file(entry);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return AutostartView{false, false};
    return std::unexpected(autostart_code("autostart.err.read", text.error().value()));
  }
  const std::string exec = desktop_entry_exec(*text).value_or("");
  if (char_count(exec) > kAutostartExecMaxChars)
    return std::unexpected(autostart_code("autostart.err.read", E2BIG));
  const std::string_view trimmed = zv::text::trim_unicode_space(exec);
  return AutostartView{true, !same_ignoring_ascii_case(trimmed, autostart_exec_value(program))};
}

std::expected<AutostartView, UiMessage> set_autostart_at(const fs::path& entry,
                                                         const fs::path& program, bool on) {
  auto done = on ? write_entry(entry, program) : delete_entry(entry);
  if (!done) return std::unexpected(std::move(done.error()));
  return autostart_view_at(entry, program);
}

std::expected<AutostartView, UiMessage> autostart_view() {
  auto program = running_program();
  if (!program) return std::unexpected(std::move(program.error()));
  auto entry = autostart_entry_path();
  if (!entry) return AutostartView{false, false};  // no folder: no entry
  return autostart_view_at(*entry, *program);
}

std::expected<AutostartView, UiMessage> set_autostart(bool on) {
  auto program = running_program();
  if (!program) return std::unexpected(std::move(program.error()));
  auto entry = autostart_entry_path();
  if (!entry) {
    if (!on) return AutostartView{false, false};
    return std::unexpected(autostart_code("autostart.err.write", ENOENT));
  }
  return set_autostart_at(*entry, *program, on);
}

}  // namespace corvane
