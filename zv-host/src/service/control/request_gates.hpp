#pragma once
// The checks a viewer's SwitchDisplay and StreamResolutionRequest pass before they reach the
// agent: a request that breaks the protocol (feature not agreed, session not yet active) is
// refused and closes the session with 22; a well-formed one that cannot be served is answered
// at once with a result code and a detail; one that can be served is forwarded, or queued
// behind the one at the agent (an older queued one is answered "superseded").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "service/control/session_media.hpp"

namespace zv::host::service::control {

inline constexpr std::uint64_t kFeatStreamResolution = 1ull << 51;

// Where a request that may go to the agent is sent; the forwarders record it as in flight and
// answer themselves when the agent's channel does not take it.
class RequestForwarders {
 public:
  virtual ~RequestForwarders() = default;
  virtual void forward_display_switch(const SwitchRequestIds& request) = 0;
  virtual void forward_resolution(const proto::ResolutionRequest& request) = 0;
};

// Refusal: the reason of the close with code 22.
using GateResult = std::expected<void, std::string>;

GateResult gate_switch_display(SessionMedia& media, RequestForwarders& forwarders,
                               std::uint64_t features, bool host_active,
                               const proto::SwitchDisplay& request,
                               const proto::DisplayList& displays);
GateResult gate_stream_resolution(SessionMedia& media, RequestForwarders& forwarders,
                                  std::uint64_t features, bool host_active,
                                  const proto::StreamResolutionRequest& request);

// The captured display of the service's table; none without one.
std::optional<std::uint32_t> lookup_idle_cache(const AgentAnnouncements& cache);
// A copy of the table's displays (empty without a table).
proto::DisplayList display_table_snapshot(const AgentAnnouncements& cache);

}  // namespace zv::host::service::control
