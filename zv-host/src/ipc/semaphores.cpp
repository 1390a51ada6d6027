#include "ipc/semaphores.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::host::ipc {

std::expected<Semaphores, IpcError> Semaphores::create(std::string_view data_name,
                                                       std::string_view space_name,
                                                       std::optional<std::uint32_t> also_user) {
  auto data = platform::NamedSemaphore::create(data_name, 0, also_user);
  if (!data) return std::unexpected(IpcError::win32("CreateSemaphoreW", data.error()));
  auto space = platform::NamedSemaphore::create(space_name, 0, also_user);
  if (!space) return std::unexpected(IpcError::win32("CreateSemaphoreW", space.error()));
  return Semaphores{std::move(*data), std::move(*space)};
}

std::expected<Semaphores, IpcError> Semaphores::open(std::string_view data_name,
                                                     std::string_view space_name) {
  auto data = platform::NamedSemaphore::open(data_name);
  if (!data) return std::unexpected(IpcError::win32("OpenSemaphoreW", data.error()));
  auto space = platform::NamedSemaphore::open(space_name);
  if (!space) return std::unexpected(IpcError::win32("OpenSemaphoreW", space.error()));
  return Semaphores{std::move(*data), std::move(*space)};
}

std::uint32_t wait_timeout_ms(std::chrono::nanoseconds timeout) noexcept {
  if (timeout.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(timeout.count());
  const std::uint64_t ms = ns / 1'000'000'000 * 1000 + (ns % 1'000'000'000) / 1'000'000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFFu));
}

bool Semaphores::wait(platform::NamedSemaphore& s, std::chrono::nanoseconds timeout) noexcept {
  auto r = s.wait_for(std::chrono::milliseconds(wait_timeout_ms(timeout)));
  return r && *r;
}

std::string to_string(const Semaphores& s) {
  return fmt::format("Semaphores {{ data: {:#x}, space: {:#x} }}", s.data.raw(), s.space.raw());
}

}  // namespace zv::host::ipc
