/*
 * Decides what happens to a viewer's display switch or stream resolution request: a protocol
 * error, an immediate answer, forwarding or queueing. Both gates work alike. A missing feature or
 * a session that is not active yields an error for the caller, while an unacceptable request is
 * answered to the viewer and counts as success. Valid requests go to the forwarders when none is
 * in flight; otherwise one waits in a single slot where the newest wins.
 */
#include "service/control/request_gates.hpp"

#include <algorithm>

#include "service/control/agent_events.hpp"
#include "service/control/playback.hpp"

namespace zv::host::service::control {
namespace {

// Result codes of DisplaySwitchState and StreamResolutionState as the gates answer.
constexpr std::uint32_t kSwitchUnsupported = 1;
constexpr std::uint32_t kSwitchFailed = 2;
constexpr std::uint32_t kSwitchSuperseded = 3;
constexpr std::uint32_t kSwitchInvalid = 4;
constexpr std::uint32_t kSwitchNotFound = 5;
// The two messages number their results differently: superseded is 3 for a display switch but 4
// for a resolution, so the constants must not be interchanged.
constexpr std::uint32_t kResolutionUnsupported = 2;
constexpr std::uint32_t kResolutionSuperseded = 4;
constexpr std::uint32_t kResolutionInvalid = 5;
constexpr std::uint32_t kMaxStreamSide = 16384;

}  // namespace

GateResult gate_switch_display(SessionMedia& media, RequestForwarders& forwarders,
                               std::uint64_t features, bool host_active,
                               const proto::SwitchDisplay& request,
                               const proto::DisplayList& displays) {
  if ((features & kFeatMultiDisplay) == 0) {
    return std::unexpected(std::string("SwitchDisplay без FEAT_MULTI_DISPLAY"));
  }
  if (!host_active) return std::unexpected(std::string("SwitchDisplay до HostActive"));
  const SwitchRequestIds ids{request.request_id, request.display_id};
  const auto answer = [&](std::uint32_t result, std::string_view detail) {
    display_switch_reply_without_agent(media, ids, result, detail);
    return GateResult{};
  };
  bool detached = false;
  // The features are stored even if the request is refused further down.
  media.display_switch.with([&](DisplaySwitchForward& d) {
    d.features = features;
    detached = d.detached;
  });
  // The order of the tests decides the answer when several apply: display 0 with layout 1 is
  // reported as invalid, not as an unsupported layout.
  if (request.display_id == 0 || request.layout > 2) return answer(kSwitchInvalid, "invalid");
  if (request.layout != 0) return answer(kSwitchUnsupported, "layout");
  if (std::ranges::none_of(displays.displays, [&](const proto::DisplayInfo& d) {
        return d.display_id == request.display_id;
      })) {
    return answer(kSwitchNotFound, "not found");
  }
  if (detached) return answer(kSwitchFailed, "agent detached");

  bool forward = false;
  std::optional<SwitchRequestIds> superseded;
  // Only the decision is made inside the callback; forwarding and replying wait until it has
  // returned.
  media.display_switch.with([&](DisplaySwitchForward& d) {
    if (!d.in_flight) {
      forward = true;
      return;
    }
    // With A in flight and B queued, a request C takes the slot and B is answered as superseded,
    // while A runs on. An empty slot yields nullopt, so nobody is answered.
    superseded = std::exchange(d.queued, ids);
  });
  if (forward) {
    forwarders.forward_display_switch(ids);
  } else if (superseded) {
    display_switch_reply_without_agent(media, *superseded, kSwitchSuperseded, "superseded");
  }
  return {};
}

GateResult gate_stream_resolution(SessionMedia& media, RequestForwarders& forwarders,
                                  std::uint64_t features, bool host_active,
                                  const proto::StreamResolutionRequest& request) {
  if ((features & kFeatStreamResolution) == 0) {
    return std::unexpected(std::string("StreamResolutionRequest без FEAT_STREAM_RESOLUTION"));
  }
  if (!host_active) {
    return std::unexpected(std::string("StreamResolutionRequest до HostActive"));
  }
  const proto::ResolutionRequest req{request.request_id, request.mode, request.width,
                                     request.height, request.refresh_mhz};
  const auto answer = [&](std::uint32_t result, std::string_view detail) {
    resolution_reply_without_agent(media.output, req, result, detail);
    return GateResult{};
  };
  bool detached = false;
  // wants_state is set before validation, so even a refused request leaves it on.
  media.resolution.with([&](ResolutionForward& r) {
    r.wants_state = true;
    detached = r.detached;
  });
  if (request.mode > 2) return answer(kResolutionInvalid, "mode");
  const auto side_ok = [](std::uint32_t v) { return v >= 1 && v <= kMaxStreamSide; };
  // Mode 0 skips the size test, so its width and height may be zero. In modes 1 and 2 both sides
  // must lie in 1 to 16384 inclusive: 1920 by 0 is refused.
  if (request.mode != 0 && (!side_ok(request.width) || !side_ok(request.height))) {
    return answer(kResolutionInvalid, "size");
  }
  // Display 0 names no particular display and skips this test. Any other id must be the display
  // being captured; when none is known to be captured, the request is refused as well.
  if (request.display_id != 0) {
    const auto captured = lookup_idle_cache(media.agent_cache);
    if (!captured || *captured != request.display_id) {
      return answer(kResolutionUnsupported, "not captured");
    }
  }
  if (detached) return answer(kResolutionFailed, "agent detached");

  bool forward = false;
  std::optional<proto::ResolutionRequest> superseded;
  media.resolution.with([&](ResolutionForward& r) {
    if (!r.in_flight) {
      forward = true;
      return;
    }
    superseded = std::exchange(r.queued, req);
  });
  if (forward) {
    forwarders.forward_resolution(req);
  } else if (superseded) {
    resolution_reply_without_agent(media.output, *superseded, kResolutionSuperseded, "superseded");
  }
  return {};
}

// Returns the first display marked as captured in the current table, or nullopt when there is no
// table or no such display.
std::optional<std::uint32_t> lookup_idle_cache(const AgentAnnouncements& cache) {
  const auto table = cache.display_table.get();
  if (!table.current) return std::nullopt;
  for (const auto& d : table.current->displays) {
    if (d.captured) return d.display_id;
  }
  return std::nullopt;
}

proto::DisplayList display_table_snapshot(const AgentAnnouncements& cache) {
  // A missing list becomes an empty one. Passed to gate_switch_display, an empty list makes any
  // otherwise valid display id answer "not found".
  return display::current_display_list(cache.display_table.get()).value_or(proto::DisplayList{});
}

}  // namespace zv::host::service::control
