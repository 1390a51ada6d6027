#include "zv/platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::platform {
namespace {

std::error_code shared_memory_errno_code(int e) {
  return {e, std::system_category()};
}

// The operating system wants one leading '/' and no other '/' in the name.
std::expected<std::string, std::error_code> shared_memory_os_name(std::string_view name) {
  if (name.empty() || name.size() > 250 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(shared_memory_errno_code(EINVAL));
  }
  // Appended, not `"/" + std::string(name)`: g++ 12 warns of an overlapping copy of a huge
  // size in that operator+ once it is inlined.
  std::string out(1, '/');
  out.append(name);
  return out;
}

using Error = SharedMemoryRegion::Error;
using Step = SharedMemoryRegion::Step;

std::unexpected<Error> fail(Step step, int e) {
  return std::unexpected(Error{step, shared_memory_errno_code(e)});
}

}  // namespace

SharedMemoryRegion::SharedMemoryRegion(SharedMemoryRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      name_(std::move(other.name_)),
      owner_(std::exchange(other.owner_, false)) {}

SharedMemoryRegion& SharedMemoryRegion::operator=(SharedMemoryRegion&& other) noexcept {
  if (this != &other) {
    close();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    name_ = std::move(other.name_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

SharedMemoryRegion::~SharedMemoryRegion() {
  close();
}

std::expected<SharedMemoryRegion, Error> SharedMemoryRegion::create(
    std::string_view name, std::size_t size, std::optional<std::uint32_t> also_user) {
  auto n = shared_memory_os_name(name);
  if (!n) return std::unexpected(Error{Step::Create, n.error()});
  if (size == 0) return fail(Step::Create, EINVAL);
  const int fd = ::shm_open(n->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Step::Create, errno);
  // The creation mode passed through the umask; make it owner-only whatever the umask was.
  auto undo = [&](Step step, int e) {
    ::close(fd);
    ::shm_unlink(n->c_str());
    return fail(step, e);
  };
  if (::fchmod(fd, 0600) != 0) return undo(Step::Create, errno);
  if (also_user && *also_user != ::geteuid() &&
      ::fchown(fd, static_cast<uid_t>(*also_user), static_cast<gid_t>(-1)) != 0)
    return undo(Step::Create, errno);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return undo(Step::Create, errno);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return undo(Step::Map, errno);
  ::close(fd);
  return SharedMemoryRegion(base, size, std::string(name), true);
}

std::expected<SharedMemoryRegion, Error> SharedMemoryRegion::open(std::string_view name,
                                                                  std::size_t size) {
  auto n = shared_memory_os_name(name);
  if (!n) return std::unexpected(Error{Step::Open, n.error()});
  const int fd = ::shm_open(n->c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return fail(Step::Open, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Step::Map, e);
  }
  // Touching a mapping beyond the object's end kills the process (SIGBUS).
  if (size == 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size) {
    ::close(fd);
    return fail(Step::Map, EINVAL);
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);
  if (base == MAP_FAILED) return fail(Step::Map, e);
  return SharedMemoryRegion(base, size, std::string(name), false);
}

void SharedMemoryRegion::close() noexcept {
  if (!base_) return;
  ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  if (owner_) {
    if (auto n = shared_memory_os_name(name_)) ::shm_unlink(n->c_str());
    owner_ = false;
  }
}

}  // namespace zv::platform
