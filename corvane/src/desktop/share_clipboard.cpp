/*
 * Puts shared text on the clipboard and, when it carries a PIN, takes it away again after a delay
 * or on exit. share offers the text and starts a thread that sleeps until the deadline;
 * clean_up_due then hands the clearing to the poster, so the timer thread does not touch the
 * clipboard port itself. The mutex guards the port, the poster, the delay and the record of the
 * pending offer, and it is released before calls into the port. share and read fail while no port
 * is attached.
 */
#include "corvane/desktop/share_clipboard.hpp"

#include <utility>

#include "corvane/i18n/utf16_units.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace corvane {

namespace {

using i18n::UiMessage;

constexpr std::size_t kReadMaxUnits = 4097;

UiMessage share_fault_message(ClipboardPort::Fault fault) {
  switch (fault) {
    case ClipboardPort::Fault::prepare:
      return UiMessage::key("share.err.prepare");
    case ClipboardPort::Fault::busy:
      return UiMessage::key("share.err.busy");
    case ClipboardPort::Fault::clear:
      return UiMessage::key("share.err.clear");
    case ClipboardPort::Fault::memory:
      return UiMessage::key("share.err.memory");
    case ClipboardPort::Fault::write:
      break;
  }
  // The write fault leaves the switch to end here, so a value outside the enum gets a message too.
  return UiMessage::key("share.err.write");
}

bool has_ascii_digit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// X's line ends: every CR LF pair becomes LF. In memory that is zeroed when it goes: the text
// may carry a PIN.
zv::control::WipedString with_lf_line_ends(std::string_view text) {
  zv::control::WipedString out;
  // The result is never longer than the input, so one reservation is enough and the text is not
  // moved between growing buffers.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::expected<zv::runtime::EdgeThread, std::string> start_edge_thread(
    std::move_only_function<void(std::stop_token)> body) {
  auto thread = zv::runtime::EdgeThread::start({.name = "share-clip-clear"}, std::move(body));
  if (!thread) return std::unexpected(thread.error().message());
  return std::move(*thread);
}

}  // namespace

// True when some line, once trimmed, starts with "PIN:" in capitals and has an ASCII digit
// anywhere after it. "PIN: 12" counts; "PIN:" alone and "pin: 12" do not.
bool is_pin_text(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = zv::text::trim_unicode_space(text.substr(start, end - start));
    if (line.starts_with("PIN:") && has_ascii_digit(line.substr(4))) return true;
    start = end + 1;
  }
  return false;
}

// Keeps what stands before the first NUL, cuts it to the unit limit and only then checks the byte
// limit. Text still over that limit comes back empty, not shortened.
std::string shared_text_read(std::string_view raw) {
  const std::string_view to_nul = raw.substr(0, raw.find('\0'));
  std::string text = cut_to_utf16_units(to_nul, kReadMaxUnits);
  if (text.size() > kShareTextMaxBytes) return {};
  return text;
}

ShareClipboard::ShareClipboard(std::chrono::milliseconds delay, ThreadStarter start_thread)
    : delay_(delay), start_thread_(start_thread ? std::move(start_thread) : start_edge_thread) {}

ShareClipboard::~ShareClipboard() {
  // Moved to a local, the thread object is destroyed while the other members still exist.
  zv::runtime::EdgeThread last = std::move(clean_up_);
}

void ShareClipboard::attach(ClipboardPort* port, Poster post) {
  std::lock_guard lock(mutex_);
  port_ = port;
  post_ = std::move(post);
}

void ShareClipboard::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// The lock covers only the reading of the pointer, so the port must stay alive until the callers
// have finished with it.
ClipboardPort* ShareClipboard::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::optional<std::uint64_t> ShareClipboard::pending_offer() const {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  return pending_offer_;
}

