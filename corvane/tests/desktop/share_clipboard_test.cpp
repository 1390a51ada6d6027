#include "corvane/desktop/share_clipboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

using i18n::UiMessage;
using namespace std::chrono_literals;

// A clipboard that records what it was asked, and a windows' thread that the test drains.
class RecordingClipboard : public ClipboardPort {
 public:
  struct Offered {
    std::string text;
    bool secret;
  };

  std::expected<std::uint64_t, Fault> offer_text(std::string_view text, bool secret) override {
    if (fault) return std::unexpected(*fault);
    offers.push_back({std::string(text), secret});
    owner = offers.size();
    return owner;
  }
  bool clear_if_owned(std::uint64_t offer) override {
    clears.push_back(offer);
    if (owner != offer) return false;
    owner = 0;
    return true;
  }
  std::expected<std::string, Fault> read_text() override {
    if (fault) return std::unexpected(*fault);
    return held;
  }

  std::optional<Fault> fault;
  std::vector<Offered> offers;
  std::vector<std::uint64_t> clears;
  std::uint64_t owner = 0;  // the offer that owns the clipboard, 0: someone else's
  std::string held;
};

struct WindowsThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> tasks;

  ShareClipboard::Poster poster() {
    return [this](std::move_only_function<void()> task) {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
      cv.notify_all();
    };
  }
  // Runs the next posted task, waiting at most `limit` for it.
  bool run_next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return !tasks.empty(); })) return false;
    auto task = std::move(tasks.front());
    tasks.pop_front();
    lock.unlock();
    task();
    return true;
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return tasks.size();
  }
};

TEST(ShareClipboardTest, PinLines) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ID 123\nPIN: 123 456", true},
      {"PIN:7", true},
      {"  PIN: x1 \n", true},            // a digit anywhere after the colon
      {"ID 1\r\nPIN: 55\r\nend", true},  // CR is white space, trimmed with the line
      {"\u00a0\u2003PIN: 4", true},      // Unicode white space before it
      {"ID 123\nPIN: later, by phone", false},
      {"pin: 123", false},
      {"Pin: 123", false},
      {"ID PIN: 123", false},
      {"PIN 123", false},
      {"PIN:", false},
      {"ID 123\nPIN:\n456", false},  // the digit is on another line
      {"", false},
  };
  for (const auto& [text, pin] : cases) EXPECT_EQ(is_pin_text(text), pin) << text;
}

TEST(ShareClipboardTest, ReadingKeepsAtMost4096Bytes) {
  const std::string cyrillic_2048 = [] {
    std::string s;
    for (int i = 0; i < 2048; ++i) s += "ж";
    return s;
  }();
  const std::string emoji_1024 = [] {
    std::string s;
    for (int i = 0; i < 1024; ++i) s += "😀";  // 4 bytes, 2 units each
    return s;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ID 1\r\nPIN: 2", "ID 1\r\nPIN: 2"},
      {std::string("before\0after", 12), "before"},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), ""},
      {std::string(5000, 'a'), ""},
      {cyrillic_2048, cyrillic_2048},
      {cyrillic_2048 + "ж", ""},
      {emoji_1024, emoji_1024},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(shared_text_read(raw), want) << raw.size();
  }
}

class ShareTest : public testing::Test {
 protected:
  void SetUp() override {
    share = std::make_shared<ShareClipboard>(30ms);
    share->attach(&clipboard, windows.poster());
  }
  void TearDown() override { share->clear_pending_on_exit(); }

  RecordingClipboard clipboard;
  WindowsThread windows;
  std::shared_ptr<ShareClipboard> share;
};

TEST_F(ShareTest, BadTextLeavesTheClipboardAlone) {
  for (const std::string& text : {std::string(), std::string(4097, 'x')}) {
    auto got = share->share(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), UiMessage::key("share.err.bad_text"));
  }
  EXPECT_TRUE(clipboard.offers.empty());
  EXPECT_TRUE(share->share(std::string(4096, 'x')));
  ASSERT_EQ(clipboard.offers.size(), 1u);
}

TEST_F(ShareTest, LineEndsAndSecretOffers) {
  auto plain = share->share("ID 1\r\nServer x\nend\r");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (ShareResult{false, 0}));
  EXPECT_EQ(clipboard.offers[0].text, "ID 1\nServer x\nend\r");
  EXPECT_FALSE(clipboard.offers[0].secret);
  auto pin = share->share("ID 1\r\nPIN: 123 456");
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, (ShareResult{true, 60}));
  EXPECT_EQ(clipboard.offers[1].text, "ID 1\nPIN: 123 456");
  EXPECT_TRUE(clipboard.offers[1].secret);
  EXPECT_EQ(share->pending_offer(), 2u);
}

TEST_F(ShareTest, PinTextLeavesAfterTheDelay) {
  ASSERT_TRUE(share->share("PIN: 1"));
  ASSERT_TRUE(windows.run_next(5s));
  EXPECT_EQ(clipboard.clears, std::vector<std::uint64_t>{1});
  EXPECT_EQ(clipboard.owner, 0u);
  EXPECT_FALSE(share->pending_offer());
}

