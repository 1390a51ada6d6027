// Two engines, the host's and one acting as the viewer's side, joined by in-memory channels
// through the sync handles: every data chunk and file group crosses as a real clipboard frame,
// copied files are walked in a temporary folder, and each side's clipboard is a scripted one
// whose pastes go through the engine's render.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_frame.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/shared.hpp"

namespace zv::clipboard::test {
namespace {

namespace fs = std::filesystem;

// The clipboard side of one engine: announcements own the clipboard, renders are recorded.
struct Window : ClipWindowSide {
  FakeClipboard& cb;
  std::vector<std::uint32_t> announced;
  std::optional<ClipOutput> last_render;
  std::optional<out::FilesOnClipboard> files;
  std::optional<std::string> replaced_with;

  explicit Window(FakeClipboard& c) : cb(c) {}
  void apply(ClipOutput& o) override {
    if (const auto* a = std::get_if<out::AnnounceOffer>(&o)) {
      cb.content = {};
      cb.data.clear();
      cb.owned = true;
      cb.content.marker = owner_marker(a->owner_token, a->generation);
      ++cb.seq;
      announced = a->kinds;
    } else if (std::holds_alternative<out::RenderText>(o) ||
               std::holds_alternative<out::RenderBytes>(o)) {
      last_render = o;
    } else if (std::holds_alternative<out::ClearOwn>(o) && cb.owned) {
      cb.copy({});
    } else if (const auto* f = std::get_if<out::FilesOnClipboard>(&o)) {
      files = *f;
    } else if (const auto* r = std::get_if<out::ReplaceOwnWithText>(&o)) {
      replaced_with = r->text;
    }
  }
};

struct Peer {
  FakeClipboard cb;
  Window window{cb};
  std::optional<ClipboardSyncHandle> handle;
  std::vector<out::StopTransfer> stops;
  std::vector<std::uint32_t> refusals;
  std::vector<proto::ClipboardFileGroup> groups;
  fs::path copied_dir;  // files copied on this side

  static ClipboardSyncState with_files(ClipboardSide side, std::uint64_t token) {
    ClipSessionSettings st;
    st.files_enabled = true;
    return build_clipboard_state(st, token, side);
  }
  Peer(ClipboardSide side, std::uint64_t token)
      : handle(spawn_clipboard_sync(with_files(side, token), {}, cb, window)) {}
  ClipSyncLoop& loop() { return handle->loop(); }
  const ClipboardSyncState& state() { return handle->loop().state(); }
};

// The file group of the copied files, walked for real.
proto::ClipboardFileGroup walk_group(std::uint32_t tid, const std::vector<std::string>& paths) {
  proto::ClipboardFileGroup g;
  g.transaction_id = tid;
  g.last = true;
  for (const auto& p : paths) {
    g.entries.push_back({fs::path(p).filename().string(), fs::file_size(p), false, 0, 0});
  }
  return g;
}

class ClipLoop : public ::testing::Test {
 protected:
  Peer host{ClipboardSide::Host, 0xA1A1A1A1A1A1A1A1ULL};
  Peer viewer{ClipboardSide::Client, 0xB2B2B2B2B2B2B2B2ULL};
  MonoNs now = sec(1);

  // Frames of one transfer, cut at an odd size as a stream would deliver them.
  template <typename Deliver>
  static void through_frames(const std::vector<std::uint8_t>& stream, bool groups, Deliver d) {
    std::vector<std::uint8_t> pending;
    for (std::size_t at = 0; at < stream.size(); at += 40000) {
      const std::size_t n = std::min<std::size_t>(40000, stream.size() - at);
      auto frames = decode_clip_frame(pending, std::span(stream).subspan(at, n), groups);
      ASSERT_TRUE(frames);
      for (auto& f : *frames) d(std::move(f));
    }
    ASSERT_TRUE(pending.empty());
  }

