// RandR outputs, their modes and CRTCs, the change of an output's mode, and the resource
// database's DPI.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "x11/native.hpp"
#include "zv/platform/x11_outputs.hpp"

namespace zv::platform::x11 {
namespace {

constexpr std::string_view kResourcesOp = "XRRGetScreenResourcesCurrent";
constexpr std::string_view kSetOp = "XRRSetCrtcConfig";

std::uint16_t rotation_degrees(::Rotation r) {
  if (r & RR_Rotate_90) return 90;
  if (r & RR_Rotate_180) return 180;
  if (r & RR_Rotate_270) return 270;
  return 0;
}

bool quarter_turn(::Rotation r) {
  return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0;
}

OutputMode mode_of(const XRRModeInfo& m) {
  OutputMode o;
  o.id = static_cast<std::uint32_t>(m.id);
  if (m.name != nullptr) o.name.assign(m.name, m.nameLength);
  o.width = m.width;
  o.height = m.height;
  o.interlaced = (m.modeFlags & RR_Interlace) != 0;
  o.doublescan = (m.modeFlags & RR_DoubleScan) != 0;
  // An interlaced frame is two fields, a double-scanned one repeats every line.
  std::uint64_t lines = m.vTotal;
  if (o.doublescan) lines *= 2;
  std::uint64_t frame = std::uint64_t{m.hTotal} * lines;
  if (o.interlaced) frame /= 2;
  if (frame != 0) {
    const std::uint64_t mhz = (std::uint64_t{m.dotClock} * 1000 + frame / 2) / frame;
    o.refresh_mhz = static_cast<std::uint32_t>(std::min<std::uint64_t>(mhz, 0xFFFFFFFFu));
  }
  return o;
}

const XRRModeInfo* find_mode(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcInfoDeleter {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputInfoDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcInfoDeleter>;

std::optional<X11Error> need_randr12(Connection::State& s, std::string_view op) {
  if (auto lost = s.check_alive(op)) return lost;
  if (!s.has_randr || (s.randr_major == 1 && s.randr_minor < 2))
    return X11Error{X11Error::Kind::MissingExtension, op, 0, 0, 0, "RandR 1.2"};
  return std::nullopt;
}

X11Error invalid(std::string_view op, std::string detail) {
  return X11Error{X11Error::Kind::InvalidArgument, op, 0, 0, 0, std::move(detail)};
}

std::vector<std::uint8_t> read_edid(Connection::State& s, RROutput output, Atom edid_atom) {
  std::vector<std::uint8_t> out;
  if (edid_atom == None) return out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* prop = nullptr;
  // 128 longs: up to 512 bytes, the base block and three extensions.
  if (XRRGetOutputProperty(s.dpy, output, edid_atom, 0, 128, False, False, AnyPropertyType, &type,
                           &format, &n, &after, &prop) == Success &&
      prop != nullptr) {
    if (type == XA_INTEGER && format == 8) out.assign(prop, prop + n);
  }
  if (prop != nullptr) XFree(prop);
  return out;
}

std::uint32_t mm_for(std::uint32_t px, std::uint32_t cur_px, std::uint32_t cur_mm) {
  if (cur_px != 0 && cur_mm != 0)
    return static_cast<std::uint32_t>(std::uint64_t{px} * cur_mm / cur_px);
  return static_cast<std::uint32_t>(std::lround(px * 25.4 / 96.0));
}

bool is_edid(const std::vector<std::uint8_t>& e) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  return e.size() >= 128 && std::equal(std::begin(kHeader), std::end(kHeader), e.begin());
}

}  // namespace

std::expected<std::vector<OutputState>, X11Error> list_outputs(Connection& conn,
                                                               OutputDetail detail) {
  Connection::State& s = state_of(conn);
  if (auto e = need_randr12(s, kResourcesOp)) return std::unexpected(*e);
  std::vector<OutputState> out;
  ErrorTrap trap(s);
  Resources res(XRRGetScreenResourcesCurrent(s.dpy, s.root));
  if (res) {
    const RROutput primary = XRRGetOutputPrimary(s.dpy, s.root);
    const Atom edid_atom = XInternAtom(s.dpy, "EDID", True);
    for (int i = 0; i < res->noutput; ++i) {
      OutputInfo oi(XRRGetOutputInfo(s.dpy, res.get(), res->outputs[i]));
      if (!oi) continue;
      OutputState o;
      o.name.assign(oi->name, oi->nameLen);
      o.connected = oi->connection == RR_Connected;
      o.primary = res->outputs[i] == primary;
      o.width_mm = static_cast<std::uint32_t>(oi->mm_width);
      o.height_mm = static_cast<std::uint32_t>(oi->mm_height);
      if (oi->crtc != 0) {
        if (CrtcInfo ci{XRRGetCrtcInfo(s.dpy, res.get(), oi->crtc)}; ci && ci->mode != 0) {
          o.crtc = OutputCrtc{Rect{ci->x, ci->y, ci->width, ci->height},
                              static_cast<std::uint32_t>(ci->mode), rotation_degrees(ci->rotation)};
          if (const XRRModeInfo* m = find_mode(res.get(), ci->mode)) o.current = mode_of(*m);
        }
      }
      if (detail == OutputDetail::full) {
        for (int j = 0; j < oi->nmode; ++j)
          if (const XRRModeInfo* m = find_mode(res.get(), oi->modes[j]))
            o.modes.push_back(mode_of(*m));
        if (oi->npreferred > 0 && !o.modes.empty()) o.preferred = 0;
      }
      o.edid = read_edid(s, res->outputs[i], edid_atom);
      out.push_back(std::move(o));
    }
  }
  if (auto e = trap.finish(kResourcesOp)) return std::unexpected(*e);
  if (!res) {
    return std::unexpected(X11Error{X11Error::Kind::Protocol, kResourcesOp, 0, 0, 0,
                                    "сервер не отдал ресурсы экрана"});
  }
  return out;
}

std::expected<ScreenSize, X11Error> screen_size(Connection& conn) {
  Connection::State& s = state_of(conn);
  constexpr std::string_view op = "XRRGetScreenSizeRange";
  if (auto e = need_randr12(s, op)) return std::unexpected(*e);
  ErrorTrap trap(s);
  ScreenSize z;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  const bool ranged = XRRGetScreenSizeRange(s.dpy, s.root, &min_w, &min_h, &max_w, &max_h) != 0;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  const bool geometry = XGetGeometry(s.dpy, s.root, &root, &x, &y, &w, &h, &border, &depth) != 0;
  if (auto e = trap.finish(op, false)) return std::unexpected(*e);
  if (!ranged || !geometry) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, op, 0, 0, 0, "сервер не сообщил размеры экрана"});
  }
  z.width = w;
  z.height = h;
  z.min_width = static_cast<std::uint32_t>(min_w);
  z.min_height = static_cast<std::uint32_t>(min_h);
  z.max_width = static_cast<std::uint32_t>(max_w);
  z.max_height = static_cast<std::uint32_t>(max_h);
  return z;
}