TEST_F(ShareTest, SomethingCopiedMeanwhileStays) {
  ASSERT_TRUE(share->share("PIN: 1"));
  clipboard.owner = 0;  // another program took the clipboard
  ASSERT_TRUE(windows.run_next(5s));
  // Asked, but only our own offer would have been cleared.
  EXPECT_EQ(clipboard.clears, std::vector<std::uint64_t>{1});
  EXPECT_EQ(clipboard.owner, 0u);
}

// A clipboard manager that took CLIPBOARD over serves the PIN text as its own: it goes all the
// same, taken with an empty text and let go; the manager's CR LF line ends change nothing.
TEST_F(ShareTest, APinTextAnotherOwnerServesLeavesAfterTheDelay) {
  ASSERT_TRUE(share->share("ID 1\nPIN: 1"));
  clipboard.owner = 0;
  clipboard.held = "ID 1\r\nPIN: 1";
  ASSERT_TRUE(windows.run_next(5s));
  ASSERT_EQ(clipboard.offers.size(), 2u);
  EXPECT_EQ(clipboard.offers[1].text, "");
  EXPECT_FALSE(clipboard.offers[1].secret);
  EXPECT_EQ(clipboard.clears, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(clipboard.owner, 0u);

  // On exit the same.
  share->set_delay(1h);
  ASSERT_TRUE(share->share("PIN: 2"));
  clipboard.owner = 0;
  clipboard.held = "PIN: 2";
  share->clear_pending_on_exit();
  ASSERT_EQ(clipboard.offers.size(), 4u);
  EXPECT_EQ(clipboard.offers[3].text, "");
  EXPECT_EQ(clipboard.clears, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(ShareTest, APlainShareCancelsTheCleanUp) {
  ASSERT_TRUE(share->share("PIN: 1"));
  ASSERT_TRUE(share->share("ID only"));
  EXPECT_FALSE(share->pending_offer());
  // The earlier clean-up has ended without posting anything.
  EXPECT_EQ(windows.queued(), 0u);
  EXPECT_FALSE(windows.run_next(100ms));
  EXPECT_TRUE(clipboard.clears.empty());
  EXPECT_EQ(clipboard.owner, 2u);
}

TEST_F(ShareTest, ASecondPinShareIsClearedOneDelayAfterItself) {
  share->set_delay(200ms);
  ASSERT_TRUE(share->share("PIN: 1"));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(share->share("PIN: 2"));
  ASSERT_TRUE(windows.run_next(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 200ms);
  EXPECT_EQ(clipboard.clears, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(windows.run_next(50ms));
}

TEST_F(ShareTest, ExitClearsAtOnce) {
  share->set_delay(1h);
  ASSERT_TRUE(share->share("PIN: 9"));
  const auto before = std::chrono::steady_clock::now();
  share->clear_pending_on_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // the waiting thread ended at once
  EXPECT_EQ(clipboard.clears, std::vector<std::uint64_t>{1});
  EXPECT_EQ(windows.queued(), 0u);
  // Detached: nothing more reaches the clipboard.
  auto got = share->share("PIN: 9");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UiMessage::key("share.err.prepare"));
  // A plain exit without a pending PIN clears nothing.
  RecordingClipboard other;
  auto second = std::make_shared<ShareClipboard>(1h);
  second->attach(&other, windows.poster());
  ASSERT_TRUE(second->share("ID"));
  second->clear_pending_on_exit();
  EXPECT_TRUE(other.clears.empty());
}

TEST_F(ShareTest, ACleanUpThatCannotStartClearsAtOnce) {
  auto refusing =
      std::make_shared<ShareClipboard>(1h,
                                       [](std::move_only_function<void(std::stop_token)>)
                                           -> std::expected<zv::runtime::EdgeThread, std::string> {
                                         return std::unexpected("Resource temporarily unavailable");
                                       });
  refusing->attach(&clipboard, windows.poster());
  auto got = refusing->share("PIN: 5");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UiMessage::key("share.err.schedule"));
  EXPECT_EQ(clipboard.clears, std::vector<std::uint64_t>{1});
  EXPECT_EQ(clipboard.owner, 0u);
  EXPECT_FALSE(refusing->pending_offer());
  refusing->clear_pending_on_exit();
}

TEST_F(ShareTest, ClipboardFaults) {
  const std::pair<ClipboardPort::Fault, std::string_view> cases[] = {
      {ClipboardPort::Fault::prepare, "share.err.prepare"},
      {ClipboardPort::Fault::busy, "share.err.busy"},
      {ClipboardPort::Fault::clear, "share.err.clear"},
      {ClipboardPort::Fault::memory, "share.err.memory"},
      {ClipboardPort::Fault::write, "share.err.write"},
  };
  for (const auto& [fault, key] : cases) {
    clipboard.fault = fault;
    auto shared = share->share("PIN: 1");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), UiMessage::key(std::string(key)));
    auto read = share->read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), UiMessage::key(std::string(key)));
  }
  EXPECT_FALSE(share->pending_offer());
  clipboard.fault.reset();
  clipboard.held = std::string(5000, 'z');
  EXPECT_EQ(share->read().value(), "");
}

}  // namespace
}  // namespace corvane
