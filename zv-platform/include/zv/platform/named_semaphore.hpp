#pragma once
// Named counting semaphores shared between processes (the slice ring's "data" and "space"
// counters). Names follow the system's object names ("ZV-data-…"); the layer adds the
// leading '/' the operating system wants. The creator owns the name and removes it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::platform {

class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  NamedSemaphore(NamedSemaphore&& other) noexcept;
  NamedSemaphore& operator=(NamedSemaphore&& other) noexcept;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;
  ~NamedSemaphore();

  // Creates a new semaphore with the initial count; fails with EEXIST when the name is taken.
  // Only the calling user may open it, and `also_user` when given (it becomes the owner; root
  // opens everything anyway).
  static std::expected<NamedSemaphore, std::error_code> create(
      std::string_view name, std::uint32_t initial,
      std::optional<std::uint32_t> also_user = std::nullopt);
  // Opens an existing semaphore created by another process.
  static std::expected<NamedSemaphore, std::error_code> open(std::string_view name);

  std::expected<void, std::error_code> post() noexcept;
  // Waits until the count is above zero and takes one. Returns false on time-out.
  std::expected<bool, std::error_code> wait_for(std::chrono::milliseconds timeout) noexcept;
  // Takes one if the count is above zero, without waiting.
  std::expected<bool, std::error_code> try_wait() noexcept;

  bool is_open() const noexcept { return handle_ != nullptr; }
  bool owns_name() const noexcept { return owner_; }
  const std::string& name() const noexcept { return name_; }
  // The raw handle value, for diagnostics.
  std::uintptr_t raw() const noexcept { return reinterpret_cast<std::uintptr_t>(handle_); }

  // Closes the handle; the owner also removes the name.
  void close() noexcept;

 private:
  NamedSemaphore(void* handle, std::string name, bool owner) noexcept
      : handle_(handle), name_(std::move(name)), owner_(owner) {}
  void* handle_ = nullptr;
  std::string name_;
  bool owner_ = false;
};

}  // namespace zv::platform
