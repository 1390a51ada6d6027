// The clipboard thread against a real X server, with xclip and xsel as the other programs.
#include <png.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clip_png.hpp"
#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_formats.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/clipboard/clip_window.hpp"
#include "zv/platform/x11_clipboard.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::testing::ChildProcess;
using zv::testing::have_program;

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// `n` bytes that begin as a PNG does (the engine checks no more of an image), the rest varied.
Bytes png_like(std::size_t n) {
  Bytes b(n);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, b.begin());
  for (std::size_t i = 8; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return b;
}

// A w×h RGBA image with a gradient and varying alpha, and its PNG.
struct TestImage {
  std::uint32_t w = 37, h = 23;
  Bytes rgba, png;
  TestImage() {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 11),
                     static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255)});
      }
    }
    png = testing::encode_rgba_png(w, h, rgba);
  }
};

class ClipX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("xclip") || !have_program("xsel")) {
      GTEST_SKIP() << "xclip and xsel are not installed (Debian packages xclip, xsel)";
    }
    if (!zv::testing::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed (Debian xvfb)";
    x_ = zv::testing::Xvfb::start(zv::testing::Xvfb::Options{.width = 64, .height = 64});
    ASSERT_TRUE(x_.has_value());
    dir_ = fs::temp_directory_path() / ("zv-clipx11-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ClipSessionSettings st;
    auto w = ClipboardWindow::start(x_->display(), build_clipboard_state(st, new_owner_token()),
                                    nullptr);
    ASSERT_TRUE(w.has_value()) << w.error();
    win_ = std::move(*w);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& o : seen_) std::fprintf(stderr, "seen: %s\n", describe(o).c_str());
    }
    win_.reset();
    peers_.clear();
    fs::remove_all(dir_);
  }

  ChildProcess spawn(std::vector<std::string> argv) {
    ChildProcess::Options o;
    o.env = {"DISPLAY=" + x_->display()};
    auto c = ChildProcess::spawn(argv, o);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : ChildProcess{};
  }
  // xclip keeps owning CLIPBOARD with `bytes` under `target` until the test ends.
  void xclip_copy(std::string_view target, std::span<const std::uint8_t> bytes,
                  const std::string& program = "xclip") {
    const auto f = dir_ / ("in" + std::to_string(peers_.size()));
    write_file(f, bytes);
    peers_.push_back(spawn({program, "-selection", "clipboard", "-quiet", "-t", std::string(target),
                            "-i", f.string()}));
  }

  // The next output that `pick` accepts, within `limit`; the others are kept in `seen_`.
  template <typename T>
  std::optional<T> next(std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = win_->outbound().recv(deadline);
      if (!r) return std::nullopt;
      if (auto* v = std::get_if<T>(&*r)) return *v;
      seen_.push_back(std::move(*r));
    }
  }

  // The next offer with content: a copy's owner going away withdraws the offer (an empty one).
  std::optional<out::SendOffer> next_offer(std::chrono::milliseconds limit = 5000ms) {
    auto offer = next<out::SendOffer>(limit);
    while (offer && offer->offer.entries.empty()) offer = next<out::SendOffer>(limit);
    return offer;
  }

  // The peer's bytes for `format` once the engine asks for them.
  void answer_request(std::uint32_t tid, std::uint32_t format, const Bytes& bytes) {
    auto req = next<out::SendRequest>(20000ms);
    ASSERT_TRUE(req.has_value()) << "the engine never asked for " << kind_name(format);
    EXPECT_EQ(req->request.format, static_cast<std::int32_t>(format));
    for (auto& c : split_data_messages(tid, format, bytes)) {
      win_->submit_inbound(in::PeerData{tid, std::move(c)});
    }
  }

  // Runs `xclip -o -t target` (or another command), acting as the peer while it waits.
  std::optional<Bytes> paste(std::vector<std::string> argv,
                             std::optional<std::pair<std::uint32_t, Bytes>> serve = {}) {
    const auto out = dir_ / "out";
    std::string cmd;
    for (auto& a : argv) cmd += "'" + a + "' ";
    cmd += "> '" + out.string() + "'";
    auto c = spawn({"sh", "-c", cmd});
    if (serve) answer_request(peer_tid_, serve->first, serve->second);
    const auto rc = c.wait(10000ms);
    if (rc != 0) return std::nullopt;
    return file_bytes(out);
  }

  void peer_offer(std::vector<std::pair<std::uint32_t, std::uint64_t>> kinds) {
    proto::ClipboardFormatList l;
    l.transaction_id = ++peer_tid_;
    for (auto [k, n] : kinds) l.entries.push_back({static_cast<std::int32_t>(k), {}, n, false});
    win_->submit_inbound(in::PeerOffer{l});
    auto n = next<out::ClipboardNotice>();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->kind, out::ClipboardNotice::Kind::Announced);
  }

  std::optional<zv::testing::Xvfb> x_;
  fs::path dir_;
  std::unique_ptr<ClipboardWindow> win_;
  std::vector<ChildProcess> peers_;
  std::vector<ClipOutput> seen_;
  std::uint32_t peer_tid_ = 100;
};

