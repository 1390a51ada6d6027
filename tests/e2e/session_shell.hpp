#pragma once
// A shell as the root of a test's login session: what it starts as the session's user is a
// process of that session, which is what the service's checks of a caller look at.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "zv/testing/xvfb.hpp"

namespace zv::e2e {

// Runs `script` in /bin/sh with "$1" and "$2" the session user's uid and gid and `args` from
// "$3" on; the test writes its standard input and reads its standard output, with standard
// error merged into it.
inline std::optional<zv::testing::ChildProcess> spawn_session_shell(
    uid_t uid, gid_t gid, const std::string& script, const std::vector<std::string>& args) {
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.merge_stderr = true;
  opt.quiet = false;
  std::vector<std::string> argv{"/bin/sh",          "-c", script, "sh", std::to_string(uid),
                                std::to_string(gid)};
  argv.insert(argv.end(), args.begin(), args.end());
  return zv::testing::ChildProcess::spawn(argv, opt);
}

}  // namespace zv::e2e
