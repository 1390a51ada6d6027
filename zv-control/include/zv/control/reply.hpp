#pragma once
// The replies and events of the local control protocol and their one JSON form: "type"
// first, then each variant's members in a fixed order; a member that may be null is always
// written, one that may be omitted is left out with its comma.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zv/control/access_level.hpp"
#include "zv/control/frame_buffer.hpp"
#include "zv/control/request.hpp"

namespace zv::control {

// The host's version text, as `HelloAck` and `Service` report it.
inline constexpr std::string_view kServiceVersion = "0.4.33";

enum class HostMode : std::uint8_t { Service, App };
enum class DisconnectReason : std::uint8_t { Client, Host, Timeout, Error, Shutdown };
enum class RendezvousState : std::uint8_t { Off, Connecting, Registered, Error };
enum class RendezvousFailure : std::uint8_t { ConnectFailed, Tls, Rejected, Timeout };
enum class AgentState : std::uint8_t { None, Starting, Running, Restarting };
enum class PermissionState : std::uint8_t { Unknown, NotDetermined, Denied, Granted };
enum class ClientPath : std::uint8_t { Direct, Relay };

// The wire words ("t0", "service", "client", …).
std::string_view wire_name(AccessLevel v);
std::string_view wire_name(HostMode v);
std::string_view wire_name(DisconnectReason v);
std::string_view wire_name(RendezvousState v);
std::string_view wire_name(RendezvousFailure v);
std::string_view wire_name(AgentState v);
std::string_view wire_name(PermissionState v);
std::string_view wire_name(ClientPath v);

struct Service {
  std::string version{kServiceVersion};
  std::uint32_t pid = 0;
  std::uint64_t started_unix = 0;
  std::uint64_t uptime_s = 0;
  std::optional<std::string> build;
  bool operator==(const Service&) const = default;
};
struct Identity {
  std::string device_id;
  std::string fingerprint;
  bool operator==(const Identity&) const = default;
};
struct Rendezvous {
  bool enabled = false;
  std::optional<std::string> server;
  RendezvousState state = RendezvousState::Off;
  std::optional<std::uint64_t> registered_since_unix;
  std::optional<std::uint64_t> last_heartbeat_unix;
  std::optional<RendezvousFailure> error;
  bool operator==(const Rendezvous&) const = default;
};
struct Agent {
  std::optional<std::uint32_t> session;
  AgentState state = AgentState::None;
  bool operator==(const Agent&) const = default;
};
struct Client {
  std::uint64_t session = 0;
  std::string client_fingerprint;  // empty when unknown
  ClientPath path = ClientPath::Direct;
  std::optional<std::string> peer_ip;
  std::uint64_t since_unix = 0;
  std::uint64_t duration_s = 0;
  bool operator==(const Client&) const = default;
};
struct Encoder {
  std::string backend;
  std::string codec;
  std::string adapter;
  std::string note;
  std::string chroma;  // omitted when empty
  bool operator==(const Encoder&) const = default;
};
struct Permissions {
  PermissionState screen_recording = PermissionState::Unknown;
  PermissionState accessibility = PermissionState::Unknown;
  std::optional<PermissionState> downloads;
  bool operator==(const Permissions&) const = default;
};

// The payload of `Status`.
struct StatusReport {
  std::optional<Service> service;
  std::optional<Identity> identity;
  std::optional<std::string> listen;
  bool direct = false;
  std::optional<Rendezvous> rendezvous;
  std::optional<Agent> agent;
  bool pin_set = false;
  std::vector<Client> clients;  // written ascending by session
  std::optional<HostMode> mode;
  std::optional<Permissions> permissions;
  std::optional<Encoder> encoder;
  // The addresses a viewer can use for a direct connection: the listening address itself, or,
  // when the host listens on every address, its own non-loopback candidates with the port.
  std::vector<std::string> reachable;
  bool operator==(const StatusReport&) const = default;
};

struct HelloAck {
  std::uint32_t id = 0;
  std::uint32_t proto = kControlProto;
  std::string service_version{kServiceVersion};
  AccessLevel level = AccessLevel::T0;
  std::uint32_t caller_session = 0;
  std::optional<std::uint32_t> console_session;
  std::optional<HostMode> mode;
  bool operator==(const HelloAck&) const = default;
};
struct Status {
  std::uint32_t id = 0;
  StatusReport report;
  bool operator==(const Status&) const = default;
};
struct Subscribed {
  std::uint32_t id = 0;
  bool operator==(const Subscribed&) const = default;
};
struct Config {
  std::uint32_t id = 0;
  std::string revision;
  std::map<std::string, nlohmann::json> values;  // written in ascending byte order of the key
  std::vector<std::string> overridden;
  std::vector<std::string> live_keys;
  bool pin_set = false;
  bool operator==(const Config&) const = default;
};
struct Disconnected {
  std::uint32_t id = 0;
  std::uint64_t session = 0;
  bool operator==(const Disconnected&) const = default;
};
struct PinSet {
  std::uint32_t id = 0;
  bool operator==(const PinSet&) const = default;
};
struct ConfigApplied {
  std::uint32_t id = 0;
  std::string revision;
  std::vector<std::string> applied_live;
  std::vector<std::string> restart_required;
  std::vector<std::string> overridden;
  bool operator==(const ConfigApplied&) const = default;
};
struct ClientConnected {
  Client client;
  bool operator==(const ClientConnected&) const = default;
};
struct ClientDisconnected {
  std::uint64_t session = 0;
  DisconnectReason reason = DisconnectReason::Client;
  bool operator==(const ClientDisconnected&) const = default;
};
struct RendezvousChanged {
  Rendezvous rendezvous;
  bool operator==(const RendezvousChanged&) const = default;
};
struct AgentChanged {
  Agent agent;
  bool operator==(const AgentChanged&) const = default;
};
struct EncoderChanged {
  std::optional<Encoder> encoder;
  bool operator==(const EncoderChanged&) const = default;
};
struct ConfigChanged {
  std::string revision;
  std::vector<std::string> keys;
  bool pin_set = false;
  bool operator==(const ConfigChanged&) const = default;
};
struct Lagged {
  std::uint64_t dropped = 0;
  bool operator==(const Lagged&) const = default;
};
struct PinAttemptsFailed {
  std::uint32_t failed = 0;
  bool locked = false;
  bool operator==(const PinAttemptsFailed&) const = default;
};
struct FilesReceived {
  std::uint64_t session = 0;
  std::uint32_t job = 0;
  std::string name;
  std::uint32_t items = 0;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FilesReceived&) const = default;
};

