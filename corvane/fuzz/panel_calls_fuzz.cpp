// libFuzzer target: what a panel page sends, on arbitrary bytes. The first byte chooses: even,
// the rest is one action line of the panel's buttons; odd, it is a call name, a payload and an
// error text split at NULs, as a viewer that shows the panel page relays them.
//
// What must hold: an accepted action line belongs to exactly one row (the one its first word
// names) and the row's own spelling of it reads back as the same action; a call's answer is one
// line that starts with "panel reply " and its id, whatever the call, payload and error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/panel/actions.hpp"
#include "corvane/panel/bridge.hpp"

namespace {

using namespace corvane::panel;

constexpr std::string_view kWords[] = {"quit",     "move",      "audio",     "scale",
                                       "cursor",   "release",   "capture",   "ctrl_cmd",
                                       "minimize", "clipboard", "fullscreen"};

std::string spelled(const PanelAction& a) {
  using namespace corvane::panel::action;
  if (const auto* v = std::get_if<Autohide>(&a)) return v->on ? "autohide on" : "autohide off";
  if (std::holds_alternative<FilesPick>(a)) return "files pick";
  if (const auto* v = std::get_if<FilesDialog>(&a))
    return v->folder ? "files pick_folder" : "files pick_files";
  if (const auto* v = std::get_if<FileJob>(&a)) {
    const char* op = v->op == FileJob::Op::pause    ? "pause"
                     : v->op == FileJob::Op::resume ? "resume"
                                                    : "cancel";
    return std::string("files ") + op + " " + std::to_string(v->job);
  }
  if (const auto* v = std::get_if<Volume>(&a)) {
    if (v->level > 100) std::abort();
    return "volume " + std::to_string(v->level) + (v->save ? " save" : "");
  }
  if (const auto* v = std::get_if<Resolution>(&a)) {
    if (!valid_resolution_text(v->text)) std::abort();
    return "resolution " + v->text;
  }
  if (const auto* v = std::get_if<Display>(&a)) {
    if (v->id < 1 || v->id > 255) std::abort();
    return "display " + std::to_string(v->id);
  }
  return std::string(kWords[static_cast<std::size_t>(std::get<Word>(a))]);
}

std::string_view first_word(std::string_view line) {
  return line.substr(0, line.find(' '));
}

std::string_view cut(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const std::string_view head = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto action = parse_panel_action(rest);
    if (!action) return 0;
    const std::string again = spelled(*action);
    if (first_word(again) != first_word(rest)) std::abort();
    const auto reread = parse_panel_action(again);
    if (!reread || *reread != *action) std::abort();
    return 0;
  }
  const std::string_view name = cut(rest);
  const std::string_view payload = cut(rest);
  const std::string_view error = rest;
  const auto call = classify_panel_call(name, payload);
  if (call.kind == PanelCall::Kind::Ready && name != "panel_ready") std::abort();
  if (call.kind == PanelCall::Kind::Action && name != "panel_action") std::abort();
  const std::uint64_t id = size * 2654435761u;
  const std::string head = "panel reply " + std::to_string(id) + " ";
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  for (const std::expected<nlohmann::json, std::string>& outcome :
       {std::expected<nlohmann::json, std::string>(std::unexpected(std::string(error))),
        value.is_discarded()
            ? std::expected<nlohmann::json, std::string>(nlohmann::json(call.action))
            : std::expected<nlohmann::json, std::string>(value)}) {
    const std::string line = panel_reply_line(id, outcome);
    if (!line.starts_with(head) || line.find_first_of("\n\r") != std::string::npos) std::abort();
  }
  return 0;
}