std::expected<void, X11Error> set_output_mode(Connection& conn, std::string_view output,
                                              std::uint32_t mode_id) {
  Connection::State& s = state_of(conn);
  if (auto e = need_randr12(s, kSetOp)) return std::unexpected(*e);
  auto size = screen_size(conn);
  if (!size) return std::unexpected(size.error());

  // The check: nothing is changed unless the whole change can be made.
  ErrorTrap trap(s);
  Resources res(XRRGetScreenResourcesCurrent(s.dpy, s.root));
  OutputInfo target;
  CrtcInfo info;
  const XRRModeInfo* mode = nullptr;
  bool listed = false;
  // The screen that holds every CRTC once this one shows the new mode.
  std::uint64_t need_w = 0, need_h = 0;
  if (res) {
    for (int i = 0; i < res->noutput && !target; ++i) {
      OutputInfo oi(XRRGetOutputInfo(s.dpy, res.get(), res->outputs[i]));
      if (oi && std::string_view(oi->name, oi->nameLen) == output) target = std::move(oi);
    }
  }
  if (target && target->crtc != 0) {
    listed = std::find(target->modes, target->modes + target->nmode, RRMode{mode_id}) !=
             target->modes + target->nmode;
    mode = find_mode(res.get(), mode_id);
    info.reset(XRRGetCrtcInfo(s.dpy, res.get(), target->crtc));
  }
  if (info && listed && mode != nullptr) {
    for (int i = 0; i < res->ncrtc; ++i) {
      std::uint64_t x1 = 0, y1 = 0;
      if (res->crtcs[i] == target->crtc) {
        const bool turned = quarter_turn(info->rotation);
        const std::uint64_t w = turned ? mode->height : mode->width;
        const std::uint64_t h = turned ? mode->width : mode->height;
        x1 = static_cast<std::uint64_t>(std::max(info->x, 0)) + w;
        y1 = static_cast<std::uint64_t>(std::max(info->y, 0)) + h;
      } else {
        CrtcInfo other{XRRGetCrtcInfo(s.dpy, res.get(), res->crtcs[i])};
        if (!other || other->mode == 0 || other->noutput == 0) continue;
        x1 = static_cast<std::uint64_t>(std::max(other->x, 0)) + other->width;
        y1 = static_cast<std::uint64_t>(std::max(other->y, 0)) + other->height;
      }
      need_w = std::max(need_w, x1);
      need_h = std::max(need_h, y1);
    }
  }
  if (auto e = trap.finish(kSetOp, false)) return std::unexpected(*e);
  if (!res) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, kSetOp, 0, 0, 0, "сервер не отдал ресурсы экрана"});
  }
  if (!target) return std::unexpected(invalid(kSetOp, fmt::format("вывода {} нет", output)));
  if (target->crtc == 0)
    return std::unexpected(invalid(kSetOp, fmt::format("вывод {} выключен", output)));
  if (!listed || mode == nullptr) {
    return std::unexpected(
        invalid(kSetOp, fmt::format("режима {} нет в списке вывода {}", mode_id, output)));
  }
  if (!info) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, kSetOp, 0, 0, 0, "сервер не отдал CRTC вывода"});
  }
  const RRCrtc crtc = target->crtc;
  if (need_w > size->max_width || need_h > size->max_height) {
    return std::unexpected(invalid(kSetOp, fmt::format("экран {}x{} больше предела {}x{}", need_w,
                                                       need_h, size->max_width, size->max_height)));
  }
  const auto final_w = static_cast<std::uint32_t>(std::max<std::uint64_t>(need_w, size->min_width));
  const auto final_h =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(need_h, size->min_height));

  // The change, under a grab so that no other client sees the steps in between.
  const auto cur_mm_w = static_cast<std::uint32_t>(DisplayWidthMM(s.dpy, s.screen));
  const auto cur_mm_h = static_cast<std::uint32_t>(DisplayHeightMM(s.dpy, s.screen));
  const auto resize = [&](std::uint32_t w, std::uint32_t h) {
    XRRSetScreenSize(s.dpy, s.root, static_cast<int>(w), static_cast<int>(h),
                     static_cast<int>(mm_for(w, size->width, cur_mm_w)),
                     static_cast<int>(mm_for(h, size->height, cur_mm_h)));
  };
  ErrorTrap apply(s);
  XGrabServer(s.dpy);
  const std::uint32_t grown_w = std::max(size->width, final_w);
  const std::uint32_t grown_h = std::max(size->height, final_h);
  const bool grow = grown_w != size->width || grown_h != size->height;
  if (grow) resize(grown_w, grown_h);
  const Status status = XRRSetCrtcConfig(s.dpy, res.get(), crtc, CurrentTime, info->x, info->y,
                                         mode_id, info->rotation, info->outputs, info->noutput);
  if (status == RRSetConfigSuccess) {
    if (grown_w != final_w || grown_h != final_h) resize(final_w, final_h);
  } else if (grow) {
    resize(size->width, size->height);
  }
  XUngrabServer(s.dpy);
  if (auto e = apply.finish(kSetOp)) return std::unexpected(*e);
  if (status != RRSetConfigSuccess) {
    return std::unexpected(X11Error{X11Error::Kind::Protocol, kSetOp,
                                    static_cast<std::uint32_t>(status), 0, 0,
                                    fmt::format("сервер отказал (состояние {})", status)});
  }
  return {};
}