TEST_F(ClipX11, CopiesByXclipAreOfferedAndReadByteExact) {
  const TestImage img;
  const Bytes rtf = bytes_of("{\\rtf1 hello}");
  const Bytes html = bytes_of("<b>bold</b>");
  struct Case {
    std::string_view target;
    std::uint32_t kind;
    Bytes bytes;
  };
  const Case cases[] = {{"UTF8_STRING", kind::kText, bytes_of("héllo from xclip")},
                        {"text/html", kind::kHtml, html},
                        {"text/rtf", kind::kRtf, rtf},
                        {"image/png", kind::kPng, img.png}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    xclip_copy(c.target, c.bytes);
    auto offer = next_offer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_FALSE(offer->offer.entries.empty());
    const auto& e = offer->offer.entries.front();
    EXPECT_EQ(e.format, static_cast<std::int32_t>(c.kind));
    proto::ClipboardDataRequest rq;
    rq.transaction_id = offer->offer.transaction_id;
    rq.format = static_cast<std::int32_t>(c.kind);
    win_->submit_inbound(in::PeerRequest{rq});
    Bytes got;
    if (c.kind == kind::kText) {
      EXPECT_EQ(e.size_hint, c.bytes.size());
      for (;;) {
        auto d = next<out::SendDataChunk>();
        ASSERT_TRUE(d.has_value());
        got.insert(got.end(), d->chunk.data.begin(), d->chunk.data.end());
        if (d->chunk.last) break;
      }
      EXPECT_EQ(got, c.bytes);
    } else {
      auto d = next<out::SendData>();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(e.size_hint, d->bytes.size());
      if (c.kind == kind::kHtml) {
        // The wire form carries the HTML Format header in front of the document.
        const std::string s(d->bytes.begin(), d->bytes.end());
        EXPECT_TRUE(s.starts_with("Version:0.9\r\nStartHTML:")) << s;
        EXPECT_TRUE(s.ends_with("<b>bold</b>")) << s;
      } else {
        EXPECT_EQ(d->bytes, c.bytes);
      }
    }
    peers_.clear();
  }
}

TEST_F(ClipX11, PeerOfferIsRenderedOnlyWhenAProgramPastes) {
  const TestImage img;
  const Bytes text = bytes_of("peer text ✓");
  const Bytes html_wire = add_html_format_header(bytes_of("<i>peer</i>"));
  peer_offer(
      {{kind::kText, text.size()}, {kind::kHtml, html_wire.size()}, {kind::kPng, img.png.size()}});
  auto targets = paste({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
  ASSERT_TRUE(targets.has_value());
  const std::string t(targets->begin(), targets->end());
  for (auto name : {"UTF8_STRING", "text/html", "image/png", "image/bmp", "ZV_CLIPBOARD_OWNER"}) {
    EXPECT_NE(t.find(name), std::string::npos) << name << " missing from " << t;
  }
  // Nothing was fetched from the peer for listing the targets.
  EXPECT_FALSE(next<out::SendRequest>(200ms).has_value());

  auto got = paste({"xsel", "-b", "-o"}, std::pair{kind::kText, text});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, text);
  got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "text/html"},
              std::pair{kind::kHtml, html_wire});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes_of("<i>peer</i>"));
  got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"},
              std::pair{kind::kPng, img.png});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, img.png);

  // A bitmap asked of a PNG-only offer: decoded, the pixels as the PNG's.
  got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/bmp"},
              std::pair{kind::kPng, img.png});
  ASSERT_TRUE(got.has_value());
  if (have_program("ffmpeg")) {
    write_file(dir_ / "out.bmp", *got);
    const auto raw = dir_ / "out.raw";
    auto c = spawn({"ffmpeg", "-v", "error", "-y", "-i", (dir_ / "out.bmp").string(), "-f",
                    "rawvideo", "-pix_fmt", "rgba", raw.string()});
    ASSERT_EQ(c.wait(20000ms), 0);
    EXPECT_EQ(file_bytes(raw), img.rgba);
  }

  // Our own announcement coming back is not offered again: the next offer is the next copy.
  xclip_copy("UTF8_STRING", bytes_of("after"));
  auto offer = next_offer();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->offer.entries.front().size_hint, 5u);
  for (const auto& o : seen_) EXPECT_FALSE(std::holds_alternative<out::SendOffer>(o));
}

