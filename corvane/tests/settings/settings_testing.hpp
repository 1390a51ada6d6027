#pragma once
// What the settings tests share: a message in the form the pages get, the log lines of the test
// thread, and flock(1) holding a lock file as another process of the user would.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "corvane/i18n/message.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/spki_fingerprint.hpp"

namespace corvane::settings::testing {

inline std::string shown(const i18n::UiMessage& m) {
  return i18n::message_json_text(m);
}

// A well-formed host key, one per `fill`.
inline std::string key_of(std::uint8_t fill) {
  zv::identity::SpkiFingerprint fp;
  fp.bytes.fill(fill);
  return zv::identity::format_spki_fingerprint(fp);
}

// Log lines of the test thread.
class Lines {
 public:
  Lines()
      : dispatch_(zv::app::log::make_dispatcher(*zv::app::log::Filter::parse("info"),
                                                [this](std::string_view l) {
                                                  std::lock_guard lock(mutex_);
                                                  all_ += l;
                                                })) {}
  std::string text() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::string all_;
  zv::app::log::ScopedDispatch dispatch_;
};

// flock(1) holding `lock_file` until the object ends; `held()` is false when flock is missing.
// The holder reads its standard input to the end: the destructor closes the pipe and waits for
// flock, so the lock is free and no process of the holder is left when the object is gone.
class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& lock_file) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("flock", "flock", "-x", lock_file.c_str(), "-c", "echo held; exec cat >/dev/null",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    release_ = in[1];
    char c = 0;
    held_ = ::read(out[0], &c, 1) == 1 && c == 'h';
    ::close(out[0]);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  ~FlockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the holder's standard input; closing it ends the holder
  bool held_ = false;
};

}  // namespace corvane::settings::testing
