#pragma once
// Failures of the run time: a thread that could not be started.
#include <string>
#include <system_error>

namespace zv::runtime {

struct RuntimeError {
  std::string thread;  // full name of the thread
  std::string call;    // the system call that failed
  std::error_code code;

  // "поток «zv-capture» не запущен: pthread_create: Resource temporarily unavailable (os error 11)"
  std::string message() const;
};

}  // namespace zv::runtime
