#pragma once
// The processes of the system as a snapshot: each one's id, its parent's and the base name of
// its executable, read from /proc. A process that ends while the list is read is left out.
//
//   auto all = list_processes();
//   if (!all) return fail(all.error());  // /proc could not be read
//   for (const auto& p : *all) if (p.parent == ::getpid()) ...
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace zv::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // The base name of /proc/<pid>/exe (whole: the kernel's own short name is cut at 15
  // characters); the short name when the link cannot be read (another user's process).
  std::string name;
};

std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(
    const std::string& proc_root = "/proc");

}  // namespace zv::platform
