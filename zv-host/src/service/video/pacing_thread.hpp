#pragma once
// The pacing thread "zv-pace" of a session: it runs the pacing loop on a 1 ms tick source
// until the session's stop flag is set (a stop of the thread sets it too) or the slice
// channel ends.
#include "service/pace_wait.hpp"
#include "service/video/pacing.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service {

// How the thread gets its tick source; the platform's metronome unless a test says otherwise.
using PaceWaitFactory = std::function<std::unique_ptr<PaceWait>()>;

// Starts "zv-pace" with the setup block and returns at once. When the thread cannot be
// started the failure is logged, the setup block is dropped with every channel end and
// handle in it, and the handle returned holds no thread: the session gets no media.
runtime::EdgeThread spawn_pacing_thread(PacingSetup setup, PaceWaitFactory tick_source = {});

// The thread's body: the loop on the tick source, then the published status zeroed. An
// unexpected fault inside the loop is logged, stops the session (the stop flag) and, with
// gate control, opens the encoder's gate; the host goes on serving.
void pacing_thread_main(std::stop_token stop, PacingSetup& setup,
                        const PaceWaitFactory& tick_source);

}  // namespace zv::host::service
