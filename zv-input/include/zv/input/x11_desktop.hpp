#pragma once
// Input injection and pointer-mode probes on the session's X display.
//
//   auto platform = x11_injection_platform(":1");   // for spawn_input_injection_thread
//   auto probes = x11_pointer_probes(":1", state);   // for the pointer-mode thread
//
// The input desktop is the X display: its name is the display's name, and binding to it
// reconnects when the connection to the server was lost (a new server on the display is a
// new desktop, so what the injector held is released there). Display numbers are places in
// the screen's monitor list (0 the first monitor).
#include <expected>
#include <memory>
#include <string>

#include "zv/input/injection.hpp"
#include "zv/input/pointer_mode.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::input {

std::expected<InjectionPlatform, platform::x11::X11Error> x11_injection_platform(
    const std::string& display_name);

// The probes read the shared state to try the grab test only while capture shows no pointer.
std::expected<PointerProbes, platform::x11::X11Error> x11_pointer_probes(
    const std::string& display_name, std::shared_ptr<const PointerModeState> state);

}  // namespace zv::input
