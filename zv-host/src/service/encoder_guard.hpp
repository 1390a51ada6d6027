#pragma once
// The service's memory of the agent's last "no encoder came up" notice: the first notice and
// every one that says something new is a warning, repetitions are debug lines. One memo per
// process, shared by the handler of the notices between sessions and the one in a session, so
// a notice repeated across a session's start is still a repetition; it also keeps the report
// since the agent last connected, which a session refuses with when it is permanent.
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
  std::optional<Notice> last;    // under mu; empty until the first notice, never emptied
  std::optional<Notice> report;  // under mu; the last notice since an agent connected
};

// Logs the notice (WARN when new, DEBUG when it repeats the remembered one), remembers it and
// returns whether it was new. Callers on different tasks are serialised by the memo's mutex.
bool handle_encoder_unavailable(EncoderUnavailableMemo& memo, bool permanent,
                                std::string_view detail);

// A new agent connected: the report of the one before no longer holds (what the log memo
// remembers stays, so the new agent's first failure, if it says the same, is a repetition).
void forget_encoder_report(EncoderUnavailableMemo& memo);
// The report since the agent last connected.
std::optional<EncoderUnavailableMemo::Notice> encoder_report(EncoderUnavailableMemo& memo);
// Whether that report says no encoder comes up for good (a session is refused with it).
bool encoder_down(EncoderUnavailableMemo& memo);

}  // namespace zv::host::service
