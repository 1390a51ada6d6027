#include "corvane/core/commands.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

namespace {

// The enum is the table's order: an id indexes its row.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order());

constexpr std::size_t kMaxNameLength = 20;

// The commands grouped by the length of their names: kByLength[kLengthStart[n] ..
// kLengthStart[n + 1]) are the ids whose names have n bytes.
struct LengthIndex {
  std::array<std::uint8_t, kMaxNameLength + 2> start{};
  std::array<CommandId, kCommandCount> ids{};
};
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    index.start[len] = static_cast<std::uint8_t>(next);
    for (const auto& c : kCommands) {
      if (c.name.size() == len) index.ids[next++] = c.id;
    }
  }
  index.start[kMaxNameLength + 1] = static_cast<std::uint8_t>(next);
  return index;
}
constexpr LengthIndex kLengthIndex = make_length_index();
static_assert(kLengthIndex.start[kMaxNameLength + 1] == kCommandCount);

}  // namespace

std::optional<CommandId> find_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len > kMaxNameLength) return std::nullopt;
  for (std::size_t i = kLengthIndex.start[len]; i < kLengthIndex.start[len + 1]; ++i) {
    const CommandId id = kLengthIndex.ids[i];
    if (std::memcmp(kCommands[static_cast<std::size_t>(id)].name.data(), name.data(), len) == 0)
      return id;
  }
  return std::nullopt;
}

bool acl_permits(std::string_view label, std::string_view name) noexcept {
  if (label == kMainLabel && name == kEmitCall) return true;
  const auto id = find_command(name);
  return id && acl_permits(label, *id);
}

bool acl_permits(std::string_view label, CommandId id) noexcept {
  const CommandWindow window = command_info(id).window;
  if (label == kMainLabel) return window == CommandWindow::main;
  if (label == kPanelLabel) return window == CommandWindow::panel;
  return false;
}

std::string acl_refusal_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

std::string not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

}  // namespace corvane