// The order matters: a refused offer returns before anything is changed, so an earlier PIN keeps
// its record and its timer. The new record is written before the thread starts, so even a zero
// delay finds its offer there.
std::expected<ShareResult, UiMessage> ShareClipboard::share(std::string_view text) {
  if (text.empty() || text.size() > kShareTextMaxBytes)
    return std::unexpected(UiMessage::key("share.err.bad_text"));
  const bool pin = is_pin_text(text);
  ClipboardPort* clipboard = port();
  if (!clipboard) return std::unexpected(UiMessage::key("share.err.prepare"));
  zv::control::WipedString offered = with_lf_line_ends(text);
  auto offer = clipboard->offer_text(zv::control::view_of(offered), pin);
  if (!offer) return std::unexpected(share_fault_message(offer.error()));

  // The clean-up of an earlier share has nothing left to do: this offer replaced it.
  zv::runtime::EdgeThread earlier = std::move(clean_up_);
  earlier = zv::runtime::EdgeThread();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    // Text without a PIN resets the record too, so that neither a timer nor the exit acts on an
    // offer that has been replaced.
    pending_ = pin;
    pending_offer_ = pin ? *offer : 0;
    pending_text_ = pin ? std::move(offered) : zv::control::WipedString();
    delay = delay_;
  }
  if (!pin) return ShareResult{false, 0};

  // A weak reference, so that a waiting timer does not keep the object alive; if the object has
  // gone, the timer does nothing.
  auto self = weak_from_this();
  const auto deadline = std::chrono::steady_clock::now() + delay;
  auto thread = start_thread_([self, id = *offer, deadline](std::stop_token stop) {
    if (!zv::runtime::pause_until(stop, deadline)) return;
    if (auto share = self.lock()) share->clean_up_due(id);
  });
  if (!thread) {
    // Nothing would ever take the PIN away: it goes now, while it is still ours.
    ZV_WARN("corvane_lib", "очистка буфера обмена не запланирована, PIN убран сразу",
            zv::app::log::text("error", thread.error()));
    {
      std::lock_guard lock(mutex_);
      pending_ = false;
      pending_text_ = zv::control::WipedString();
    }
    clipboard->clear_if_owned(*offer);
    return std::unexpected(UiMessage::key("share.err.schedule"));
  }
  clean_up_ = std::move(*thread);
  return ShareResult{true, static_cast<std::uint32_t>(kShareClearDelay.count())};
}

// Returns whether the shared text was removed. When the offer is no longer ours, the held text is
// compared after the same line end change that share made; if equal, it is replaced by an empty
// offer, which is then cleared. Different content belongs to a later copy and is left alone.
bool ShareClipboard::clear_shared(ClipboardPort& clipboard, std::uint64_t offer,
                                  std::string_view text) {
  if (clipboard.clear_if_owned(offer)) return true;
  // Another owner: a clipboard manager that took the text over serves it as its own.
  auto held = clipboard.read_text();
  if (!held || zv::control::view_of(with_lf_line_ends(*held)) != text) return false;
  auto empty = clipboard.offer_text("", false);
  return empty && clipboard.clear_if_owned(*empty);
}

// Called from the timer thread. The id guards against a late timer: if offer 7 was replaced by
// offer 8, the call for 7 returns and 8 stays pending. Resetting pending_ under the lock lets only
// one caller claim the offer.
void ShareClipboard::clean_up_due(std::uint64_t offer) {
  Poster post;
  zv::control::WipedString text;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_offer_ != offer) return;
    pending_ = false;
    text = std::exchange(pending_text_, zv::control::WipedString());
    post = post_;
  }
  if (!post) return;
  post([self = weak_from_this(), offer, text = std::move(text)] {
    auto share = self.lock();
    // The port is looked up when the task runs, not when it is posted, as clear_pending_on_exit
    // may have detached it in between.
    ClipboardPort* clipboard = share ? share->port() : nullptr;
    if (!clipboard) return;
    const bool cleared = clear_shared(*clipboard, offer, zv::control::view_of(text));
    ZV_INFO("corvane_lib", "отложенная очистка буфера обмена",
            zv::app::log::field("очищено", cleared));
  });
}

std::expected<std::string, UiMessage> ShareClipboard::read() {
  ClipboardPort* clipboard = port();
  if (!clipboard) return std::unexpected(UiMessage::key("share.err.prepare"));
  auto raw = clipboard->read_text();
  if (!raw) return std::unexpected(share_fault_message(raw.error()));
  return shared_text_read(*raw);
}

// Claims the pending offer first, so a timer that fires now finds nothing to do, then lets go of
// the thread and clears on the calling thread without the poster. The port is detached last, after
// which share and read fail until attach is called again.
void ShareClipboard::clear_pending_on_exit() {
  std::optional<std::uint64_t> offer;
  ClipboardPort* clipboard;
  zv::control::WipedString text;
  {
    std::lock_guard lock(mutex_);
    if (pending_) offer = pending_offer_;
    pending_ = false;
    text = std::exchange(pending_text_, zv::control::WipedString());
    clipboard = port_;
  }
  zv::runtime::EdgeThread last = std::move(clean_up_);
  last = zv::runtime::EdgeThread();
  if (offer && clipboard) {
    const bool cleared = clear_shared(*clipboard, *offer, zv::control::view_of(text));
    ZV_INFO("corvane_lib", "очистка буфера обмена при выходе",
            zv::app::log::field("очищено", cleared));
  }
  std::lock_guard lock(mutex_);
  port_ = nullptr;
  post_ = nullptr;
}

}  // namespace corvane
