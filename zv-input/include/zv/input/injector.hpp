#pragma once
// The injector turns the viewer's events into input records and hands them to the sender in
// one call per batch. It keeps the key state (held keys and buttons, the modifier word), the
// virtual screen and the geometry that absolute moves need. It has no thread and no lock:
// the injection thread owns it.
//
//   Injector inj(geometry, screen, sender);
//   for (const auto& e : batch.events) inj.apply_inject_event(e);
//   auto accepted = inj.flush_pending_input();  // one send for the whole batch
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zv/input/event.hpp"
#include "zv/input/geometry.hpp"
#include "zv/input/key_state.hpp"
#include "zv/platform/input_record.hpp"

namespace zv::input {

inline constexpr const char* kInjectLog = "zv_input::windows::inject";

// One pending item; `kind` selects the record it becomes.
struct PendingInput {
  enum Kind : std::uint16_t {
    AbsoluteMove = 0,  // data1, data2: normalised x, y
    RelativeMove = 1,  // data1, data2: dx, dy (signed)
    MouseButton = 2,   // data1: flags, data2: mouse data
    Wheel = 3,         // data1: flags, data2: mouse data (signed)
    ScanKey = 4,       // value: scan code, data1: flags
    VirtualKey = 5,    // value: virtual-key code, data1: flags
    UnicodeUnit = 6,   // value: UTF-16 unit, data1: flags (the Unicode flag is added)
  };
  std::uint16_t kind = 0;
  std::uint16_t value = 0;
  std::uint32_t data1 = 0;
  std::uint32_t data2 = 0;
  bool operator==(const PendingInput&) const = default;
};

// The record an item becomes (time 0, extra information 0).
platform::InputRecord to_record(const PendingInput& item) noexcept;

// The system's error number as an HRESULT: 0 and values with the top bit set stay, any other
// value v becomes 0x80070000 | (v & 0xFFFF).
std::uint32_t hresult_from_win32(std::uint32_t code) noexcept;

struct InjectError {
  enum class Kind : std::uint8_t { SendInputPartial, RawInput, CaptureWindowUnbound, Win32 };
  Kind kind = Kind::SendInputPartial;
  std::uint32_t accepted = 0;  // SendInputPartial
  std::uint32_t given = 0;     // SendInputPartial
  std::uint32_t code = 0;      // SendInputPartial, Win32: HRESULT
  std::string text;            // RawInput: the text; Win32: the call
  std::string system_message;  // Win32

  static InjectError send_input_partial(std::uint32_t accepted, std::uint32_t given,
                                        std::uint32_t code) {
    return {Kind::SendInputPartial, accepted, given, code};
  }
  std::string message() const;
  bool operator==(const InjectError&) const = default;
};

// Hands records to the desktop's input and says how many it inserted.
using InputSender =
    std::function<platform::SendInputResult(std::span<const platform::InputRecord>)>;

class Injector {
 public:
  static constexpr std::size_t kReserved = 64;

  Injector(InjectionGeometry geometry, VirtualScreen screen, InputSender send);

  // Appends the items of one event. The injection thread passes the injector's own geometry,
  // or a temporary one for a move addressed to another display.
  void apply_inject_event(const InjectEvent& event, const InjectionGeometry& geometry,
                          const VirtualScreen& screen);
  void apply_inject_event(const InjectEvent& event) {
    apply_inject_event(event, geometry_, virtual_screen_);
  }

  // Sends everything pending in one call; nothing pending sends nothing and gives 0. Fewer
  // accepted than handed is SendInputPartial; nothing is retried.
  std::expected<std::uint32_t, InjectError> flush_pending_input();

  // Key-up and button-up items for everything held (see take_held_releases).
  void queue_release_all();
  // Presses and releases modifier keys, bit 0 to 7, until the word equals `wanted`.
  void sync_modifiers(std::uint8_t wanted);
  // One key item; the key state follows it (a press of a held key is an auto-repeat).
  void queue_key(std::uint16_t scancode, bool extended, bool pause, bool down);

  // After a switch of the input desktop: releases everything held, flushes, and takes the
  // virtual screen read again. A failed flush is logged and not passed on.
  void reset_for_desktop(VirtualScreen fresh);

  const KeyState& keys() const noexcept { return keys_; }
  std::span<const PendingInput> pending() const noexcept { return pending_; }
  std::size_t pending_capacity() const noexcept { return pending_.capacity(); }
  std::size_t records_capacity() const noexcept { return records_.capacity(); }

  const InjectionGeometry& geometry() const noexcept { return geometry_; }
  void set_geometry(const InjectionGeometry& g) noexcept { geometry_ = g; }
  const VirtualScreen& virtual_screen() const noexcept { return virtual_screen_; }
  void set_virtual_screen(const VirtualScreen& s) noexcept { virtual_screen_ = s; }

 private:
  void key_event(const Key& k);
  void text_event(const Text& t);

  std::vector<PendingInput> pending_;
  std::vector<platform::InputRecord> records_;
  InputSender send_;
  KeyState keys_;
  VirtualScreen virtual_screen_;
  InjectionGeometry geometry_;
};

}  // namespace zv::input