TEST_F(ClipX11, AClipboardMonitorGetsNoDelayedImage) {
  const TestImage img;
  const auto monitor = dir_ / "crossdeviceservice.exe";
  fs::copy_file("/usr/bin/xclip", monitor);
  peer_offer({{kind::kPng, img.png.size()}});
  EXPECT_FALSE(
      paste({monitor.string(), "-selection", "clipboard", "-o", "-t", "image/png"}).has_value());
  EXPECT_FALSE(next<out::SendRequest>(200ms).has_value());
}

// An owner of our own making: CLIPBOARD with fixed targets, answered from a thread, or never.
class TestOwner {
 public:
  TestOwner(const std::string& display, bool answers) {
    wake_ = *platform::x11::Wakeup::create();
    clip_.emplace(*platform::x11::ClipboardConnection::open(display, wake_));
    if (answers) {
      thread_ = std::jthread([this](std::stop_token st) {
        std::stop_callback cb(st, [this] { wake_->post(); });
        while (!st.stop_requested()) {
          clip_->wait(std::nullopt);
          const auto ev = clip_->pump();
          std::lock_guard lk(m_);
          answered_ += ev.answered;
          cv_.notify_all();
        }
      });
    }
  }
  ~TestOwner() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void own(std::vector<std::pair<std::string, Bytes>> fixed) {
    ASSERT_TRUE(clip_->own({}, std::move(fixed)).has_value());
  }
  // Waits until `n` requests were answered in all.
  bool wait_answered(std::uint32_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return answered_ >= n; });
  }

 private:
  std::shared_ptr<platform::x11::Wakeup> wake_;
  std::optional<platform::x11::ClipboardConnection> clip_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint32_t answered_ = 0;
  std::jthread thread_;
};

TEST_F(ClipX11, ExcludedCopiesAreNotOffered) {
  struct Case {
    std::string target;
    Bytes value;
    std::uint32_t reads;  // TARGETS, and the value when it is read
  };
  for (const auto& c : {Case{"x-kde-passwordManagerHint", bytes_of("secret"), 2},
                        Case{"ExcludeClipboardContentFromMonitorProcessing", {}, 1},
                        Case{"CanIncludeInClipboardHistory", Bytes{0, 0, 0, 0}, 2}}) {
    SCOPED_TRACE(c.target);
    {
      TestOwner owner(x_->display(), true);
      owner.own({{"UTF8_STRING", bytes_of("hunter2")}, {c.target, c.value}});
      ASSERT_TRUE(owner.wait_answered(c.reads));
      // The next offer is the next ordinary copy, not the excluded one.
      xclip_copy("UTF8_STRING", bytes_of("plain"));
    }
    auto offer = next_offer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_EQ(offer->offer.entries.size(), 1u);
    EXPECT_EQ(offer->offer.entries.front().size_hint, 5u);
    peers_.clear();
  }
}

TEST_F(ClipX11, ASilentOwnerMakesTheClipboardUnavailableUntilARealOneAnswers) {
  TestOwner silent(x_->display(), false);
  for (int i = 0; i < 3; ++i) {
    silent.own({{"UTF8_STRING", bytes_of("never")}});
    if (i < 2) {
      // Each change is read once after the debounce, and the read waits for the owner.
      EXPECT_FALSE(next<out::ClipboardNotice>(1500ms).has_value());
    }
  }
  auto n = next<out::ClipboardNotice>();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, out::ClipboardNotice::Kind::Unavailable);
  xclip_copy("UTF8_STRING", bytes_of("works"));
  n = next<out::ClipboardNotice>();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, out::ClipboardNotice::Kind::Available);
  EXPECT_TRUE(next<out::SendOffer>().has_value());
}

