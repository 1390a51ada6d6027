// Monitors of the screen (RandR) and images read through memory shared with the server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "x11/native.hpp"

namespace zv::platform::x11 {
namespace {

std::uint16_t rotation_degrees(Rotation r) {
  if (r & RR_Rotate_90) return 90;
  if (r & RR_Rotate_180) return 180;
  if (r & RR_Rotate_270) return 270;
  return 0;
}

// Refresh rate of a mode in millihertz: the pixel clock over the pixels of a whole frame.
std::uint32_t mode_refresh_mhz(const XRRModeInfo& m) {
  const std::uint64_t frame = std::uint64_t{m.hTotal} * m.vTotal;
  if (frame == 0) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{m.dotClock} * 1000 + frame / 2) / frame);
}

// Rotation and refresh of the CRTC that shows `output`.
void crtc_facts(::Display* dpy, XRRScreenResources* res, RROutput output, Monitor& m) {
  XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, output);
  if (oi == nullptr) return;
  if (oi->crtc != 0) {
    if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc)) {
      m.rotation_degrees = rotation_degrees(ci->rotation);
      for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == ci->mode) m.refresh_mhz = mode_refresh_mhz(res->modes[i]);
      XRRFreeCrtcInfo(ci);
    }
  }
  XRRFreeOutputInfo(oi);
}

}  // namespace

std::expected<std::vector<Monitor>, X11Error> Connection::monitors() {
  State& s = *s_;
  if (auto lost = s.check_alive("XRRGetMonitors")) return std::unexpected(*lost);
  std::vector<Monitor> out;
  const bool has_monitors = s.has_randr && (s.randr_major > 1 || s.randr_minor >= 5);
  if (has_monitors) {
    ErrorTrap trap(s);
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(s.dpy, s.root, True, &n);
    XRRScreenResources* res =
        list != nullptr && n > 0 ? XRRGetScreenResourcesCurrent(s.dpy, s.root) : nullptr;
    for (int i = 0; list != nullptr && i < n; ++i) {
      Monitor m;
      if (char* name = XGetAtomName(s.dpy, list[i].name)) {
        m.name = name;
        XFree(name);
      }
      m.rect = Rect{list[i].x, list[i].y, static_cast<std::uint32_t>(std::max(list[i].width, 0)),
                    static_cast<std::uint32_t>(std::max(list[i].height, 0))};
      m.primary = list[i].primary != 0;
      m.automatic = list[i].automatic != 0;
      if (res != nullptr && list[i].noutput > 0) crtc_facts(s.dpy, res, list[i].outputs[0], m);
      out.push_back(std::move(m));
    }
    if (res != nullptr) XRRFreeScreenResources(res);
    if (list != nullptr) XRRFreeMonitors(list);
    if (auto e = trap.finish("XRRGetMonitors", false)) return std::unexpected(*e);
  }
  if (out.empty()) {
    Monitor whole;
    whole.name = "screen";
    whole.rect = Rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(s.dpy, s.screen)),
                      static_cast<std::uint32_t>(DisplayHeight(s.dpy, s.screen))};
    whole.primary = true;
    whole.automatic = true;
    out.push_back(std::move(whole));
  }
  return out;
}

// --- ShmImage -------------------------------------------------------------------------------

std::expected<ShmImage, X11Error> ShmImage::create(Connection& conn, std::size_t bytes) {
  Connection::State& s = *conn.s_;
  if (auto lost = s.check_alive("XShmAttach")) return std::unexpected(*lost);
  if (!s.has_shm) {
    return std::unexpected(
        X11Error{X11Error::Kind::MissingExtension, "XShmAttach", 0, 0, 0, "MIT-SHM"});
  }
  if (bytes == 0) {
    return std::unexpected(
        X11Error{X11Error::Kind::InvalidArgument, "shmget", 0, 0, 0, "пустой сегмент"});
  }
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    const int err = errno;
    return std::unexpected(X11Error{X11Error::Kind::System, "shmget",
                                    static_cast<std::uint32_t>(err), 0, 0, std::strerror(err)});
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(X11Error{X11Error::Kind::System, "shmat",
                                    static_cast<std::uint32_t>(err), 0, 0, std::strerror(err)});
  }
  // The mapping goes when the last holder of `memory()` lets go, whatever happened to the
  // attachment or the connection.
  std::shared_ptr<std::uint8_t> memory(static_cast<std::uint8_t*>(addr),
                                       [](std::uint8_t* p) { shmdt(p); });

  XShmSegmentInfo info{};
  info.shmid = id;
  info.shmaddr = static_cast<char*>(addr);
  info.readOnly = False;
  ErrorTrap trap(s);
  const Status attached = XShmAttach(s.dpy, &info);
  auto err = trap.finish("XShmAttach");
  // Once the server has attached it (or failed to), the segment need not keep its id: it
  // disappears with the last attachment, even if this process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (err) return std::unexpected(*err);
  if (!attached) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, "XShmAttach", 0, 0, 0, "сервер не подключил сегмент"});
  }
  ShmImage img;
  img.conn_ = conn.s_;
  img.memory_ = std::move(memory);
  img.data_ = static_cast<std::uint8_t*>(addr);
  img.size_ = bytes;
  img.shmseg_ = info.shmseg;
  img.shmid_ = id;
  return img;
}