  void send_chunks(Peer& to, std::vector<proto::ClipboardData> chunks) {
    std::vector<std::uint8_t> stream;
    for (const auto& c : chunks) {
      auto f = encode_clip_frame(c);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    through_frames(stream, false, [&](ClipStreamMessage m) {
      auto& c = std::get<proto::ClipboardData>(m);
      const std::uint32_t tid = c.transaction_id;
      ASSERT_TRUE(to.handle->submit_inbound(in::PeerData{tid, std::move(c)}));
    });
  }

  // What each side's host integration does with its engine's outputs.
  bool forward(Peer& from, Peer& to) {
    bool any = false;
    while (auto r = from.handle->outbound().try_recv()) {
      any = true;
      ClipOutput o = std::move(*r);
      if (auto* offer = std::get_if<out::SendOffer>(&o)) {
        to.handle->submit_inbound(in::PeerOffer{std::move(offer->offer)});
      } else if (auto* c = std::get_if<out::SendDataChunk>(&o)) {
        send_chunks(to, {std::move(c->chunk)});
      } else if (auto* d = std::get_if<out::SendData>(&o)) {
        auto chunks = split_data_messages(d->tid, d->format, d->bytes);
        send_chunks(to, std::move(chunks));
      } else if (auto* q = std::get_if<out::SendRequest>(&o)) {
        to.handle->submit_inbound(in::PeerRequest{q->request});
      } else if (auto* f = std::get_if<out::RefuseRequest>(&o)) {
        from.refusals.push_back(f->code);
        to.handle->submit_inbound(in::PeerRefusal{f->code});
      } else if (auto* st = std::get_if<out::StopTransfer>(&o)) {
        from.stops.push_back(*st);
      } else if (auto* w = std::get_if<out::WalkFiles>(&o)) {
        std::uint64_t bytes = 0;
        for (const auto& p : w->paths) bytes += fs::file_size(p);
        from.handle->submit_inbound(in::FilesWalked{
            w->tid, ClipWalkResult::held(static_cast<std::uint32_t>(w->paths.size()), bytes)});
      } else if (auto* sf = std::get_if<out::ServeFiles>(&o)) {
        auto g = walk_group(sf->tid, from.cb.content.files);
        auto frame = proto::encode_control_envelope(proto::ControlMessage(g));
        EXPECT_TRUE(frame);
        through_frames(*frame, true, [&](ClipStreamMessage m) {
          auto& group = std::get<proto::ClipboardFileGroup>(m);
          to.groups.push_back(group);
          to.handle->submit_inbound(in::PeerFileGroup{group.transaction_id});
        });
      } else if (auto* fc = std::get_if<out::FilesOnClipboard>(&o)) {
        if (fc->present) from.handle->submit_inbound(in::FetchFiles{fc->tid});
      } else if (std::holds_alternative<out::DirectionViolation>(o)) {
        ADD_FAILURE() << "direction violation";
      }
    }
    return any;
  }

  void pump() {
    for (int round = 0; round < 1000; ++round) {
      host.loop().drain_inbound(now);
      viewer.loop().drain_inbound(now);
      const bool a = forward(host, viewer);
      const bool b = forward(viewer, host);
      if (!a && !b) return;
    }
    ADD_FAILURE() << "the two engines never went quiet";
  }

  // A copy on `p`'s clipboard, offered after the debounce and delivered.
  void copy(Peer& p, ClipboardSnapshot snap, std::map<std::uint32_t, Bytes> rich = {}) {
    p.cb.copy(std::move(snap), std::move(rich));
    p.loop().clipboard_update(now);
    now += kDebounceNs;
    p.loop().timer(now);
    pump();
    // Each side's announcement changes its clipboard: it is never offered back.
    for (Peer* side : {&host, &viewer}) {
      side->loop().clipboard_update(now);
      now += kDebounceNs;
      side->loop().timer(now);
    }
    pump();
    now += sec(1);
  }

  ClipOutput paste(Peer& p, std::uint32_t k) {
    p.window.last_render.reset();
    p.loop().render(k, now);
    pump();
    EXPECT_TRUE(p.window.last_render);
    return p.window.last_render.value_or(out::RenderText{});
  }
};

TEST_F(ClipLoop, ClipboardsStayEqual) {
  // Text, pushed with its offer: the paste needs no request.
  ClipboardSnapshot text;
  text.text = "привет, мир";
  copy(host, text);
  EXPECT_EQ(viewer.window.announced, std::vector<std::uint32_t>{kind::kText});
  EXPECT_EQ(viewer.state().last_peer_tid, 1u);
  EXPECT_EQ(paste(viewer, kind::kText), ClipOutput(out::RenderText{*text.text}));
  EXPECT_EQ(host.state().offer_tid, 1u);
  EXPECT_EQ(viewer.state().offer_tid, 0u);  // the announcement was not offered back

  // HTML, fetched when pasted.
  const std::string html_text = "Version:0.9\r\nStartFragment:47\r\nEndFragment:58\r\n<b>bold</b>!";
  Bytes html(html_text.begin(), html_text.end());
  copy(host, {}, {{kind::kHtml, html}});
  EXPECT_EQ(viewer.window.announced, std::vector<std::uint32_t>{kind::kHtml});
  EXPECT_EQ(paste(viewer, kind::kHtml), ClipOutput(out::RenderBytes{html}));

  // A 10 MiB PNG in 160 chunks.
  Bytes png = png_bytes(10 * 1024 * 1024);
  for (std::size_t i = 8; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 131);
  copy(host, {}, {{kind::kPng, png}});
  EXPECT_EQ(paste(viewer, kind::kPng), ClipOutput(out::RenderBytes{png}));
  EXPECT_EQ(viewer.state().last_peer_tid, 3u);

  // The other way: the viewer's text pasted on the host, with the viewer's own tids.
  ClipboardSnapshot back;
  back.text = std::string(100000, 'v');  // lazy: above the push size
  copy(viewer, back);
  EXPECT_EQ(host.state().last_peer_tid, 1u);
  EXPECT_EQ(paste(host, kind::kText), ClipOutput(out::RenderText{*back.text}));

  // Files: walked in a folder, offered, fetched by the viewer and sent as one group.
  zv::testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const auto p = dir / ("f" + std::to_string(i) + ".txt");
    std::ofstream(p) << std::string(static_cast<std::size_t>(100 * (i + 1)), 'x');
    paths.push_back(p.string());
  }
  ClipboardSnapshot files;
  files.text = "3 files";
  files.files = paths;
  copy(host, files);
  ASSERT_TRUE(viewer.window.files);
  EXPECT_EQ(*viewer.window.files, (out::FilesOnClipboard{true, 4, 600}));
  ASSERT_EQ(viewer.groups.size(), 1u);
  EXPECT_EQ(viewer.groups[0].transaction_id, 4u);
  ASSERT_EQ(viewer.groups[0].entries.size(), 3u);
  EXPECT_EQ(viewer.groups[0].entries[2].size, 300u);
  EXPECT_TRUE(viewer.stops.empty());  // the group was expected

