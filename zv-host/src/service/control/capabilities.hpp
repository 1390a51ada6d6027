#pragma once
// Two pure helpers of the session set-up: how the host's announcement changed while a viewer
// waited in pre-authentication, and the identity under which the PIN attempt limiter counts
// a viewer's wrong PINs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv/proto/messages.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/ip_address.hpp"
#include "zv/session/pin.hpp"

namespace zv::host::service::control {

// What a host announces of itself to a viewer and what may change meanwhile.
struct HostAnnouncement {
  std::uint64_t features = 0;
  std::uint16_t proto_ver = 0;
  std::vector<proto::CodecProfile> encode;

  static HostAnnouncement of(const session::SessionSettings& settings);
};

// One line for each field that differs, in the order features, proto_ver, encode_profiles;
// empty when nothing differs. The caller joins them with "; ".
std::vector<std::string> diff_host_capabilities(const HostAnnouncement& announced,
                                                const HostAnnouncement& current);

// How a connection reached the host.
struct RelayPath {
  // The viewer's address as the relay reported it; none when it reported none.
  std::optional<session::IpAddress> reported;
};

inline constexpr std::string_view kRelayBucket = "relay-ceiling";

struct LimiterPeerKey {
  session::Bytes fingerprint;         // the viewer's key fingerprint; empty without a client key
  session::IpAddress address;         // IPv4-mapped IPv6 addresses are keyed as IPv4
  std::optional<std::string> bucket;  // "relay-ceiling" for relayed viewers

  bool relayed() const noexcept { return bucket.has_value(); }
  session::AttemptKey attempt_key() const { return {fingerprint, address}; }
  friend bool operator==(const LimiterPeerKey&, const LimiterPeerKey&) = default;
};

// The key of a viewer with this fingerprint at this socket address, arriving directly
// (`relay` none) or through a relay. A relay's report of the viewer's address replaces the
// socket's address.
LimiterPeerKey limiter_peer_key(std::optional<std::span<const std::uint8_t>> fingerprint,
                                const session::IpAddress& remote,
                                const std::optional<RelayPath>& relay);

// The session's PIN authenticator for this viewer: counted under its key, and also under
// the relay ceiling when it came through a relay.
session::PinAuth pin_auth_for(session::SharedAuthState state, const LimiterPeerKey& key);

}  // namespace zv::host::service::control
