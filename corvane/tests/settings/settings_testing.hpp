#pragma once
// What the settings tests share: a message in the form the pages get, the log lines of the test
// thread, and flock(1) holding a lock file as another process of the user would.
#include <signal.h>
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
