#pragma once
// The CLIPBOARD selection of an X display, for the clipboard thread: watching who owns it
// (XFixes owner notices, counted as the clipboard's sequence number), reading its targets
// and their data (INCR transfers included), owning it with a list of targets and answering
// other programs' requests later (delayed rendering: a request is held until `answer`).
//
//   auto wake = x11::Wakeup::create();
//   auto clip = x11::ClipboardConnection::open(":1", *wake);
//   for (;;) {
//     clip->wait(timeout);                     // X events, a wake from another thread
//     auto ev = clip->pump();
//     for (auto& r : ev.requests) clip->answer(r.id, bytes_for(r.target));
//   }
//
// A connection belongs to one thread; only `Wakeup::post` may be called from others.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv/platform/x11_display.hpp"

namespace zv::platform::x11 {

// Wakes a clipboard connection's wait from another thread (an eventfd).
class Wakeup {
 public:
  static std::expected<std::shared_ptr<Wakeup>, X11Error> create();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();
  // Safe from any thread.
  bool post() noexcept;
  int fd() const noexcept { return fd_; }
  // Consumes the posts made so far; true when there were any.
  bool drain() noexcept;

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Why reading the selection gave no bytes.
enum class SelectionFailure : std::uint8_t {
  NoOwner,       // nobody owns CLIPBOARD
  Silent,        // the owner did not answer in time (the clipboard cannot be opened)
  NotAvailable,  // the owner refused the target
  TooLarge,      // more bytes than the caller takes
  BadReply,      // a reply of the wrong type or format, or a transfer that stopped half-way
  Lost,          // the connection broke
};
std::string_view failure_name(SelectionFailure f) noexcept;

struct HeldSelectionRequest {
  std::uint64_t id = 0;
  std::string target;
};

// What the events read by one `pump` reported.
struct ClipboardEvents {
  std::uint32_t owner_changes = 0;             // owner notices of CLIPBOARD
  bool lost_ownership = false;                 // another program took CLIPBOARD from us
  std::vector<HeldSelectionRequest> requests;  // data targets waiting for `answer`
  std::uint32_t answered = 0;                  // requests answered at once
};

class ClipboardConnection {
 public:
  struct Impl;

  static std::expected<ClipboardConnection, X11Error> open(std::string_view display_name,
                                                           std::shared_ptr<Wakeup> wake);
  ClipboardConnection(ClipboardConnection&&) noexcept;
  ClipboardConnection& operator=(ClipboardConnection&&) noexcept;
  ~ClipboardConnection();

  // Owner notices of CLIPBOARD seen so far.
  std::uint32_t sequence() const noexcept;
  bool lost() const noexcept;
  // Waits until X events or a wake arrive, or `timeout` passes (none: no limit).
  void wait(std::optional<std::chrono::nanoseconds> timeout);
  // Handles every event that has arrived: owner notices are counted, requests for the
  // TARGETS, TIMESTAMP and fixed targets are answered at once, other requests for the
  // targets we own are returned; INCR transfers in progress move on.
  ClipboardEvents pump();

  // CLIPBOARD is owned by this connection's window.
  bool owned() noexcept;
  // The owner's targets, answered within `bound`.
  std::expected<std::vector<std::string>, SelectionFailure> targets(
      std::chrono::milliseconds bound);
  // The bytes of one target, at most `max_bytes`; `bound` limits each wait for the owner.
  std::expected<std::vector<std::uint8_t>, SelectionFailure> read(std::string_view target,
                                                                  std::size_t max_bytes,
                                                                  std::chrono::milliseconds bound);

  // Takes CLIPBOARD offering `targets`; `fixed` are targets whose bytes are known now (they
  // are answered without a request being returned).
  std::expected<void, X11Error> own(
      std::vector<std::string> targets,
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> fixed);
  // Gives CLIPBOARD up when this window owns it; held requests are refused.
  void disown();
  // Answers a held request: the bytes (by INCR when above the server's request size), or
  // none (the requestor gets property None). Unknown ids are ignored.
  void answer(std::uint64_t id, std::optional<std::vector<std::uint8_t>> data);
  // Answers a held request with bytes in `pieces`, one after another: they are written out as
  // they are, never joined into one buffer (an INCR chunk that spans pieces is gathered).
  void answer_pieces(std::uint64_t id, std::vector<std::vector<std::uint8_t>> pieces);
  // The last path component of the executable of the program that made request `id` (the
  // X-Resource extension gives its process id); none when it cannot be told.
  std::optional<std::string> requestor_image_name(std::uint64_t id);
  // Outgoing INCR transfers still running.
  std::size_t open_transfers() const noexcept;

 private:
  explicit ClipboardConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::x11
