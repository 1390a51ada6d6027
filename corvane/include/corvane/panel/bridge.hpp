#pragma once
// A viewer that shows the panel page in its own window relays the page's calls as PANEL lines
// (an id, a call name, a JSON object) and takes one "panel reply" line for each on its standard
// input; the panel's UI events go to it as "panel emit" lines. Only `panel_ready` and
// `panel_action` are served.
//
//   classify_panel_call("panel_action", R"({"action":"audio"})")   // Action, "audio"
//   panel_reply_line(7, nlohmann::json(true))                       // panel reply 7 ok true
//   panel_reply_line(7, std::unexpected("x\"y"))                    // panel reply 7 err "x\"y"
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::panel {

struct PanelCall {
  enum class Kind : std::uint8_t { Ready, Action, Unrecognised };
  Kind kind = Kind::Unrecognised;
  std::string action;  // the action line of an Action
  bool operator==(const PanelCall&) const = default;
};

// Ready for exactly "panel_ready"; Action for "panel_action" whose payload is a JSON object with
// a string "action"; anything else (text that is not JSON included) Unrecognised.
PanelCall classify_panel_call(std::string_view name, std::string_view payload);

// What every unrecognised call is answered.
inline constexpr std::string_view kUnknownPanelCall = "unknown panel call";

// "panel reply <id> ok <compact JSON>" or "panel reply <id> err <the text as a JSON string>",
// always one line. A value the JSON library cannot write (a text that is not UTF-8) gives the
// "err" form with the library's text.
std::string panel_reply_line(std::uint64_t id,
                             const std::expected<nlohmann::json, std::string>& outcome);

// "panel emit <event> <compact JSON>".
std::string panel_emit_line(std::string_view event, const nlohmann::json& payload);

}  // namespace corvane::panel
