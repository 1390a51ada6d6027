#include "zv/input/injector.hpp"

#include <fmt/format.h>

#include <limits>

#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace zv::input {

using namespace zv::platform;

platform::InputRecord to_record(const PendingInput& p) noexcept {
  switch (p.kind) {
    case PendingInput::AbsoluteMove:
      return InputRecord::mouse(static_cast<std::int32_t>(p.data1),
                                static_cast<std::int32_t>(p.data2), 0,
                                MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
    case PendingInput::RelativeMove:
      return InputRecord::mouse(static_cast<std::int32_t>(p.data1),
                                static_cast<std::int32_t>(p.data2), 0, MOUSEEVENTF_MOVE);
    case PendingInput::MouseButton:
    case PendingInput::Wheel:
      return InputRecord::mouse(0, 0, p.data2, p.data1);
    case PendingInput::ScanKey:
      return InputRecord::keyboard(0, p.value, p.data1);
    case PendingInput::VirtualKey:
      return InputRecord::keyboard(p.value, 0, p.data1);
    default:
      return InputRecord::keyboard(0, p.value, p.data1 | KEYEVENTF_UNICODE);
  }
}

std::uint32_t hresult_from_win32(std::uint32_t code) noexcept {
  if (code == 0 || (code & 0x80000000u) != 0) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

std::string InjectError::message() const {
  switch (kind) {
    case Kind::SendInputPartial:
      return fmt::format(
          "SendInput принял {} из {} событий (ввод заблокирован, GetLastError=0x{:08X})", accepted,
          given, code);
    case Kind::RawInput:
      return "RAWINPUT: " + text;
    case Kind::CaptureWindowUnbound:
      return "окно захвата не привязано (hwnd = 0)";
    case Kind::Win32:
      return fmt::format("{}: hr=0x{:08X} {}", text, code, system_message);
  }
  return {};
}

Injector::Injector(InjectionGeometry geometry, VirtualScreen screen, InputSender send)
    : send_(std::move(send)), virtual_screen_(screen), geometry_(geometry) {
  pending_.reserve(kReserved);
  records_.reserve(kReserved);
}

namespace {

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
  std::uint32_t data;
};

ButtonFlags button_flags(std::uint8_t button) {
  switch (button) {
    case 1:
      return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0};
    case 2:
      return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0};
    case 3:
      return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0};
    case 4:
      return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1};
    default:
      return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2};
  }
}

std::uint32_t sign_extend(std::int16_t v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

}  // namespace

void Injector::apply_inject_event(const InjectEvent& event, const InjectionGeometry& geometry,
                                  const VirtualScreen& screen) {
  if (const auto* m = std::get_if<MoveAbs>(&event)) {
    const auto p = normalise_absolute(m->x_norm, m->y_norm, geometry, screen);
    pending_.push_back({PendingInput::AbsoluteMove, 0, p.nx, p.ny});
  } else if (const auto* r = std::get_if<MoveRel>(&event)) {
    // Fractions of a pixel are dropped, not carried to the next move.
    const std::int32_t dx = r->dx / 65536;
    const std::int32_t dy = r->dy / 65536;
    pending_.push_back({PendingInput::RelativeMove, 0, static_cast<std::uint32_t>(dx),
                        static_cast<std::uint32_t>(dy)});
  } else if (const auto* b = std::get_if<Button>(&event)) {
    if (b->button < 1 || b->button > 5) return;
    update_held_button(keys_, b->button, b->down);
    const auto f = button_flags(b->button);
    pending_.push_back({PendingInput::MouseButton, 0, b->down ? f.down : f.up, f.data});
  } else if (const auto* w = std::get_if<Wheel>(&event)) {
    if (w->dv != 0)
      pending_.push_back({PendingInput::Wheel, 0, MOUSEEVENTF_WHEEL, sign_extend(w->dv)});
    if (w->dh != 0)
      pending_.push_back({PendingInput::Wheel, 0, MOUSEEVENTF_HWHEEL, sign_extend(w->dh)});
  } else if (const auto* k = std::get_if<Key>(&event)) {
    key_event(*k);
  } else if (const auto* t = std::get_if<Text>(&event)) {
    text_event(*t);
  }
}

