// clang-format off
#include "native.hpp"
// clang-format on
#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>

#include "zv/platform/x11_clipboard.hpp"

namespace zv::platform::x11 {

using SelClock = std::chrono::steady_clock;

std::expected<std::shared_ptr<Wakeup>, X11Error> Wakeup::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::System,
                                    .op = "eventfd",
                                    .code = static_cast<std::uint32_t>(errno),
                                    .detail = std::strerror(errno)});
  }
  return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

bool Wakeup::post() noexcept {
  const std::uint64_t one = 1;
  return ::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

bool Wakeup::drain() noexcept {
  std::uint64_t n = 0;
  return ::read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

std::string_view failure_name(SelectionFailure f) noexcept {
  switch (f) {
    case SelectionFailure::NoOwner:
      return "no_owner";
    case SelectionFailure::Silent:
      return "silent";
    case SelectionFailure::NotAvailable:
      return "not_available";
    case SelectionFailure::TooLarge:
      return "too_large";
    case SelectionFailure::BadReply:
      return "bad_reply";
    case SelectionFailure::Lost:
      return "lost";
  }
  return "other";
}

namespace {

// An outgoing INCR transfer stalls out when the requestor takes no chunk for this long.
constexpr auto kIncrStall = std::chrono::seconds(10);
// At most this many outgoing INCR transfers run at once; more requests are refused.
constexpr std::size_t kMaxIncrTransfers = 8;
// Chunks of an outgoing INCR transfer: small enough for every requestor's reading buffer.
constexpr std::size_t kIncrChunk = 1 << 20;
// Reading properties in pieces of this many 32-bit units.
constexpr long kReadUnits = 4 * 1024 * 1024;

struct HeldRequest {
  ::Window requestor = 0;
  ::Atom property = 0;
  ::Atom target = 0;
  ::Time time = 0;
};

using Piece = std::vector<std::uint8_t>;

struct IncrOut {
  ::Window requestor = 0;
  ::Atom property = 0;
  ::Atom type = 0;
  std::vector<Piece> pieces;  // the data, in the pieces it was handed over in
  std::size_t piece = 0;      // where the next chunk begins: this piece,
  std::size_t offset = 0;     // at this byte
  SelClock::time_point progress;
};

}  // namespace

struct ClipboardConnection::Impl {
  Connection conn;
  Connection::State* s = nullptr;
  std::shared_ptr<Wakeup> wake;
  ::Window win = 0;
  ::Atom clipboard = 0, targets_atom = 0, timestamp_atom = 0, incr_atom = 0, atom_atom = XA_ATOM;
  ::Atom utf8_atom = 0;
  std::array<::Atom, 8> props{};
  std::size_t next_prop = 0;
  std::uint32_t sequence = 0;
  bool owning = false;
  ::Time owned_since = CurrentTime;
  std::vector<::Atom> offered;
  std::map<::Atom, std::vector<std::uint8_t>> fixed;
  std::deque<XEvent> pending;  // events read while waiting for a reply
  std::map<std::uint64_t, HeldRequest> held;
  std::uint64_t next_id = 1;
  std::vector<IncrOut> incr;
  std::size_t max_chunk = 0;
  Piece gathered;  // an INCR chunk that spans pieces, joined

  explicit Impl(Connection c) : conn(std::move(c)) {}
  ~Impl() {
    if (s != nullptr && s->dpy != nullptr && !s->lost && win != 0) XDestroyWindow(s->dpy, win);
  }

  ::Atom atom(std::string_view name) const {
    return XInternAtom(s->dpy, std::string(name).c_str(), False);
  }
  std::string atom_name(::Atom a) const {
    char* n = XGetAtomName(s->dpy, a);
    if (n == nullptr) return {};
    std::string out(n);
    XFree(n);
    return out;
  }

  // The next event within `deadline`: queued ones first.
  bool next_event(XEvent& ev, SelClock::time_point deadline) {
    for (;;) {
      if (s->lost) return false;
      if (XPending(s->dpy) > 0) {
        XNextEvent(s->dpy, &ev);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SelClock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(s->dpy), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  void notify(const HeldRequest& r, ::Atom property) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.display = s->dpy;
    ev.xselection.requestor = r.requestor;
    ev.xselection.selection = clipboard;
    ev.xselection.target = r.target;
    ev.xselection.property = property;
    ev.xselection.time = r.time;
    ErrorTrap trap(*s);
    XSendEvent(s->dpy, r.requestor, False, 0, &ev);
    (void)trap.finish("XSendEvent");
  }

  // Writes `data` to the requestor's property; false when the requestor is gone.
  bool put(::Window w, ::Atom prop, ::Atom type, int format, const void* data, std::size_t n) {
    ErrorTrap trap(*s);
    XChangeProperty(s->dpy, w, prop, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), static_cast<int>(n));
    return !trap.finish("XChangeProperty");
  }

  void send_bytes(const HeldRequest& r, std::vector<Piece> pieces) {
    const ::Atom type = r.target == targets_atom ? XA_ATOM : r.target;
    std::erase_if(pieces, [](const Piece& p) { return p.empty(); });
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    if (total <= max_chunk) {
      // One property, written piece by piece before the requestor is told it is there.
      bool ok = false;
      {
        ErrorTrap trap(*s);
        if (pieces.empty()) {
          XChangeProperty(s->dpy, r.requestor, r.property, type, 8, PropModeReplace, nullptr, 0);
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          XChangeProperty(s->dpy, r.requestor, r.property, type, 8,
                          i == 0 ? PropModeReplace : PropModeAppend, pieces[i].data(),
                          static_cast<int>(pieces[i].size()));
        }
        ok = !trap.finish("XChangeProperty");
      }
      notify(r, ok ? r.property : None);
      return;
    }
    if (incr.size() >= kMaxIncrTransfers) {
      notify(r, None);
      return;
    }
    {
      ErrorTrap trap(*s);
      // Destroy notices end a transfer whose requestor went away: X reuses window ids, and a
      // later program's window must not receive the rest of this one's data.
      XSelectInput(s->dpy, r.requestor, PropertyChangeMask | StructureNotifyMask);
      long size = static_cast<long>(std::min<std::size_t>(total, LONG_MAX));
      XChangeProperty(s->dpy, r.requestor, r.property, incr_atom, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      if (trap.finish("XChangeProperty")) {
        notify(r, None);
        return;
      }
    }
    drop_transfers(r.requestor);
    incr.push_back(
        IncrOut{r.requestor, r.property, r.target, std::move(pieces), 0, 0, SelClock::now()});
    notify(r, r.property);
  }

  void answer_now(const HeldRequest& r) {
    if (r.target == targets_atom) {
      std::vector<long> list{static_cast<long>(targets_atom), static_cast<long>(timestamp_atom)};
      for (auto a : offered) list.push_back(static_cast<long>(a));
      for (auto& [a, b] : fixed) list.push_back(static_cast<long>(a));
      const bool ok = put(r.requestor, r.property, XA_ATOM, 32, list.data(), list.size());
      notify(r, ok ? r.property : None);
    } else if (r.target == timestamp_atom) {
      long t = static_cast<long>(owned_since);
      const bool ok = put(r.requestor, r.property, XA_INTEGER, 32, &t, 1);
      notify(r, ok ? r.property : None);
    } else if (auto f = fixed.find(r.target); f != fixed.end()) {
      send_bytes(r, {f->second});
    } else {
      notify(r, None);
    }
  }

  void on_request(const XSelectionRequestEvent& e, ClipboardEvents& out) {
    HeldRequest r{e.requestor, e.property == None ? e.target : e.property, e.target, e.time};
    // A window asking anew is not reading an earlier transfer any more (and may be a new
    // program's window under a reused id).
    drop_transfers(e.requestor);
    if (!owning || e.selection != clipboard || e.owner != win) {
      notify(r, None);
      return;
    }
    if (r.target == targets_atom || r.target == timestamp_atom || fixed.contains(r.target) ||
        std::ranges::find(offered, r.target) == offered.end()) {
      answer_now(r);
      ++out.answered;
      return;
    }
    const std::uint64_t id = next_id++;
    held.emplace(id, r);
    out.requests.push_back({id, atom_name(r.target)});
  }

  void on_property(const XPropertyEvent& e) {
    if (e.state != PropertyDelete) return;
    const auto it = std::ranges::find_if(
        incr, [&](const IncrOut& t) { return t.requestor == e.window && t.property == e.atom; });
    if (it == incr.end()) return;
    // The requestor took the last chunk: the next one, or the empty one that ends it. Written
    // without waiting for the server's answer: a round trip per chunk would cost a paste of
    // 64 MiB about a third of its time. A requestor that went away meanwhile is noticed by its
    // destroy notice, which the server delivers before any event of a window reusing its id.
    const auto [data, n] = next_chunk(*it, std::min(max_chunk, kIncrChunk));
    XChangeProperty(s->dpy, it->requestor, it->property, it->type, 8, PropModeReplace, data,
                    static_cast<int>(n));
    XFlush(s->dpy);
    // What has been written is not kept for the rest of the transfer.
    for (std::size_t k = 0; k < it->piece; ++k) Piece().swap(it->pieces[k]);
    it->progress = SelClock::now();
    if (n == 0) {
      ErrorTrap trap(*s);
      XSelectInput(s->dpy, it->requestor, NoEventMask);
      (void)trap.finish("XSelectInput");
      incr.erase(it);
    }
  }

  // The next chunk of `t`, at most `want` bytes (none at the end): straight from its piece
  // when it lies within one, else gathered from the pieces it spans.
  std::pair<const std::uint8_t*, std::size_t> next_chunk(IncrOut& t, std::size_t want) {
    auto skip_done = [&] {
      while (t.piece < t.pieces.size() && t.offset == t.pieces[t.piece].size()) {
        ++t.piece;
        t.offset = 0;
      }
    };
    skip_done();
    if (t.piece == t.pieces.size()) return {nullptr, 0};
    const Piece& first = t.pieces[t.piece];
    if (first.size() - t.offset >= want || t.piece + 1 == t.pieces.size()) {
      const std::size_t n = std::min(want, first.size() - t.offset);
      const std::uint8_t* at = first.data() + t.offset;
      t.offset += n;
      return {at, n};
    }
    gathered.clear();
    while (gathered.size() < want && t.piece < t.pieces.size()) {
      const Piece& p = t.pieces[t.piece];
      const std::size_t m = std::min(want - gathered.size(), p.size() - t.offset);
      gathered.insert(gathered.end(), p.begin() + static_cast<std::ptrdiff_t>(t.offset),
                      p.begin() + static_cast<std::ptrdiff_t>(t.offset + m));
      t.offset += m;
      skip_done();
    }
    return {gathered.data(), gathered.size()};
  }

  void drop_transfers(::Window w) {
    std::erase_if(incr, [&](const IncrOut& t) { return t.requestor == w; });
  }

  // A notice of another owner may be older than our taking of CLIPBOARD (a program that
  // owned it went away just before we took it, and its notice was read only after): the
  // server's current owner decides whether we lost it.
  bool still_owner() const { return XGetSelectionOwner(s->dpy, clipboard) == win; }

  void handle(XEvent& ev, ClipboardEvents& out) {
    if (s->has_fixes && ev.type == s->fixes_event + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard) {
        ++sequence;
        ++out.owner_changes;
        if (owning && n.owner != win && !still_owner()) {
          owning = false;
          out.lost_ownership = true;
        }
      }
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard && owning && !still_owner()) {
          owning = false;
          out.lost_ownership = true;
        }
        break;
      case SelectionRequest:
        on_request(ev.xselectionrequest, out);
        break;
      case PropertyNotify:
        on_property(ev.xproperty);
        break;
      case DestroyNotify:
        drop_transfers(ev.xdestroywindow.window);
        break;
      default:
        break;
    }
  }

  void expire_transfers() {
    const auto now = SelClock::now();
    std::erase_if(incr, [&](const IncrOut& t) { return now - t.progress > kIncrStall; });
  }

  // Reads the whole property `prop` of our window and deletes it.
  std::expected<void, SelectionFailure> read_prop(::Atom prop, std::vector<std::uint8_t>& into,
                                                  ::Atom& type, int& format, std::size_t max) {
    long offset = 0;
    for (;;) {
      ::Atom t = None;
      int f = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      ErrorTrap trap(*s);
      const int rc = XGetWindowProperty(s->dpy, win, prop, offset, kReadUnits, False,
                                        AnyPropertyType, &t, &f, &items, &after, &data);
      const bool err = trap.finish("XGetWindowProperty", false).has_value();
      if (rc != Success || err) {
        if (data != nullptr) XFree(data);
        return std::unexpected(s->lost ? SelectionFailure::Lost : SelectionFailure::BadReply);
      }
      type = t;
      format = f;
      const std::size_t unit = f == 32 ? sizeof(long) : static_cast<std::size_t>(f / 8);
      const std::size_t bytes = items * unit;
      const std::size_t wire = items * static_cast<std::size_t>(f / 8);
      if (into.size() + (f == 32 ? items * 4 : bytes) > max) {
        if (data != nullptr) XFree(data);
        XDeleteProperty(s->dpy, win, prop);
        return std::unexpected(SelectionFailure::TooLarge);
      }
      if (f == 32) {
        // Longs in memory, 32-bit values on the wire.
        const long* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < items; ++i) {
          const auto x = static_cast<std::uint32_t>(v[i]);
          for (int b = 0; b < 4; ++b) into.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
        }
      } else if (bytes > 0) {
        into.insert(into.end(), data, data + bytes);
      }
      if (data != nullptr) XFree(data);
      offset += static_cast<long>(wire / 4);
      if (after == 0) break;
    }
    XDeleteProperty(s->dpy, win, prop);
    XFlush(s->dpy);
    return {};
  }

  std::expected<std::pair<std::vector<std::uint8_t>, ::Atom>, SelectionFailure> convert(
      ::Atom target, std::size_t max, std::chrono::milliseconds bound, int want_format) {
    if (s->lost) return std::unexpected(SelectionFailure::Lost);
    if (XGetSelectionOwner(s->dpy, clipboard) == None) {
      return std::unexpected(SelectionFailure::NoOwner);
    }
    const ::Atom prop = props[next_prop++ % props.size()];
    XDeleteProperty(s->dpy, win, prop);
    XConvertSelection(s->dpy, clipboard, target, prop, win, CurrentTime);
    XFlush(s->dpy);
    auto deadline = SelClock::now() + bound;
    XEvent ev;
    bool got = false;
    ::Atom reply_prop = None;
    while (!got) {
      if (!next_event(ev, deadline)) {
        return std::unexpected(s->lost ? SelectionFailure::Lost : SelectionFailure::Silent);
      }
      if (ev.type == SelectionNotify && ev.xselection.requestor == win &&
          ev.xselection.selection == clipboard && ev.xselection.target == target) {
        got = true;
        reply_prop = ev.xselection.property;
      } else if (ev.type == PropertyNotify && ev.xproperty.window == win) {
        // Our own property changes before the reply are of no interest.
      } else {
        pending.push_back(ev);
      }
    }
    if (reply_prop == None) return std::unexpected(SelectionFailure::NotAvailable);
    std::vector<std::uint8_t> bytes;
    ::Atom type = None;
    int format = 0;
    if (auto r = read_prop(reply_prop, bytes, type, format, max); !r) {
      return std::unexpected(r.error());
    }
    if (type == incr_atom) {
      // The owner sends chunks each time we delete the property; an empty one ends it.
      bytes.clear();
      std::vector<std::uint8_t> all;
      ::Atom chunk_type = None;
      for (;;) {
        deadline = SelClock::now() + bound;
        bool new_value = false;
        while (!new_value) {
          if (!next_event(ev, deadline)) {
            return std::unexpected(s->lost ? SelectionFailure::Lost : SelectionFailure::BadReply);
          }
          if (ev.type == PropertyNotify && ev.xproperty.window == win &&
              ev.xproperty.atom == reply_prop && ev.xproperty.state == PropertyNewValue) {
            new_value = true;
          } else if (ev.type != PropertyNotify || ev.xproperty.window != win) {
            pending.push_back(ev);
          }
        }
        std::vector<std::uint8_t> chunk;
        if (auto r = read_prop(reply_prop, chunk, chunk_type, format, max - all.size()); !r) {
          return std::unexpected(r.error());
        }
        if (chunk.empty()) break;
        if (want_format != 0 && format != want_format) {
          return std::unexpected(SelectionFailure::BadReply);
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
      }
      return std::pair{std::move(all), chunk_type};
    }
    if (want_format != 0 && format != want_format && !bytes.empty()) {
      return std::unexpected(SelectionFailure::BadReply);
    }
    return std::pair{std::move(bytes), type};
  }
};

ClipboardConnection::ClipboardConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClipboardConnection::ClipboardConnection(ClipboardConnection&&) noexcept = default;
ClipboardConnection& ClipboardConnection::operator=(ClipboardConnection&&) noexcept = default;
ClipboardConnection::~ClipboardConnection() = default;

std::expected<ClipboardConnection, X11Error> ClipboardConnection::open(
    std::string_view display_name, std::shared_ptr<Wakeup> wake) {
  auto c = Connection::open(display_name);
  if (!c) return std::unexpected(c.error());
  auto impl = std::make_unique<Impl>(std::move(*c));
  impl->s = &state_of(impl->conn);
  impl->wake = std::move(wake);
  auto& s = *impl->s;
  if (!s.has_fixes) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::MissingExtension,
                                    .op = "XFixesSelectSelectionInput",
                                    .detail = "the server has no XFixes"});
  }
  ErrorTrap trap(s);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->win = XCreateWindow(s.dpy, s.root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                            CWEventMask, &attrs);
  impl->clipboard = impl->atom("CLIPBOARD");
  impl->targets_atom = impl->atom("TARGETS");
  impl->timestamp_atom = impl->atom("TIMESTAMP");
  impl->incr_atom = impl->atom("INCR");
  impl->utf8_atom = impl->atom("UTF8_STRING");
  for (std::size_t i = 0; i < impl->props.size(); ++i) {
    impl->props[i] = impl->atom("ZV_SELECTION_" + std::to_string(i));
  }
  XFixesSelectSelectionInput(s.dpy, impl->win, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  if (auto e = trap.finish("XCreateWindow")) return std::unexpected(*e);
  long units = XExtendedMaxRequestSize(s.dpy);
  if (units == 0) units = XMaxRequestSize(s.dpy);
  impl->max_chunk = static_cast<std::size_t>(units) * 4 - 256;
  return ClipboardConnection(std::move(impl));
}

