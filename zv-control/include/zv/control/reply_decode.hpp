#pragma once
// The desktop application's reading of the host's replies and events: one JSON object tagged
// by "type" (anywhere among its members), or an array whose first element is the tag and whose
// other elements are the variant's fields in their order, becomes one `Reply` or one decoding
// failure; never a part of a reply.
//
// Common rules, at every level: member names and enumeration words match byte for byte;
// members the record does not have are ignored whatever their value; for an optional field
// null and absence both mean none, a required field may be neither; an enumeration is its
// word as a string or an object of exactly one member, the word, whose value is null or {};
// an integer is a number written without fraction or exponent that fits its field (a negative
// number or one beyond the field's width is an invalid value, 1.0 or 1e3 an invalid type);
// maps keep the last value of a repeated key; lists keep order and repeats. `Status` and
// `Error` have no array form. An array form may leave off only the defaulted fields at its end
// (`HelloAck`'s "mode", `Permissions`' "downloads", `Encoder`'s "chroma").
//
// The two entry points differ where the text holds more than the parsed value: from text a
// repeated "type" or field name is a duplicate member and failures say where they arose; a
// parsed value has kept only the last of each name and reads members in byte order of their
// names, so the first of several faults may differ. Success or failure and the decoded reply
// are the same for any text without repeated names.
//
// The decoders are pure: no state, no log, any thread. The callers keep only the fact that a
// reply did not decode, not its diagnostic.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zv/control/reply.hpp"
#include "zv/control/wipe.hpp"

namespace zv::control {

struct ReplyDecodeError {
  enum class Kind : std::uint8_t {
    Syntax,           // text only: not JSON, ends early, or nested 128 levels or more
    InvalidType,      // a value of a JSON type its place does not take
    InvalidValue,     // the type fits, the value does not (range, an enumeration object)
    UnmatchedName,    // a tag or an enumeration word that names nothing
    MissingMember,    // a required field (or "type") is not there
    DuplicateMember,  // text only: a field or "type" given twice in one object
    InvalidLength,    // an array form ends before a field that is not defaulted
    SurplusElements,  // an array form has more elements than the record has fields
  };
  Kind kind = Kind::Syntax;
  std::string diagnostic;  // for a person debugging; no part of the protocol
};

// "syntax", "invalid_type", "invalid_value", "unmatched_name", "missing_member",
// "duplicate_member", "invalid_length", "surplus_elements".
std::string_view kind_word(ReplyDecodeError::Kind kind) noexcept;

// A reply from the JSON text of one "ZVCTL " line (the caller has taken off the prefix and the
// line end and checked the length): one value, only JSON white space after it.
std::expected<Reply, ReplyDecodeError> deserialize_reply(std::string_view text);

// A reply from the parsed object of one frame; the value is consumed (wiped and emptied,
// whatever the outcome).
std::expected<Reply, ReplyDecodeError> deserialize_reply_value(Json&& value);

// The readers of single records and enumerations, by the same rules, from a parsed value
// (which is not changed).
std::expected<Rendezvous, ReplyDecodeError> deserialize_rendezvous(const Json& value);
std::expected<Client, ReplyDecodeError> deserialize_client(const Json& value);
std::expected<Permissions, ReplyDecodeError> deserialize_permissions(const Json& value);
std::expected<Encoder, ReplyDecodeError> deserialize_encoder(const Json& value);
std::expected<Service, ReplyDecodeError> deserialize_service(const Json& value);
std::expected<Identity, ReplyDecodeError> deserialize_identity(const Json& value);
std::expected<Agent, ReplyDecodeError> deserialize_agent(const Json& value);
std::expected<RendezvousState, ReplyDecodeError> deserialize_rendezvous_state(const Json& value);
std::expected<RendezvousFailure, ReplyDecodeError> deserialize_rendezvous_error_kind(
    const Json& value);
std::expected<ClientPath, ReplyDecodeError> deserialize_path_kind(const Json& value);
std::expected<PermissionState, ReplyDecodeError> deserialize_permission_state(const Json& value);
std::expected<AgentState, ReplyDecodeError> deserialize_agent_state(const Json& value);
std::expected<AccessLevel, ReplyDecodeError> deserialize_access_level(const Json& value);
std::expected<HostMode, ReplyDecodeError> deserialize_host_mode(const Json& value);
std::expected<DisconnectReason, ReplyDecodeError> deserialize_disconnect_reason(const Json& value);
std::expected<ControlErrorCode, ReplyDecodeError> deserialize_control_error_code(const Json& value);

}  // namespace zv::control
