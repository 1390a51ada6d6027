#pragma once
// `zv-host --clip-helper --session N --pipe NAME`: the clipboard helper process the service
// starts as the session's user. It refuses to run as root outside a user session, connects
// to the service's pipe (retrying for 15 s), makes sure the other end is the service that
// started it (its parent, in session 0), runs the clipboard thread "zv-clipboard-agent" on
// the session's X display, and relays the service's clipboard items to it and its items back
// ("zv-clip-helper-out"); the service's answers to pings and stop requests are its own. Exit
// code 0 after Stop or when the service closed the pipe, 1 on any failure.
#include <cstdint>
#include <string>

#include "ipc/msg.hpp"
#include "mode/cli.hpp"
#include "mode/host_error.hpp"
#include "service/clip/clip_link.hpp"
#include "zv/app/log.hpp"

namespace zv::host::agent_proc {

inline constexpr std::size_t kHelperControlQueue = 16;
inline constexpr std::size_t kHelperClipQueue = 8;

// Where one item from the service goes: the file-job kinds to the paste worker (none here:
// dropped), every other kind to the clipboard thread; a data request that does not fit is
// answered 0x0110 through the hub queue at once. False when the item was dropped.
bool route_clip_to_helper(service::clip::ClipLinkState& link, ipc::ClipRequest item);

// The helper's log, from its command line alone: `--log-dir`, else the `logs` folder of the
// per-user data folder (ZV_DATA_DIR when set), else "zv-data/logs" in the working folder;
// `--log-filter`, else "info"; never standard error.
app::LogSettings clip_helper_log_settings(const Cli& cli);

HostOutcome run_clip_helper_mode(const Cli& cli);

}  // namespace zv::host::agent_proc
