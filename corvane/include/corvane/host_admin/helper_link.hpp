#pragma once
// The moment the elevated helper acts, agreed with the application that started it over the
// helper's standard streams (pkexec hands them on; the application holds the other ends). Once
// the prompt was accepted and its own dialogs answered, the helper writes kActingLine and
// waits, at most kGoWait, for kGoLine (or the end of its input); the application, seeing the
// line, does first what the action needs (the app-mode host leaves the ports the service takes)
// and answers. A declined prompt never comes that far, and nothing was done for it.
//
//   // in the helper, right before its first change:
//   announce_acting();
//   // in the application, while the helper runs (elevated_launch.cpp):
//   auto code = follow_helper(child, std::move(pipes), [&] { host.stop(); });
//
// A helper whose standard output or input is no pipe (started by hand from a terminal) does
// not wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zv/platform/child_process.hpp"

namespace corvane::host_admin {

inline constexpr std::string_view kActingLine = "ZVADMIN acting";
inline constexpr std::string_view kGoLine = "ZVADMIN go";
inline constexpr std::chrono::seconds kGoWait{15};

// The helper's side, on descriptors `out` and `in` (its standard output and input).
void announce_acting(int out = 1, int in = 0, std::chrono::milliseconds wait = kGoWait);

// What the application does before the helper acts.
using BeforeActing = std::function<void()>;

// Reads the helper's output and error until it has ended: kActingLine runs `before_acting`
// and then answers kGoLine; every other line is logged. Its input is closed at the end. Both
// are read while it runs, so it never blocks on a full pipe; once it has ended, only what the
// pipes already hold is read (a process it left behind may keep them open). The answer is the
// last kErrorKept bytes of its standard error, where a helper without a window leaves its reason.
inline constexpr std::size_t kErrorKept = 16 * 1024;
std::string follow_helper(const zv::platform::ChildProcess& child, zv::platform::StdPipes pipes,
                          const BeforeActing& before_acting);

}  // namespace corvane::host_admin
