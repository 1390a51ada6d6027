#pragma once
// `zv-host --agent`: the per-session agent process that the service starts in a user's
// session. It loads the service's configuration, logs with the prefix "zv-agent" into the
// service's log folder (never to standard error), arms the process's safety nets (the
// fatal-error hook, the Ctrl+C watcher, the exit guard), and runs its link to the service on
// the run time "zv-agent-rt" to its end.
#include <filesystem>

#include "agent_proc/agent_ipc.hpp"
#include "mode/cli.hpp"
#include "mode/host_error.hpp"

namespace zv::host::agent_proc {

// The service data directory as the agent sees it: ZV_DATA_DIR when set and not empty,
// otherwise the machine-wide data folder.
std::filesystem::path agent_service_data_dir();

// The configuration layer the command line gives the agent: the options' keys, standard
// error off, and the log folder (the service data directory's "logs" unless --log-dir).
app::PartialConfig agent_config_layer(const Cli& cli, const std::filesystem::path& data_dir);

// The whole mode; `start_pipeline` builds the media pipeline (the idle one when empty).
HostOutcome run_agent_mode(const Cli& cli, PipelineStart start_pipeline = {});

}  // namespace zv::host::agent_proc
