#pragma once
// The replies and events of the local control protocol and their one JSON form: "type"
// first, then each variant's members in a fixed order; a member that may be null is always
// written, one that may be omitted is left out with its comma.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zv/control/access_level.hpp"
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
};
struct Identity {
  std::string device_id;
  std::string fingerprint;
};
struct Rendezvous {
  bool enabled = false;
  std::optional<std::string> server;
  RendezvousState state = RendezvousState::Off;
  std::optional<std::uint64_t> registered_since_unix;
  std::optional<std::uint64_t> last_heartbeat_unix;
  std::optional<RendezvousFailure> error;
};
struct Agent {
  std::optional<std::uint32_t> session;
  AgentState state = AgentState::None;
};
struct Client {
  std::uint64_t session = 0;
  std::string client_fingerprint;  // empty when unknown
  ClientPath path = ClientPath::Direct;
  std::optional<std::string> peer_ip;
  std::uint64_t since_unix = 0;
  std::uint64_t duration_s = 0;
};
struct Encoder {
  std::string backend;
  std::string codec;
  std::string adapter;
  std::string note;
  std::string chroma;  // omitted when empty
};
struct Permissions {
  PermissionState screen_recording = PermissionState::Unknown;
  PermissionState accessibility = PermissionState::Unknown;
  std::optional<PermissionState> downloads;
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
};

struct HelloAck {
  std::uint32_t id = 0;
  std::uint32_t proto = kControlProto;
  std::string service_version{kServiceVersion};
  AccessLevel level = AccessLevel::T0;
  std::uint32_t caller_session = 0;
  std::optional<std::uint32_t> console_session;
  std::optional<HostMode> mode;
};
struct Status {
  std::uint32_t id = 0;
  StatusReport report;
};
struct Subscribed {
  std::uint32_t id = 0;
};
struct Config {
  std::uint32_t id = 0;
  std::string revision;
  std::map<std::string, nlohmann::json> values;  // written in ascending byte order of the key
  std::vector<std::string> overridden;
  std::vector<std::string> live_keys;
  bool pin_set = false;
};
struct Disconnected {
  std::uint32_t id = 0;
  std::uint64_t session = 0;
};
struct PinSet {
  std::uint32_t id = 0;
};
struct ConfigApplied {
  std::uint32_t id = 0;
  std::string revision;
  std::vector<std::string> applied_live;
  std::vector<std::string> restart_required;
  std::vector<std::string> overridden;
};
struct ClientConnected {
  Client client;
};
struct ClientDisconnected {
  std::uint64_t session = 0;
  DisconnectReason reason = DisconnectReason::Client;
};
struct RendezvousChanged {
  Rendezvous rendezvous;
};
struct AgentChanged {
  Agent agent;
};
struct EncoderChanged {
  std::optional<Encoder> encoder;
};
struct ConfigChanged {
  std::string revision;
  std::vector<std::string> keys;
  bool pin_set = false;
};
struct Lagged {
  std::uint64_t dropped = 0;
};
struct PinAttemptsFailed {
  std::uint32_t failed = 0;
  bool locked = false;
};
struct FilesReceived {
  std::uint64_t session = 0;
  std::uint32_t job = 0;
  std::string name;
  std::uint32_t items = 0;
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
};

// `ErrorRecord` is the `Error` variant.
using Reply =
    std::variant<HelloAck, Status, Subscribed, Config, Disconnected, PinSet, ConfigApplied,
                 ErrorRecord, ClientConnected, ClientDisconnected, RendezvousChanged, AgentChanged,
                 EncoderChanged, ConfigChanged, Lagged, PinAttemptsFailed, FilesReceived>;

// The "type" of a reply ("HelloAck", …, "Error", …).
std::string_view reply_name(const Reply& r) noexcept;

// Where the writers put their text: appends up to a fixed limit; a write that would pass it
// fails and every later one with it.
class JsonSink {
 public:
  JsonSink(WipedString& out, std::size_t limit) : out_(out), limit_(limit) {}
  void put(std::string_view text);
  void put(char c) { put(std::string_view(&c, 1)); }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  WipedString& out_;
  std::size_t limit_;
  bool overflowed_ = false;
};

// The compact JSON form of a reply, and of a request as the desktop application sends it.
void write_reply(JsonSink& out, const Reply& r);
void write_request(JsonSink& out, const Request& r);
// A JSON string with the standard escapes; every other byte as it is.
void write_json_string(JsonSink& out, std::string_view text);

// The reply as a standard string (tests, logs of replies that hold no secret).
std::string reply_text(const Reply& r);

}  // namespace zv::control
