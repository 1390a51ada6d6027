#pragma once
// A user made for a test, with a home folder of its own (as root), and the helpers the tests
// that run the host as that user share.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zv/testing/files.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::e2e {

namespace fs = std::filesystem;

inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The BLAKE3 digest of a file as b3sum prints it.
inline std::string b3sum_of(const fs::path& file) {
  return output_of("b3sum --no-names '" + file.string() + "'");
}

// A user made for the test, with a home folder of its own; removed with the home at the end.
struct ThrowawayUser {
  std::string name = "zvfiles" + std::to_string(::getpid());
  fs::path home;
  uid_t uid = 0;
  gid_t gid = 0;
  bool made = false;

  explicit ThrowawayUser(const fs::path& base) : home(base / name) {
    const std::string cmd =
        "useradd -m -d '" + home.string() + "' -s /bin/sh " + name + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    made = true;
  }
  ~ThrowawayUser() {
    if (made) (void)std::system(("userdel -r " + name + " > /dev/null 2>&1").c_str());
  }
  std::string run(const std::string& command) const {
    return output_of("runuser -u " + name + " -- " + command);
  }
};

// Copies the files a uri-list names on the X display, as a file manager would.
inline bool xclip_copy(const std::string& display, const fs::path& list) {
  zv::testing::ChildProcess::Options opt;
  opt.env = {"DISPLAY=" + display};
  auto c = zv::testing::ChildProcess::spawn(
      {"xclip", "-i", "-selection", "clipboard", "-t", "text/uri-list", list.string()}, opt);
  return c && c->wait(std::chrono::seconds(10)) == std::optional<int>(0);
}

inline void chown_tree(const fs::path& p, uid_t uid, gid_t gid) {
  (void)::lchown(p.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(p))
    (void)::lchown(e.path().c_str(), uid, gid);
}

// Puts a file only root reads ("секрет.txt") into the user's copied tree and writes the
// uri-list naming the tree, for xclip to copy; gives the list's path, or an empty one when the
// file's mode could not be set.
inline fs::path uri_list_with_a_root_only_file(const fs::path& base, const fs::path& tree) {
  const auto secret = tree / "секрет.txt";
  zv::testing::write_file(secret, "не для пользователя");
  if (::chmod(secret.c_str(), 0600) != 0) return {};
  const auto list = base / "copy.uri";
  zv::testing::write_file(list, "file://" + tree.string() + "\r\n");
  return list;
}

}  // namespace zv::e2e
