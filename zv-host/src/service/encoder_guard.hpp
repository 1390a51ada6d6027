#pragma once
// The service's memory of the agent's last "no encoder came up" notice: the first notice and
// every one that says something new is a warning, repetitions are debug lines.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv::host::service {

struct EncoderUnavailableMemo {
  struct Notice {
    std::string detail;
    bool permanent = false;
  };
  std::mutex mu;
  std::optional<Notice> last;  // under mu; empty until the first notice
};

// Logs the notice (WARN when new, DEBUG when it repeats the remembered one), remembers it and
// returns whether it was new. Callers on different tasks are serialised by the memo's mutex.
bool handle_encoder_unavailable(EncoderUnavailableMemo& memo, bool permanent,
                                std::string_view detail);

}  // namespace zv::host::service