std::optional<double> resource_dpi(Connection& conn) {
  Connection::State& s = state_of(conn);
  if (s.check_alive("XGetWindowProperty")) return std::nullopt;
  ErrorTrap trap(s);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* prop = nullptr;
  const int rc = XGetWindowProperty(s.dpy, s.root, XA_RESOURCE_MANAGER, 0, 1 << 18, False,
                                    XA_STRING, &type, &format, &n, &after, &prop);
  std::string db;
  if (rc == Success && prop != nullptr && format == 8) db.assign(reinterpret_cast<char*>(prop), n);
  if (prop != nullptr) XFree(prop);
  if (trap.finish("XGetWindowProperty", false)) return std::nullopt;
  std::string_view rest = db;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != "Xft.dpi") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    double dpi = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    (void)end;
    if (ec == std::errc{} && std::isfinite(dpi) && dpi > 0) return dpi;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string edid_monitor_name(const std::vector<std::uint8_t>& edid) {
  if (!is_edid(edid)) return {};
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    if (edid[d] != 0 || edid[d + 1] != 0 || edid[d + 3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = d + 5; i < d + 18 && edid[i] != 0x0A; ++i) {
      const auto c = static_cast<char>(edid[i]);
      if (c >= 0x20 && c < 0x7F) name.push_back(c);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

std::string edid_identity(const std::vector<std::uint8_t>& edid) {
  if (!is_edid(edid)) return {};
  const unsigned maker = (unsigned{edid[8]} << 8) | edid[9];
  char code[4] = {0};
  for (int i = 0; i < 3; ++i) {
    const unsigned v = (maker >> (10 - 5 * i)) & 0x1F;
    code[i] = v >= 1 && v <= 26 ? static_cast<char>('A' + v - 1) : '?';
  }
  const unsigned product = edid[10] | (unsigned{edid[11]} << 8);
  const std::uint32_t serial = edid[12] | (std::uint32_t{edid[13]} << 8) |
                               (std::uint32_t{edid[14]} << 16) | (std::uint32_t{edid[15]} << 24);
  return fmt::format("{}{:04X}:{:08X}", code, product, serial);
}

}  // namespace zv::platform::x11
