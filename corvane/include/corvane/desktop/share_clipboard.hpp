#pragma once
// Sharing this computer's connection details through the desktop's clipboard (CLIPBOARD):
// `share_copy` puts a text there and `clipboard_text` reads it back. A text that carries a PIN
// (a line that, trimmed, begins exactly "PIN:" and has an ASCII digit after it) is offered as a
// secret (kept out of clipboard managers' histories) and leaves the clipboard 60 s later, unless
// something else was copied meanwhile or a later share replaced it; it also leaves when the
// application exits. What leaves is the text, whoever serves it then: a clipboard manager that
// took CLIPBOARD over with the same text has it taken away too (the clipboard is taken with an
// empty text and let go).
//
//   auto share = std::make_shared<ShareClipboard>();   // start-up, a shared state
//   share->attach(&port, [&shell](auto task) { shell.post(std::move(task)); });  // set-up
//   share->share("ID 123\nPIN: 123 456");   // {protected: true, clear_after_s: 60}
//   share->clear_pending_on_exit();         // the exit path's first step
//
// share() and read() and every call of the port run on the windows' thread (the thread of
// the command calls); the clean-up waits on its own thread "share-clip-clear" and posts the
// clearing back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/wrapper_rows.hpp"
#include "corvane/i18n/message.hpp"
#include "zv/control/wipe.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace corvane {

// The desktop's clipboard as the share uses it (the shell's implements it on GTK).
class ClipboardPort {
 public:
  enum class Fault { prepare, busy, clear, memory, write };
  virtual ~ClipboardPort() = default;
  // Takes CLIPBOARD with `text` (line ends LF); a `secret` offer also carries the hint that
  // keeps it out of clipboard histories. Gives the number that names this offer.
  virtual std::expected<std::uint64_t, Fault> offer_text(std::string_view text, bool secret) = 0;
  // Clears CLIPBOARD when offer `offer` still owns it (true); otherwise nothing (false).
  virtual bool clear_if_owned(std::uint64_t offer) = 0;
  // The text CLIPBOARD holds, as its owner gives it ("" when it holds none); busy when the
  // owner leaves the request unanswered for 10 × 20 ms.
  virtual std::expected<std::string, Fault> read_text() = 0;
};

inline constexpr std::size_t kShareTextMaxBytes = 4096;
inline constexpr std::chrono::seconds kShareClearDelay{60};

// Whether `text` carries a PIN: one of its lines (split at LF), trimmed of white space, begins
// with "PIN:" and the rest holds an ASCII digit.
bool is_pin_text(std::string_view text);
// What `clipboard_text` answers of the text CLIPBOARD held: up to its first NUL, at most 4097
// UTF-16 units, bytes that are not UTF-8 replaced; "" when that is longer than 4096 bytes.
std::string shared_text_read(std::string_view raw);

class ShareClipboard : public std::enable_shared_from_this<ShareClipboard> {
 public:
  using Poster = std::function<void(std::move_only_function<void()>)>;
  // How the clean-up thread is started (the product's: an edge thread); a test may refuse.
  using ThreadStarter = std::function<std::expected<zv::runtime::EdgeThread, std::string>(
      std::move_only_function<void(std::stop_token)>)>;

  explicit ShareClipboard(std::chrono::milliseconds delay = kShareClearDelay,
                          ThreadStarter start_thread = {});
  ~ShareClipboard();
  ShareClipboard(const ShareClipboard&) = delete;
  ShareClipboard& operator=(const ShareClipboard&) = delete;

  // The clipboard and the way to its thread; without them share() answers share.err.prepare.
  void attach(ClipboardPort* port, Poster post);
  void set_delay(std::chrono::milliseconds delay);

  // share_copy's body: {protected, clear_after_s} or a share.err message.
  std::expected<ShareResult, i18n::UiMessage> share(std::string_view text);
  // clipboard_text's body.
  std::expected<std::string, i18n::UiMessage> read();
  // Clears a PIN text still waiting for its clean-up at once (when it is still ours), ends the
  // clean-up thread and lets go of the clipboard. On the windows' thread.
  void clear_pending_on_exit();

  // The number of the offer waiting for its clean-up (tests).
  std::optional<std::uint64_t> pending_offer() const;

 private:
  // The delay of `offer` has passed: it is cleared (on the windows' thread) when it is still
  // the one waiting.
  void clean_up_due(std::uint64_t offer);
  ClipboardPort* port() const;
  // Clears the clipboard when `offer` still owns it, or when its owner now serves `text`;
  // whether it did. On the windows' thread.
  static bool clear_shared(ClipboardPort& clipboard, std::uint64_t offer, std::string_view text);

  mutable std::mutex mutex_;  // the pending record and the attachment
  bool pending_ = false;
  std::uint64_t pending_offer_ = 0;
  zv::control::WipedString pending_text_;  // the PIN text as offered, while it is waited for
  ClipboardPort* port_ = nullptr;
  Poster post_;
  std::chrono::milliseconds delay_;
  ThreadStarter start_thread_;
  zv::runtime::EdgeThread clean_up_;  // the newest one; an older one has nothing left to do
};

}  // namespace corvane
