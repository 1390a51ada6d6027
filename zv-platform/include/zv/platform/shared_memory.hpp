#pragma once
// Named shared-memory regions shared between processes (the slice ring's mapping). Names
// follow the system's object names ("ZV-ring-…"); the layer adds the leading '/' the
// operating system wants. The creator owns the name: it removes the name when it closes
// the region, while processes that opened it keep their mapping until they close it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv::platform {

class SharedMemoryRegion {
 public:
  // Which step of creating or opening a region failed.
  enum class Step : std::uint8_t {
    Create,  // making the named object with its size (it exists already, no rights, no room)
    Open,    // finding the named object
    Map,     // mapping it into this process (also: the object is smaller than asked)
  };
  struct Error {
    Step step = Step::Create;
    std::error_code code;
  };

  SharedMemoryRegion() = default;
  SharedMemoryRegion(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion& operator=(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion(const SharedMemoryRegion&) = delete;
  SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;
  ~SharedMemoryRegion();

  // Creates a new region of `size` bytes, all zero, that only the calling user may open (and
  // `also_user` when given: it becomes the owner; root opens everything anyway), and maps it
  // whole. Fails when the name is taken.
  static std::expected<SharedMemoryRegion, Error> create(
      std::string_view name, std::size_t size,
      std::optional<std::uint32_t> also_user = std::nullopt);
  // Opens a region made by another process and maps its first `size` bytes; a region
  // smaller than that is refused (Map step, EINVAL) instead of being mapped past its end.
  static std::expected<SharedMemoryRegion, Error> open(std::string_view name, std::size_t size);

  std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(base_); }
  std::size_t size() const noexcept { return size_; }
  bool is_open() const noexcept { return base_ != nullptr; }
  bool owns_name() const noexcept { return owner_; }
  const std::string& name() const noexcept { return name_; }

  // Unmaps the region; the owner also removes the name.
  void close() noexcept;

 private:
  SharedMemoryRegion(void* base, std::size_t size, std::string name, bool owner) noexcept
      : base_(base), size_(size), name_(std::move(name)), owner_(owner) {}
  void* base_ = nullptr;
  std::size_t size_ = 0;
  std::string name_;
  bool owner_ = false;
};

}  // namespace zv::platform