// The host listens for direct connections: its listening address and the addresses a viewer can
// use (StatusReport's `listen` and `reachable`), sent when the listener comes up, after the first
// status a client may already have asked for.
struct ListenChanged {
  std::optional<std::string> listen;
  std::vector<std::string> reachable;
  bool operator==(const ListenChanged&) const = default;
};

// `ErrorRecord` is the `Error` variant.
using Reply = std::variant<HelloAck, Status, Subscribed, Config, Disconnected, PinSet,
                           ConfigApplied, ErrorRecord, ClientConnected, ClientDisconnected,
                           RendezvousChanged, AgentChanged, EncoderChanged, ConfigChanged, Lagged,
                           PinAttemptsFailed, FilesReceived, ListenChanged>;

// The "type" of each reply, in the order of `Reply`'s alternatives.
inline constexpr std::array<std::string_view, 18> kReplyTypeNames{"HelloAck",
                                                                  "Status",
                                                                  "Subscribed",
                                                                  "Config",
                                                                  "Disconnected",
                                                                  "PinSet",
                                                                  "ConfigApplied",
                                                                  "Error",
                                                                  "ClientConnected",
                                                                  "ClientDisconnected",
                                                                  "RendezvousChanged",
                                                                  "AgentChanged",
                                                                  "EncoderChanged",
                                                                  "ConfigChanged",
                                                                  "Lagged",
                                                                  "PinAttemptsFailed",
                                                                  "FilesReceived",
                                                                  "ListenChanged"};
static_assert(kReplyTypeNames.size() == std::variant_size_v<Reply>);

// The "type" of a reply ("HelloAck", …, "Error", …).
std::string_view reply_name(const Reply& r) noexcept;

// Where the writers put their text: a text with a limit, or a message's fixed buffer. A write
// that would pass the limit fails and every later one with it; a value that has no JSON form
// (a number that is not finite) marks the text as invalid.
class JsonSink {
 public:
  JsonSink(WipedString& out, std::size_t limit) : text_(&out), limit_(limit) {}
  explicit JsonSink(FrameBuffer& out) : buffer_(&out) {}
  void put(std::string_view text);
  void put(char c) { put(std::string_view(&c, 1)); }
  void mark_invalid() noexcept { invalid_ = true; }
  bool overflowed() const noexcept { return overflowed_; }
  bool invalid() const noexcept { return invalid_; }

 private:
  WipedString* text_ = nullptr;
  FrameBuffer* buffer_ = nullptr;
  std::size_t limit_ = 0;
  bool overflowed_ = false;
  bool invalid_ = false;
};

// The compact JSON form of a reply, and of a request as the desktop application sends it.
void write_reply(JsonSink& out, const Reply& r);
void write_request(JsonSink& out, const Request& r);
// The line command Quit: {"id":N,"type":"Quit"} (its members in ascending key order).
void write_quit(JsonSink& out, std::uint32_t id);
// The record of a `Status` alone, as the reply carries it after "type" and "id": one object
// whose members begin with "service".
void write_status_report(JsonSink& out, const StatusReport& report);

// The reply as a standard string (tests, logs of replies that hold no secret).
std::string reply_text(const Reply& r);
// The record of a `Status` alone (write_status_report) as a standard string: a status holds no
// secret.
std::string status_report_text(const StatusReport& report);

}  // namespace zv::control
