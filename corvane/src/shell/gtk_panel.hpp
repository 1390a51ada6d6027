#pragma once
// The session panel's window on GTK: the `panel` window's operations as the panel's runtime
// asks for them from its worker and motion threads. Changes are posted to the windows' thread;
// the calls that need an answer (creation, the displays) wait for it, or run at once on that
// thread, and stop waiting when the application exits.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/panel/runtime.hpp"
#include "zv/platform/x11_display.hpp"

namespace corvane::shell {

class GtkShell;

class GtkPanelLayer final : public panel::PanelWindowLayer {
 public:
  explicit GtkPanelLayer(GtkShell& shell) : shell_(shell) {}
  // The event loop has ended: calls that wait for the windows' thread give up at once.
  void close();

  bool exists() override { return made_.load(); }
  std::expected<void, std::string> create() override;
  void destroy() override;
  std::optional<panel::XWindowId> native_handle() override;
  void set_position(std::int32_t x, std::int32_t y) override;
  void set_size(std::uint32_t width, std::uint32_t height) override;
  void show_without_activation() override;
  void hide() override;
  std::optional<bool> visible() override { return shown_.load(); }
  std::optional<std::int32_t> y() override { return y_.load(); }
  void set_click_through(bool on) override;
  std::vector<panel::DisplayScale> displays() override;
  void emit_ui(std::string_view kind) override;
  std::optional<std::pair<double, double>> pointer() override;
  bool primary_button_held() override;
  std::expected<std::vector<std::string>, std::string> choose_files(
      bool folders, const std::string& title) override;
  void emit_notice(std::string_view key) override;

  // On the windows' thread: the panel window was destroyed (by its close or the shell's end).
  void destroyed();

 private:
  template <typename T, typename F>
  std::optional<T> on_ui(F fn);
  std::optional<zv::platform::x11::PointerState> query_pointer();

  GtkShell& shell_;
  std::atomic<bool> made_{false};
  std::atomic<bool> shown_{false};
  std::atomic<std::int32_t> y_{0};
  std::atomic<panel::XWindowId> xid_{0};
  bool through_ = false;  // the windows' thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::mutex pointer_mutex_;
  std::optional<zv::platform::x11::Connection> pointer_conn_;
};

}  // namespace corvane::shell
