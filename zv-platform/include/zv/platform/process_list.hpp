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

// This process's parent as it was started: its id, its real user and the environment it was
// given ("NAME=value" each, from /proc/<pid>/environ: what it changed in its own environment
// later is not seen). Read only while it is still the parent: one that ends meanwhile hands this
// process on to another (the machine's or a session's reaper, the parent from then on), and
// that is ESRCH, never the environment of whatever process got the id next. Reading another
// user's process needs root.
struct ParentStart {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::vector<std::string> environment;
};
std::expected<ParentStart, std::error_code> parent_start();

}  // namespace zv::platform
