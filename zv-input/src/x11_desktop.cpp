#include "zv/input/x11_desktop.hpp"

#include <cerrno>
#include <optional>
#include <stop_token>

#include "zv/capture/clock.hpp"
#include "zv/platform/x11_desktop_probe.hpp"
#include "zv/platform/x11_input.hpp"

namespace zv::input {

namespace x11 = platform::x11;

namespace {

struct XInputDesktop {
  std::string display;
  std::stop_source stops;  // ends the injectors' waits once the thread stops
  std::optional<x11::InputInjector> injector;
  bool bound = false;
  VirtualScreen last_screen;
};

InjectError bind_error(const x11::X11Error& e) {
  const std::uint32_t code = e.kind == x11::X11Error::Kind::System ? e.code : ECONNREFUSED;
  return InjectError{InjectError::Kind::Win32, 0,          0, hresult_from_win32(code),
                     std::string(e.op),        e.message()};
}

Rect to_rect(const x11::Rect& r) {
  return {r.x, r.y, static_cast<std::int32_t>(std::int64_t{r.x} + r.width),
          static_cast<std::int32_t>(std::int64_t{r.y} + r.height)};
}

}  // namespace

std::expected<InjectionPlatform, x11::X11Error> x11_injection_platform(
    const std::string& display_name) {
  auto d = std::make_shared<XInputDesktop>();
  auto injector = x11::InputInjector::open(display_name, d->stops.get_token());
  if (!injector) return std::unexpected(injector.error());
  d->display = injector->display_name();
  d->injector = std::move(*injector);

  InjectionPlatform p;
  p.send = [d](std::span<const platform::InputRecord> records) {
    if (!d->injector) return platform::SendInputResult{0, EPIPE};
    return d->injector->send(records);
  };
  p.system_virtual_screen = [d] {
    if (d->injector) {
      if (auto r = d->injector->virtual_screen()) {
        d->last_screen = virtual_screen_from_metrics(
            r->x, r->y, static_cast<std::int32_t>(r->width), static_cast<std::int32_t>(r->height));
      }
    }
    return d->last_screen;
  };
  p.bind_input_desktop = [d]() -> std::expected<DesktopBinding, InjectError> {
    bool changed = !d->bound;
    if (!d->injector || d->injector->lost()) {
      d->injector.reset();
      auto fresh = x11::InputInjector::open(d->display, d->stops.get_token());
      if (!fresh) return std::unexpected(bind_error(fresh.error()));
      d->injector = std::move(*fresh);
      changed = true;
    }
    d->bound = true;
    return DesktopBinding{d->display, changed};
  };
  p.locate_output = [d](std::uint32_t number) -> std::optional<OutputPlace> {
    if (!d->injector) return std::nullopt;
    auto monitors = d->injector->monitors();
    if (!monitors || number >= monitors->size()) return std::nullopt;
    const auto& m = (*monitors)[number];
    return OutputPlace{m.name, m.rect.x, m.rect.y};
  };
  p.captured_display_number = [] { return 256u; };
  p.clock_ns = [] { return capture::mono_now_ns(); };
  p.interrupt_waits = [d] { d->stops.request_stop(); };
  return p;
}

std::expected<PointerProbes, x11::X11Error> x11_pointer_probes(
    const std::string& display_name, std::shared_ptr<const PointerModeState> state) {
  auto opened = x11::DesktopProbe::open(display_name);
  if (!opened) return std::unexpected(opened.error());
  auto probe = std::make_shared<x11::DesktopProbe>(std::move(*opened));
  PointerProbes p;
  p.probe = [probe, state] {
    PointerProbe out;
    // The server draws the pointer whether or not a mouse is attached, so the case where the
    // viewer must show one for want of a mouse does not arise here.
    out.no_mouse = false;
    const bool try_grab = state && state->capture_hidden();
    auto s = probe->probe(try_grab);
    if (!s) return out;
    out.virtual_screen = to_rect(s->screen);
    out.clip = out.virtual_screen;
    if (s->focus) {
      const auto& f = *s->focus;
      ForegroundWindow fg;
      fg.handle = f.window;
      fg.rect = to_rect(f.rect);
      fg.zoomed = f.maximised;
      if (f.monitor) fg.monitor = to_rect(*f.monitor);
      if (f.work_area) fg.work = to_rect(*f.work_area);
      fg.process = f.process;
      // A program that holds the pointer keeps it inside its window.
      if (s->grabbed) {
        const Rect& w = *fg.rect;
        const Rect& v = out.virtual_screen;
        out.clip = Rect{std::max(w.left, v.left), std::max(w.top, v.top),
                        std::min(w.right, v.right), std::min(w.bottom, v.bottom)};
      }
      out.foreground = std::move(fg);
    }
    return out;
  };
  p.cursor_position = [probe]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    auto pos = probe->pointer();
    if (!pos || !pos->same_screen) return std::nullopt;
    return std::pair{pos->x, pos->y};
  };
  return p;
}

}  // namespace zv::input
