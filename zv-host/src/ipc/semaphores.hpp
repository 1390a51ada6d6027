#pragma once
// The pair of named semaphores of the slice ring: one count on `data` means one more record
// was published, one count on `space` one more record consumed. They only wake the other
// side: both sides decide by the ring's positions, never by a count, so a post that finds
// the count at its maximum is ignored. Closing the record closes both handles.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/errors.hpp"
#include "zv/platform/named_semaphore.hpp"

namespace zv::host::ipc {

struct Semaphores {
  platform::NamedSemaphore data;
  platform::NamedSemaphore space;

  // Creates both with count 0 (service); a first one already made is closed again when the
  // second fails. Only this user may open them, and `also_user` when given.
  static std::expected<Semaphores, IpcError> create(
      std::string_view data_name, std::string_view space_name,
      std::optional<std::uint32_t> also_user = std::nullopt);
  // Opens both (agent).
  static std::expected<Semaphores, IpcError> open(std::string_view data_name,
                                                  std::string_view space_name);

  void post_data() noexcept { (void)data.post(); }
  void post_space() noexcept { (void)space.post(); }
  // True only when a count was taken within the time-out; the time-out is taken in whole
  // milliseconds (seconds × 1000 + nanoseconds / 1,000,000).
  bool wait_data(std::chrono::nanoseconds timeout) noexcept { return wait(data, timeout); }
  bool wait_space(std::chrono::nanoseconds timeout) noexcept { return wait(space, timeout); }

  void close() noexcept {
    data.close();
    space.close();
  }

 private:
  static bool wait(platform::NamedSemaphore& s, std::chrono::nanoseconds timeout) noexcept;
};

// The time-out of a wait in whole milliseconds, saturated at 0xFFFFFFFF.
std::uint32_t wait_timeout_ms(std::chrono::nanoseconds timeout) noexcept;

// Diagnostic form with the two raw handle values:
// "Semaphores { data: 0x…, space: 0x… }".
std::string to_string(const Semaphores& s);

}  // namespace zv::host::ipc
