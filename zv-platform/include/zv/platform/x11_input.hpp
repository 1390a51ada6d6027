#pragma once
// The desktop's input on an X display: batches of input records (input_record.hpp) become
// XTest requests (pointer motion, buttons, the wheel as buttons 4 to 7, keys by key code),
// sent with one flush per batch. This is the stand-in for the target system's input call.
//
//   auto input = x11::InputInjector::open(":1");
//   SendInputResult r = input->send(records);       // r.accepted == records.size()
//
// Characters (Unicode records) are typed through spare key codes: key codes that the
// keyboard map leaves empty and no scan code reaches. A character gets one of them mapped to
// its symbol on both levels (so Shift and Caps Lock do not change it), is pressed and
// released, and keeps that key code until it is the least recently used one and another
// character needs it; the key codes are emptied again when the injector closes. Keeping the
// mapping for a while matters: a client reads the new map only when it handles the key
// event, so restoring it at once could turn the character into nothing.
//
// An injector belongs to one thread at a time (it owns its own connection).
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/input_record.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

class InputInjector {
 public:
  // Connects to the display (empty: $DISPLAY); MissingExtension without XTest. A key code
  // lent to a character is held for a while after its release (a client may look it up
  // late); typing that needs one still held, and the closing that empties them, wait for
  // that hold — no longer once `stop` is requested.
  static std::expected<InputInjector, X11Error> open(std::string_view display_name,
                                                     std::stop_token stop = {});

  InputInjector(InputInjector&&) noexcept;
  InputInjector& operator=(InputInjector&&) noexcept;
  // Releases the keys and buttons this injector still holds down and empties the spare key
  // codes it mapped.
  ~InputInjector();

  // Runs the records in order and flushes once. Records that name nothing on this display
  // (an unknown scan code, a character when no key code is spare) count as accepted and do
  // nothing, as the target system does with them. A lost connection accepts nothing, with
  // EPIPE as the error.
  SendInputResult send(std::span<const InputRecord> records);

  // The root window, which absolute coordinates span (read again on every call, so a size
  // change of the screen is followed).
  std::expected<Rect, X11Error> virtual_screen();

  // The monitors of the screen (see Connection::monitors).
  std::expected<std::vector<Monitor>, X11Error> monitors();

  const std::string& display_name() const;
  bool lost() const;
  // Key codes available for characters.
  std::size_t spare_keycodes() const;

 private:
  struct Impl;
  explicit InputInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::x11
