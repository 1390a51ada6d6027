#pragma once
// The one X display of the shell's tests in this process: GTK keeps its connection to the
// display until the process ends, so the server lives as long (the kernel ends it with the
// process).
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "zv/testing/xvfb.hpp"

namespace corvane::shell::testing {

// The display's name, with GTK started on it; nullptr without Xvfb or GTK.
inline const std::string* shell_test_display() {
  static const std::string* display = []() -> const std::string* {
    if (!::zv::testing::Xvfb::available()) return nullptr;
    auto x = ::zv::testing::Xvfb::start({.width = 1280, .height = 800});
    if (!x) return nullptr;
    static ::zv::testing::Xvfb* kept = new ::zv::testing::Xvfb(std::move(*x));
    auto* name = new std::string(kept->display());
    ::setenv("DISPLAY", name->c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return name;
  }();
  return display;
}

// Runs the default main context until `done()` or `limit` passes; whether it got done.
template <typename F>
bool run_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace corvane::shell::testing

#define CORVANE_REQUIRE_SHELL_DISPLAY()                           \
  if (::corvane::shell::testing::shell_test_display() == nullptr) \
  GTEST_SKIP() << "no X display for the shell (Debian package xvfb, and GTK)"
