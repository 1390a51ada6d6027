#pragma once
// The payload codecs behind encode_ipc_msg and decode_ipc_msg, one per group of messages.
// Each writer appends the payload alone; each reader gets the payload alone.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipc/msg.hpp"

namespace zv::host::ipc::detail {

using Payload = std::span<const std::uint8_t>;

// Commands (0xF082).
void write_command(const proto::AgentCommand& c, std::vector<std::uint8_t>& out);
std::expected<proto::AgentCommand, IpcMsgError> read_command(Payload p);

// Agent events (0xF003-0xF011); `code` is the one the event arrived with.
void write_event(const AgentEvent& e, std::vector<std::uint8_t>& out);
std::expected<AgentEvent, IpcMsgError> read_event(std::uint16_t code, Payload p);

// Clipboard helper messages (0xF087, 0xF00D). A reader's failure is BadValue "clipboard".
void write_clip_request(const ClipRequest& m, std::vector<std::uint8_t>& out);
void write_clip_message(const ClipMessage& m, std::vector<std::uint8_t>& out);
std::expected<ClipRequest, IpcMsgError> read_clip_request(Payload p);
std::expected<ClipMessage, IpcMsgError> read_clip_message(Payload p);

}  // namespace zv::host::ipc::detail