ShmImage::ShmImage(ShmImage&& other) noexcept
    : conn_(std::move(other.conn_)),
      memory_(std::move(other.memory_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      shmseg_(std::exchange(other.shmseg_, 0)),
      shmid_(std::exchange(other.shmid_, -1)) {}

ShmImage& ShmImage::operator=(ShmImage&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    memory_ = std::move(other.memory_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    shmseg_ = std::exchange(other.shmseg_, 0);
    shmid_ = std::exchange(other.shmid_, -1);
  }
  return *this;
}

ShmImage::~ShmImage() {
  release();
}

void ShmImage::release() noexcept {
  if (conn_ && shmseg_ != 0 && !conn_->check_alive("XShmDetach")) {
    XShmSegmentInfo info{};
    info.shmseg = shmseg_;
    info.shmid = shmid_;
    info.shmaddr = reinterpret_cast<char*>(data_);
    XShmDetach(conn_->dpy, &info);
  }
  conn_.reset();
  memory_.reset();
  data_ = nullptr;
  size_ = 0;
  shmseg_ = 0;
  shmid_ = -1;
}

std::expected<void, X11Error> ShmImage::read(Rect rect, std::size_t offset) {
  if (!conn_) {
    return std::unexpected(
        X11Error{X11Error::Kind::ConnectionLost, "XShmGetImage", 0, 0, 0, "сегмент не подключён"});
  }
  Connection::State& s = *conn_;
  if (auto lost = s.check_alive("XShmGetImage")) return std::unexpected(*lost);
  if (rect.width == 0 || rect.height == 0) return {};
  const std::size_t need = std::size_t{rect.width} * 4 * rect.height;
  if (offset > size_ || need > size_ - offset) {
    return std::unexpected(
        X11Error{X11Error::Kind::InvalidArgument, "XShmGetImage", 0, 0, 0,
                 fmt::format("прямоугольник {}x{} не помещается в сегмент с отступа {}", rect.width,
                             rect.height, offset)});
  }
  XShmSegmentInfo info{};
  info.shmseg = shmseg_;
  info.shmid = shmid_;
  info.shmaddr = reinterpret_cast<char*>(data_);
  info.readOnly = False;
  Visual* visual = DefaultVisual(s.dpy, s.screen);
  const auto depth = static_cast<unsigned>(DefaultDepth(s.dpy, s.screen));
  XImage* img =
      XShmCreateImage(s.dpy, visual, depth, ZPixmap, reinterpret_cast<char*>(data_ + offset), &info,
                      rect.width, rect.height);
  if (img == nullptr) {
    return std::unexpected(X11Error{X11Error::Kind::UnsupportedVisual, "XShmCreateImage", depth, 0,
                                    0, fmt::format("глубина {}", depth)});
  }
  if (img->bits_per_pixel != 32 ||
      static_cast<std::size_t>(img->bytes_per_line) != std::size_t{rect.width} * 4) {
    const auto bpp = static_cast<std::uint32_t>(img->bits_per_pixel);
    XDestroyImage(img);
    return std::unexpected(X11Error{X11Error::Kind::UnsupportedVisual, "XShmCreateImage", bpp, 0, 0,
                                    fmt::format("{} бит на пиксель", bpp)});
  }
  ErrorTrap trap(s);
  const Status ok = XShmGetImage(s.dpy, s.root, img, rect.x, rect.y, AllPlanes);
  XDestroyImage(img);  // the structure only: the pixels stay in the segment
  if (auto e = trap.finish("XShmGetImage", false)) return std::unexpected(*e);
  if (!ok) {
    return std::unexpected(
        X11Error{X11Error::Kind::Protocol, "XShmGetImage", 0, 0, 0, "сервер не отдал изображение"});
  }
  return {};
}

}  // namespace zv::platform::x11
