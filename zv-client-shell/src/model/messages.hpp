#pragma once
// The messages the model's operations store: each a key, its arguments and the fallback text.
#include <string_view>

#include "zv/client_shell/model.hpp"

namespace zv::client_shell::messages {

SessionMessage idle();
SessionMessage connecting();
SessionMessage spawn_failed(std::string_view error);
SessionMessage closing();
SessionMessage host_not_trusted();

}  // namespace zv::client_shell::messages
