/*
 * Wraps POSIX named semaphores as objects that release themselves. One side creates the semaphore
 * and owns its name, others attach by the same name; closing detaches the handle and, for the
 * owner, also removes the name. A move hands over handle, name and ownership together, so the
 * emptied source has nothing to close and its waits and posts report EBADF.
 */
#include "zv/platform/named_semaphore.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zv::platform {
namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// The operating system wants one leading '/' and no other '/' in the name.
std::expected<std::string, std::error_code> os_name(std::string_view name) {
  // A zero byte inside the name would end it early at c_str(), so two different names could mean
  // one semaphore.
  if (name.empty() || name.size() > 250 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(errno_code(EINVAL));
  }
  return "/" + std::string(name);
}

sem_t* as_sem(void* h) {
  return static_cast<sem_t*>(h);
}

}  // namespace

NamedSemaphore::NamedSemaphore(NamedSemaphore&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      name_(std::move(other.name_)),
      owner_(std::exchange(other.owner_, false)) {}

NamedSemaphore& NamedSemaphore::operator=(NamedSemaphore&& other) noexcept {
  if (this != &other) {
    // Has to come before the members are overwritten: close() unlinks by the old name_ and owner_.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

NamedSemaphore::~NamedSemaphore() {
  close();
}

std::expected<NamedSemaphore, std::error_code> NamedSemaphore::create(
    std::string_view name, std::uint32_t initial, std::optional<std::uint32_t> also_user) {
  auto n = os_name(name);
  if (!n) return std::unexpected(n.error());
  // O_EXCL turns an existing name into EEXIST, so an owner later unlinks a name it made itself.
  sem_t* s = ::sem_open(n->c_str(), O_CREAT | O_EXCL, 0600, static_cast<unsigned>(initial));
  if (s == SEM_FAILED) return std::unexpected(errno_code(errno));
  // Built before the change of file owner, so that a failure there closes and unlinks the new
  // semaphore on return.
  NamedSemaphore made(s, std::string(name), true);
  if (also_user && *also_user != ::geteuid()) {
    // The C library keeps a named semaphore as this file; the name was made just now with
    // O_EXCL in the sticky shared-memory folder, so nobody else can have replaced it.
    const std::string file = "/dev/shm/sem." + std::string(name);
    if (::lchown(file.c_str(), static_cast<uid_t>(*also_user), static_cast<gid_t>(-1)) != 0)
      return std::unexpected(errno_code(errno));
  }
  return made;
}

std::expected<NamedSemaphore, std::error_code> NamedSemaphore::open(std::string_view name) {
  auto n = os_name(name);
  if (!n) return std::unexpected(n.error());
  sem_t* s = ::sem_open(n->c_str(), 0);
  if (s == SEM_FAILED) return std::unexpected(errno_code(errno));
  return NamedSemaphore(s, std::string(name), false);
}

std::expected<void, std::error_code> NamedSemaphore::post() noexcept {
  if (!handle_) return std::unexpected(errno_code(EBADF));
  if (::sem_post(as_sem(handle_)) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<bool, std::error_code> NamedSemaphore::wait_for(
    std::chrono::milliseconds timeout) noexcept {
  if (!handle_) return std::unexpected(errno_code(EBADF));
  if (timeout.count() <= 0) return try_wait();
  // sem_clockwait takes a monotonic deadline, so a wall-clock step cannot stretch the wait.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // 1500 ms added to 10 s + 700000000 ns gives 11 s + 1200000000 ns, carried to 12 s + 200000000
  // ns; tv_nsec has to stay below one second.
  const auto ms = timeout.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // The deadline is absolute, so a restart after a signal does not lengthen the wait.
  for (;;) {
    if (::sem_clockwait(as_sem(handle_), CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) return false;
    return std::unexpected(errno_code(errno));
  }
}

std::expected<bool, std::error_code> NamedSemaphore::try_wait() noexcept {
  if (!handle_) return std::unexpected(errno_code(EBADF));
  for (;;) {
    if (::sem_trywait(as_sem(handle_)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return false;
    return std::unexpected(errno_code(errno));
  }
}

void NamedSemaphore::close() noexcept {
  if (!handle_) return;
  ::sem_close(as_sem(handle_));
  handle_ = nullptr;
  if (owner_) {
    // Unlinking takes away the name; processes that already have the semaphore open keep using it.
    if (auto n = os_name(name_)) ::sem_unlink(n->c_str());
    owner_ = false;
  }
}

}  // namespace zv::platform
