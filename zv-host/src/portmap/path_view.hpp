#pragma once
// The port-mapping status as the path layer reads it: the external address of the current
// mapping and the local port it forwards to, for the session's mapped candidate.
#include <functional>
#include <memory>
#include <optional>

#include "portmap/task.hpp"
#include "zv/transport/path/candidates.hpp"

namespace zv::host::portmap {

std::optional<transport::path::PortMappingView> port_mapping_view(const PortMapStatus& status);
// Reads the newest status at each call (for `CandidateExchange::set_port_mapping`).
std::function<std::optional<transport::path::PortMappingView>()> port_mapping_source(
    std::shared_ptr<StatusValue> status);

}  // namespace zv::host::portmap
