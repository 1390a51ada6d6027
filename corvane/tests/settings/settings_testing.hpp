#pragma once
// What the settings tests share: a message in the form the pages get, and flock(1) holding a lock
// file as another process of the user would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corvane/i18n/message.hpp"

namespace corvane::settings::testing {

inline std::string shown(const i18n::UiMessage& m) {
  return i18n::message_json_text(m);
}

// flock(1) holding `lock_file` until the object ends; `held()` is false when flock is missing.
class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& lock_file) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("flock", "flock", "-x", lock_file.c_str(), "-c", "echo held; exec sleep 60",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    held_ = ::read(out[0], &c, 1) == 1 && c == 'h';
    ::close(out[0]);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  ~FlockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace corvane::settings::testing
