/*
 * Appends lines, each stamped with the milliseconds since start_, to an optional file, and drops
 * them when that file could not be opened.
 */
#include "zv/standin/record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace zv::standin {

Record::Record(const std::optional<std::filesystem::path>& path) {
  if (path) fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

Record::~Record() {
  if (fd_ >= 0) ::close(fd_);
}

void Record::line(std::string_view text) {
  if (fd_ < 0) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  const std::string l = fmt::format("{} {}\n", ms, text);
  // Held over the whole loop, so that a line needing several partial writes is not mixed with
  // another thread's line.
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < l.size()) {
    const ssize_t n = ::write(fd_, l.data() + done, l.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zv::standin