// The notices of an earlier owner's coming and going may still be unread when we take
// CLIPBOARD: read after it, they do not count as losing it, and a paste is still served.
TEST_F(ClipX11, NoticesOfAnEarlierOwnerReadLateKeepOurOwnership) {
  auto wake = platform::x11::Wakeup::create();
  ASSERT_TRUE(wake.has_value());
  auto clip = platform::x11::ClipboardConnection::open(x_->display(), *wake);
  ASSERT_TRUE(clip.has_value());
  (void)clip->pump();
  {
    TestOwner other(x_->display(), true);
    other.own({{"UTF8_STRING", bytes_of("earlier")}});
  }
  // Once the server has no owner, the notices of the other's taking and leaving are queued
  // for us (events come before the replies that follow them); none of them is read here.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto no_owner = [&] {
    const auto t = clip->targets(100ms);
    return !t && t.error() == platform::x11::SelectionFailure::NoOwner;
  };
  while (!no_owner()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the earlier owner never went";
  }
  ASSERT_TRUE(clip->own({}, {{"UTF8_STRING", bytes_of("ours")}}).has_value());
  const auto ev = clip->pump();
  EXPECT_GE(ev.owner_changes, 1u);
  EXPECT_FALSE(ev.lost_ownership);
  EXPECT_TRUE(clip->owned());
  // A paste is answered from our fixed value while this thread serves the connection.
  std::jthread serve([&](std::stop_token st) {
    std::stop_callback cb(st, [&] { (*wake)->post(); });
    while (!st.stop_requested()) {
      clip->wait(std::nullopt);
      (void)clip->pump();
    }
  });
  auto got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
  serve.request_stop();
  serve.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes_of("ours"));
}

// Above the server's request size data goes by INCR, both ways; a requestor that goes away
// mid-transfer leaves the thread serving the next paste.
TEST_F(ClipX11, LargeDataTravelsByIncrBothWays) {
  const Bytes big = png_like(17u << 20);  // above the server's request size (16 MiB on Xvfb)

  xclip_copy("image/png", big);
  auto offer = next_offer(20000ms);
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->offer.entries.size(), 1u);
  EXPECT_EQ(offer->offer.entries.front().size_hint, big.size());
  proto::ClipboardDataRequest rq;
  rq.transaction_id = offer->offer.transaction_id;
  rq.format = static_cast<std::int32_t>(kind::kPng);
  win_->submit_inbound(in::PeerRequest{rq});
  auto d = next<out::SendData>(20000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->bytes == big);
  peers_.clear();

  peer_offer({{kind::kPng, big.size()}});
  {
    // A paste killed as soon as its data has been handed over; the next program may get the
    // same window id from the server.
    auto c = spawn({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    answer_request(peer_tid_, kind::kPng, big);
    c.stop(SIGKILL);
  }
  // The next program may get the killed one's window id and with it an answer meant for the
  // killed one; it still ends, and the one after it reads the image whole.
  (void)paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"},
              std::pair{kind::kPng, big});
  auto got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"},
                   std::pair{kind::kPng, big});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

// The peer's image reaches the pasting program in the pieces it came in: within one property
// below the server's request size, by INCR chunks that span pieces above it, the last piece
// shorter than the others.
TEST_F(ClipX11, AnImageInPiecesIsPastedByteExact) {
  for (const std::size_t n :
       {std::size_t{65537}, std::size_t{(3u << 20) + 5}, std::size_t{(17u << 20) + 12345}}) {
    SCOPED_TRACE(n);
    const Bytes image = png_like(n);
    peer_offer({{kind::kPng, image.size()}});
    auto got = paste({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"},
                     std::pair{kind::kPng, image});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == image) << got->size() << " bytes pasted";
  }
}

// The desktop is locked while the peer's image arrives: the transfer stops, the pasting
// program gets nothing, and the clipboard stays shut to the peer's data.
TEST_F(ClipX11, ALockThatBeginsWhileTheImageArrivesStopsItsTransfer) {
  auto locked = std::make_shared<std::atomic<bool>>(false);
  win_.reset();
  auto w = ClipboardWindow::start(x_->display(), build_clipboard_state({}, new_owner_token()),
                                  [locked] { return locked->load(); });
  ASSERT_TRUE(w.has_value()) << w.error();
  win_ = std::move(*w);
  const Bytes image = png_like(4u << 20);
  peer_offer({{kind::kPng, image.size()}});
  const auto out = dir_ / "locked-out";
  auto c =
      spawn({"sh", "-c", "xclip -selection clipboard -o -t image/png > '" + out.string() + "'"});
  auto req = next<out::SendRequest>(20000ms);
  ASSERT_TRUE(req.has_value());
  auto pieces = split_data_messages(peer_tid_, kind::kPng, image);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == pieces.size() / 2) locked->store(true);
    win_->submit_inbound(in::PeerData{peer_tid_, std::move(pieces[i])});
  }
  auto stop = next<out::StopTransfer>(20000ms);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, (out::StopTransfer{peer_tid_, kind::kPng, kClipRefused}));
  EXPECT_NE(c.wait(10000ms), std::optional<int>(0));
  EXPECT_EQ(fs::file_size(out), 0u);
}

}  // namespace
}  // namespace zv::clipboard
