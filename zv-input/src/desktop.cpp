#include "zv/input/desktop.hpp"

#include "zv/app/log.hpp"

namespace zv::input {

bool is_winlogon_desktop(std::string_view name) noexcept {
  constexpr std::string_view want = "winlogon";
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

void follow_input_desktop(Injector& injector, InputDesktopState& state, InjectionStats& stats,
                          const DesktopBinder& bind, std::uint64_t now_ns,
                          const std::function<VirtualScreen()>& fresh_screen) {
  state.last_check_ns = now_ns;
  auto bound = bind();
  if (!bound) {
    // The thread keeps its previous attachment; the next check tries again.
    stats.desktop_bind_failures.fetch_add(1, std::memory_order_relaxed);
    ZV_DEBUG(kInputLog, "input desktop не привязан",
             app::log::text("error", bound.error().message()));
    return;
  }
  state.secure = is_winlogon_desktop(bound->name);
  if (!bound->changed && bound->name == state.name) return;

  state.name = bound->name;
  stats.desktop_switches.fetch_add(1, std::memory_order_relaxed);
  // Keys held on the old desktop get their releases on the new one.
  injector.reset_for_desktop(fresh_screen());
  if (state.secure) {
    ZV_WARN(kInputLog,
            "защищённый рабочий стол: инъекция ввода невозможна по устройству Windows, ждём "
            "возврата",
            app::log::text("desktop", state.name));
  } else {
    ZV_INFO(kInputLog, "рабочий стол ввода переключён", app::log::text("desktop", state.name));
  }
}

}  // namespace zv::input
