#pragma once
// A signal at its default disposition while the guard lives, for the tests that show a signal is
// not raised (a SIGPIPE at its default would end the test process), and the one before it put
// back afterwards.
#include <signal.h>

namespace zv::testing {

class DefaultSignal {
 public:
  explicit DefaultSignal(int sig) : sig_(sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ok_ = ::sigaction(sig_, &dfl, &before_) == 0;
  }
  DefaultSignal(const DefaultSignal&) = delete;
  DefaultSignal& operator=(const DefaultSignal&) = delete;
  ~DefaultSignal() {
    if (ok_) ::sigaction(sig_, &before_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  int sig_;
  struct sigaction before_ {};
  bool ok_ = false;
};

}  // namespace zv::testing
