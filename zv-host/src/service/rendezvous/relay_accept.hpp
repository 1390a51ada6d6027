#pragma once
// The host's side of a relayed connection: the warm relay leg of each rendezvous server, the
// bind of the host's seat at the relay an offer names (over a warm leg, a new QUIC leg, or raw
// UDP), and the relay accept task that waits there for the viewer, checks that the viewer holds
// the ticket's key and hands the connection to the accept loop.

#include <netinet/in.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/rendezvous/host.hpp"
#include "service/rendezvous/offers.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/error.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/path/relay_link.hpp"
#include "zv/transport/path/socket.hpp"

namespace zv::host::service::rendezvous {

inline constexpr std::string_view kClientLog = "zv_rendezvous::client";
inline constexpr auto kWarmLegAlone = std::chrono::milliseconds(800);
inline constexpr auto kSeatWait = std::chrono::seconds(10);
inline constexpr auto kViewerWait = std::chrono::seconds(20);
inline constexpr std::string_view kNoWarmLegSwitch = "ZV_TEST_NO_WARM_LEG";

// The pre-opened relay leg of one rendezvous server.
struct WarmLegHolder {
  std::string server_host;  // trimmed, ASCII lower case: its key in the address cache
  std::optional<std::filesystem::path> cache;
  bool no_override = true;
  std::mutex mutex;  // guards `leg` only; never held across an opening or a cache read
  std::shared_ptr<transport::path::QuicRelayLeg> leg;
  std::atomic<bool> opening{false};
  // The server was reached on loopback (a local test set-up): local relays are taken.
  std::atomic<bool> server_on_loopback{false};
};
std::shared_ptr<WarmLegHolder> new_warm_leg_holder(std::string_view server,
                                                   std::string_view relay_override,
                                                   std::optional<std::filesystem::path> cache);
bool warm_legs_switched_off();

// Starts a pre-open task on `ex` unless warm legs are off for the holder, its leg is still
// live, no endpoint is known, or a pre-open task runs. Returns whether it started one.
bool open_warm_relay_leg(const std::shared_ptr<WarmLegHolder>& holder,
                         std::optional<rdv::LegEndpoint> endpoint, const runtime::Executor& ex);
runtime::Task<void> preopen_relay_leg_task(rdv::LegEndpoint endpoint,
                                           std::shared_ptr<WarmLegHolder> holder);
// The QUIC leg of the offer's relay; none without a QUIC port.
std::optional<rdv::LegEndpoint> leg_endpoint_of(const rdv::ConnectionOffer& offer);

// Binds the host's seat (slot 1) at the offer's relay and attaches the relay leg task to the
// bound path socket. `local_relays_allowed`: the relay address check lets local addresses pass.
runtime::Task<std::expected<std::shared_ptr<transport::path::PathSocket>, rdv::RendezvousError>>
bind_relay_leg(std::shared_ptr<WarmLegHolder> holder, rdv::ConnectionOffer offer,
               identity::SharedIdentity identity, bool local_relays_allowed);

// The relay accept task of one offer; removes its registry entry however it ends.
runtime::Task<void> accept_relay_connection(RelayAcceptInputs in);

// The debug form of a presented fingerprint in the mismatch text.
std::string presented_fingerprint_text(const std::optional<identity::SpkiFingerprint>& fp);

}  // namespace zv::host::service::rendezvous
