#pragma once
// The service's own body: its data folder and log, its configuration, PIN and device key, the
// run time "zv-service-rt", and the asynchronous main that supervises `zv-host --agent` in the
// console session and serves viewers with the agent's picture and input over the agent pipe.
#include <cstdint>
#include <expected>

#include "mode/host_error.hpp"
#include "run/media_pipeline.hpp"
#include "service_ctl/service_entry.hpp"
#include "zv/app/config.hpp"

namespace zv::host::service_ctl {

// How many encoded slices wait between the agent and the pacer: about `pacer_queue_ms` worth
// of frames (at least two) of `slices` slices (doubled for 4:4:4), at most 256.
std::size_t slice_queue_capacity(std::uint32_t pacer_queue_ms, std::uint32_t fps,
                                 std::uint32_t slices, bool yuv444);

// The stream the agent's encoder gives for the configuration: H.264 4:2:0 with the software
// back end whatever the settings ask, otherwise the configured codec and chroma.
StreamDescription initial_stream_description(const app::ResolvedConfig& config, std::uint32_t width,
                                             std::uint32_t height);

// The body the service dispatcher runs.
std::expected<void, HostError> service_main(ServiceMainInputs in);

}  // namespace zv::host::service_ctl