std::uint32_t ClipboardConnection::sequence() const noexcept {
  return impl_->sequence;
}

bool ClipboardConnection::lost() const noexcept {
  return impl_->s->lost;
}

void ClipboardConnection::wait(std::optional<std::chrono::nanoseconds> timeout) {
  auto& s = *impl_->s;
  if (s.lost) return;
  if (!impl_->pending.empty() || XPending(s.dpy) > 0) return;
  std::array<pollfd, 2> p{pollfd{ConnectionNumber(s.dpy), POLLIN, 0},
                          pollfd{impl_->wake ? impl_->wake->fd() : -1, POLLIN, 0}};
  int ms = -1;
  if (timeout) {
    const auto m = (timeout->count() + 999'999) / 1'000'000;
    ms = static_cast<int>(std::clamp<long long>(m, 0, INT_MAX));
  }
  ::poll(p.data(), p.size(), ms);
  if (impl_->wake) impl_->wake->drain();
}

ClipboardEvents ClipboardConnection::pump() {
  ClipboardEvents out;
  auto& i = *impl_;
  while (!i.pending.empty()) {
    XEvent ev = i.pending.front();
    i.pending.pop_front();
    i.handle(ev, out);
  }
  while (!i.s->lost && XPending(i.s->dpy) > 0) {
    XEvent ev;
    XNextEvent(i.s->dpy, &ev);
    i.handle(ev, out);
  }
  i.expire_transfers();
  return out;
}

bool ClipboardConnection::owned() noexcept {
  auto& i = *impl_;
  if (i.s->lost) return false;
  return i.owning && XGetSelectionOwner(i.s->dpy, i.clipboard) == i.win;
}

std::expected<std::vector<std::string>, SelectionFailure> ClipboardConnection::targets(
    std::chrono::milliseconds bound) {
  auto& i = *impl_;
  auto r = i.convert(i.targets_atom, 64 * 1024, bound, 32);
  if (!r) return std::unexpected(r.error());
  if (r->second != XA_ATOM && r->second != i.targets_atom) {
    return std::unexpected(SelectionFailure::BadReply);
  }
  std::vector<std::string> names;
  const auto& b = r->first;
  for (std::size_t k = 0; k + 4 <= b.size(); k += 4) {
    const ::Atom a = static_cast<::Atom>(b[k]) | (static_cast<::Atom>(b[k + 1]) << 8) |
                     (static_cast<::Atom>(b[k + 2]) << 16) | (static_cast<::Atom>(b[k + 3]) << 24);
    if (a == None) continue;
    ErrorTrap trap(*i.s);
    std::string n = i.atom_name(a);
    if (!trap.finish("XGetAtomName", false) && !n.empty()) names.push_back(std::move(n));
  }
  return names;
}

std::expected<std::vector<std::uint8_t>, SelectionFailure> ClipboardConnection::read(
    std::string_view target, std::size_t max_bytes, std::chrono::milliseconds bound) {
  auto& i = *impl_;
  auto r = i.convert(i.atom(target), max_bytes, bound, 8);
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

std::expected<void, X11Error> ClipboardConnection::own(
    std::vector<std::string> targets,
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> fixed) {
  auto& i = *impl_;
  if (auto e = i.s->check_alive("XSetSelectionOwner")) return std::unexpected(*e);
  for (auto& [id, r] : i.held) i.notify(r, None);
  i.held.clear();
  i.offered.clear();
  for (const auto& t : targets) i.offered.push_back(i.atom(t));
  i.fixed.clear();
  for (auto& [name, bytes] : fixed) i.fixed[i.atom(name)] = std::move(bytes);
  ErrorTrap trap(*i.s);
  XSetSelectionOwner(i.s->dpy, i.clipboard, i.win, CurrentTime);
  if (auto e = trap.finish("XSetSelectionOwner")) return std::unexpected(*e);
  if (XGetSelectionOwner(i.s->dpy, i.clipboard) != i.win) {
    return std::unexpected(X11Error{.kind = X11Error::Kind::Protocol,
                                    .op = "XSetSelectionOwner",
                                    .detail = "CLIPBOARD was not taken"});
  }
  i.owning = true;
  return {};
}

void ClipboardConnection::disown() {
  auto& i = *impl_;
  for (auto& [id, r] : i.held) i.notify(r, None);
  i.held.clear();
  if (i.s->lost) return;
  if (i.owning && XGetSelectionOwner(i.s->dpy, i.clipboard) == i.win) {
    XSetSelectionOwner(i.s->dpy, i.clipboard, None, CurrentTime);
    XFlush(i.s->dpy);
  }
  i.owning = false;
  i.offered.clear();
  i.fixed.clear();
}

void ClipboardConnection::answer(std::uint64_t id, std::optional<std::vector<std::uint8_t>> data) {
  if (data) {
    std::vector<Piece> one;
    one.push_back(std::move(*data));
    answer_pieces(id, std::move(one));
    return;
  }
  auto& i = *impl_;
  const auto it = i.held.find(id);
  if (it == i.held.end()) return;
  const HeldRequest r = it->second;
  i.held.erase(it);
  if (!i.s->lost) i.notify(r, None);
}

void ClipboardConnection::answer_pieces(std::uint64_t id,
                                        std::vector<std::vector<std::uint8_t>> pieces) {
  auto& i = *impl_;
  const auto it = i.held.find(id);
  if (it == i.held.end()) return;
  const HeldRequest r = it->second;
  i.held.erase(it);
  if (!i.s->lost) i.send_bytes(r, std::move(pieces));
}

std::optional<std::string> ClipboardConnection::requestor_image_name(std::uint64_t id) {
  auto& i = *impl_;
  const auto it = i.held.find(id);
  if (it == i.held.end() || i.s->lost) return std::nullopt;
  XResClientIdSpec wanted{it->second.requestor, XRES_CLIENT_ID_PID_MASK};
  long num = 0;
  XResClientIdValue* ids = nullptr;
  ErrorTrap trap(*i.s);
  const Status st = XResQueryClientIds(i.s->dpy, 1, &wanted, &num, &ids);
  const bool err = trap.finish("XResQueryClientIds", false).has_value();
  pid_t pid = -1;
  if (st == Success && !err) {
    for (long k = 0; k < num; ++k) {
      if (XResGetClientIdType(&ids[k]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[k]);
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(num, ids);
  if (pid <= 0) return std::nullopt;
  std::array<char, 4096> buf{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::size_t ClipboardConnection::open_transfers() const noexcept {
  return impl_->incr.size();
}

}  // namespace zv::platform::x11