void Injector::key_event(const Key& k) {
  const auto m = static_cast<std::uint8_t>(k.modifier_state & 0xFF);
  const HeldKey key{k.scancode, k.extended};
  if (k.down && keys_.holds(key)) {
    // Auto-repeat: the modifiers follow the viewer's word unchanged.
    sync_modifiers(m);
    queue_key(k.scancode, k.extended, k.pause, true);
    return;
  }
  // The viewer's word already includes the key itself when it is a modifier; the key's own
  // item sets or clears that bit, so the synchronisation must not.
  std::uint8_t wanted = m;
  if (const auto bit = modifier_bit(key)) {
    const auto mask = static_cast<std::uint8_t>(1u << *bit);
    wanted = k.down ? static_cast<std::uint8_t>(wanted & ~mask)
                    : static_cast<std::uint8_t>(wanted | mask);
  }
  sync_modifiers(wanted);
  queue_key(k.scancode, k.extended, k.pause, k.down);
}

void Injector::text_event(const Text& t) {
  sync_modifiers(static_cast<std::uint8_t>(t.modifier_state & 0xFF));
  const std::string_view s = t.text;
  for (std::size_t i = 0; i < s.size();) {
    const long cp = text::decode_utf8(s, i);
    if (cp < 0) continue;  // not a character: nothing to type
    auto unit = [&](std::uint16_t u) {
      pending_.push_back({PendingInput::UnicodeUnit, u, 0, 0});
      pending_.push_back({PendingInput::UnicodeUnit, u, KEYEVENTF_KEYUP, 0});
    };
    if (cp > 0xFFFF) {
      const auto v = static_cast<std::uint32_t>(cp) - 0x10000u;
      unit(static_cast<std::uint16_t>(0xD800u + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00u + (v & 0x3FFu)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
}

void Injector::sync_modifiers(std::uint8_t wanted) {
  const std::uint8_t current = keys_.modifiers;
  for (const ModifierKey& m : kModifierKeys) {
    const bool want = (wanted >> m.bit) & 1u;
    const bool have = (current >> m.bit) & 1u;
    if (want != have) queue_key(m.key.scancode, m.key.extended, false, want);
  }
}

void Injector::queue_key(std::uint16_t scancode, bool extended, bool pause, bool down) {
  std::uint32_t flags = 0;
  if (down) {
    if (!keys_.holds({scancode, extended})) update_held_key(keys_, scancode, extended, true);
  } else {
    update_held_key(keys_, scancode, extended, false);
    flags = KEYEVENTF_KEYUP;
  }
  if (scancode == 0x45 && pause) {
    pending_.push_back({PendingInput::VirtualKey, VK_PAUSE, flags, 0});
    return;
  }
  flags |= KEYEVENTF_SCANCODE;
  if (extended) flags |= KEYEVENTF_EXTENDEDKEY;
  pending_.push_back({PendingInput::ScanKey, scancode, flags, 0});
}

void Injector::queue_release_all() {
  for (const HeldRelease& r : take_held_releases(keys_)) {
    if (r.kind == HeldRelease::Kind::Key) {
      std::uint32_t flags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
      if (r.key.extended) flags |= KEYEVENTF_EXTENDEDKEY;
      pending_.push_back({PendingInput::ScanKey, r.key.scancode, flags, 0});
    } else {
      const auto f = button_flags(r.button);
      pending_.push_back({PendingInput::MouseButton, 0, f.up, f.data});
    }
  }
}

std::expected<std::uint32_t, InjectError> Injector::flush_pending_input() {
  if (pending_.empty()) return 0u;
  records_.clear();
  for (const PendingInput& p : pending_) records_.push_back(to_record(p));
  pending_.clear();
  const auto given = static_cast<std::uint32_t>(
      std::min<std::size_t>(records_.size(), std::numeric_limits<std::uint32_t>::max()));
  const platform::SendInputResult r =
      send_(std::span<const platform::InputRecord>(records_.data(), given));
  if (r.accepted < given)
    return std::unexpected(
        InjectError::send_input_partial(r.accepted, given, hresult_from_win32(r.error)));
  return r.accepted;
}

void Injector::reset_for_desktop(VirtualScreen fresh) {
  queue_release_all();
  if (auto r = flush_pending_input(); !r) {
    ZV_DEBUG(kInjectLog, "отпускание клавиш при смене стола не прошло",
             app::log::text("error", r.error().message()));
  }
  virtual_screen_ = fresh;
}

}  // namespace zv::input
