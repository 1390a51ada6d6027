#include "service/control/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::host::service::control {
namespace {

session::IpAddress normalised(const session::IpAddress& a) {
  if (!a.v6) return a;
  const bool mapped =
      std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
  if (!mapped) return a;
  return session::IpAddress::from_v4({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
}

}  // namespace

HostAnnouncement HostAnnouncement::of(const session::SessionSettings& settings) {
  return {settings.features, settings.proto_version, settings.encode};
}

std::vector<std::string> diff_host_capabilities(const HostAnnouncement& sent,
                                                const HostAnnouncement& now) {
  std::vector<std::string> lines;
  if (sent.features != now.features) {
    lines.push_back(fmt::format("features: sent {:#x}, now {:#x} (xor {:#x})", sent.features,
                                now.features, sent.features ^ now.features));
  }
  if (sent.proto_ver != now.proto_ver) {
    lines.push_back(fmt::format("proto_ver: sent {:#x}, now {:#x}", sent.proto_ver, now.proto_ver));
  }
  if (sent.encode != now.encode) {
    lines.push_back(fmt::format("encode_profiles: sent {}, now {}", proto::to_string(sent.encode),
                                proto::to_string(now.encode)));
  }
  return lines;
}

LimiterPeerKey limiter_peer_key(std::optional<std::span<const std::uint8_t>> fingerprint,
                                const session::IpAddress& remote,
                                const std::optional<RelayPath>& relay) {
  LimiterPeerKey key;
  if (fingerprint) key.fingerprint.assign(fingerprint->begin(), fingerprint->end());
  key.address = normalised(relay && relay->reported ? *relay->reported : remote);
  if (relay) key.bucket = std::string(kRelayBucket);
  return key;
}

session::PinAuth pin_auth_for(session::SharedAuthState state, const LimiterPeerKey& key) {
  session::PinAuth auth(std::move(state), key.attempt_key());
  auth.set_relayed(key.relayed());
  return auth;
}

}  // namespace zv::host::service::control