  // A paste of content the host has since replaced is refused as stale.
  copy(host, {}, {{kind::kRtf, bytes_of("{\\rtf1 old}")}});
  host.cb.copy({}, {{kind::kRtf, bytes_of("{\\rtf1 new}")}});  // not yet offered
  EXPECT_EQ(paste(viewer, kind::kRtf), ClipOutput(out::RenderBytes{}));
  EXPECT_EQ(host.refusals, std::vector<std::uint32_t>{kClipRefused});
  EXPECT_TRUE(viewer.state().request_history.empty());
  EXPECT_TRUE(host.stops.empty());
  EXPECT_TRUE(viewer.stops.empty());
}

TEST_F(ClipLoop, ReleaseEndsTheSession) {
  ClipboardSnapshot text;
  text.text = "kept";
  copy(host, text);
  ASSERT_EQ(paste(viewer, kind::kText), ClipOutput(out::RenderText{"kept"}));
  // Releasing the handle ends the session: the pasted text stays as a plain copy.
  viewer.handle.reset();
  EXPECT_EQ(viewer.window.replaced_with, "kept");
  // An engine that took Shutdown takes nothing more.
  ASSERT_TRUE(host.handle->submit_inbound(in::Shutdown{}));
  host.loop().drain_inbound(now);
  EXPECT_TRUE(host.loop().stopped());
  EXPECT_FALSE(host.state().active);
  EXPECT_FALSE(host.handle->submit_inbound(in::Wake{}));
}

// A lock that begins while the peer's image arrives: the loop asks the desktop's lock state
// before the offer and the first piece, then at most every 50 ms of the pieces' arrival and
// before the last piece; the transfer stops at the first answer that finds the desktop locked,
// and the pasting program gets nothing.
TEST(ClipLoopLock, ALockDuringATransferStopsItWithoutAskingAtEveryPiece) {
  constexpr int kNever = 1 << 30;
  constexpr std::size_t kPieces = 64;
  struct Case {
    const char* what;
    int locked_from;  // the probe's answer from which on the desktop is locked
    MonoNs spacing;   // between two pieces
    std::optional<std::size_t> stopped_at;  // the piece that found the lock; none: pasted
    int asks;
  } cases[] = {
      {"no lock, every piece at once", kNever, 0, std::nullopt, 3},
      // Offer, first piece, pieces 5, 10, … 60 and the last.
      {"no lock, a piece every 10 ms", kNever, ms(10), std::nullopt, 15},
      {"a piece every 60 ms: each answer is too old", kNever, ms(60), std::nullopt, 65},
      {"locked after the first piece, every piece at once", 3, 0, kPieces - 1, 3},
      {"locked after the first piece, a piece every 10 ms", 3, ms(10), 5, 3},
      {"locked from the start", 2, ms(10), 0, 2},
  };
  Bytes image = png_bytes(kPieces * 65536);
  for (std::size_t i = 8; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClipboard cb;
    Window window(cb);
    int asks = 0;
    auto handle = spawn_clipboard_sync(
        build_clipboard_state({}, kToken), [&] { return ++asks >= c.locked_from; }, cb, window);
    ASSERT_TRUE(handle);
    auto& loop = handle->loop();
    MonoNs now = sec(1);
    ASSERT_TRUE(handle->submit_inbound(peer_offer(7, {entry(kind::kPng, image.size())})));
    loop.drain_inbound(now);
    ASSERT_EQ(window.announced, std::vector<std::uint32_t>{kind::kPng});
    loop.render(kind::kPng, now);
    std::vector<out::StopTransfer> stops;
    auto outputs = [&] {
      while (auto o = handle->outbound().try_recv())
        if (auto* st = std::get_if<out::StopTransfer>(&*o)) stops.push_back(*st);
    };
    outputs();
    std::optional<std::size_t> answered_at;
    auto pieces = split_data_messages(7, kind::kPng, image);
    ASSERT_EQ(pieces.size(), kPieces);
    for (std::size_t i = 0; i < pieces.size() && !answered_at; ++i) {
      ASSERT_TRUE(handle->submit_inbound(in::PeerData{7, std::move(pieces[i])}));
      loop.drain_inbound(now);
      now += c.spacing;
      if (window.last_render) answered_at = i;
    }
    outputs();
    ASSERT_TRUE(answered_at);
    EXPECT_EQ(asks, c.asks);
    const auto& render = std::get<out::RenderBytes>(*window.last_render);
    if (!c.stopped_at) {
      EXPECT_EQ(*answered_at, kPieces - 1);
      ASSERT_TRUE(render.bytes);
      EXPECT_TRUE(*render.bytes == PieceBytes(image));
      EXPECT_TRUE(stops.empty());
      continue;
    }
    EXPECT_EQ(*answered_at, *c.stopped_at);
    EXPECT_FALSE(render.bytes);
    // The open transfer is stopped on the lock, and the piece that found it refused.
    ASSERT_FALSE(stops.empty());
    for (const auto& st : stops) EXPECT_EQ(st, (out::StopTransfer{7, kind::kPng, kClipRefused}));
    EXPECT_TRUE(loop.state().secure);
    EXPECT_FALSE(loop.state().incoming_transfer);
  }
}

}  // namespace
}  // namespace zv::clipboard::test
