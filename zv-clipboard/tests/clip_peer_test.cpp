// The peer half of the engine on explicit times: offers and their order, echoes, text and
// rich-format transfers, refusals, file requests, the render and pull waits, the request
// history, the secure desktop, pause and the session's end.
#include <gtest/gtest.h>

#include "clip_fixture.hpp"

namespace zv::clipboard::test {
namespace {

// The default fill is plain ASCII, so it counts as valid UTF-8 text, and it lacks a PNG signature,
// so the same helper also supplies image data that must be rejected.
Bytes text_bytes(std::size_t n, char c = 't') {
  return Bytes(n, static_cast<std::uint8_t>(c));
}

// The gen number counts announcements, not offers received: the repeated tid 5 and the older tid 4
// are dropped between gen 1 and gen 2 without using a number.
TEST(ClipPeer, OffersNeedAStrictlyGreaterTid) {
  Engine e;
  EXPECT_EQ(e.in(peer_offer(5, {entry(kind::kText, 3)}), 0), "AnnounceOffer(tid=5 [text] gen=1)");
  EXPECT_EQ(e.in(peer_offer(5, {entry(kind::kText, 3)}), 1), "");
  EXPECT_EQ(e.in(peer_offer(4, {entry(kind::kText, 3)}), 2), "");
  EXPECT_EQ(e.s.last_peer_tid, 5u);
  // The largest tid is taken, and nothing after it until the session ends.
  EXPECT_EQ(e.in(peer_offer(4294967295u, {entry(kind::kText, 3)}), 3),
            "AnnounceOffer(tid=4294967295 [text] gen=2)");
  // Tids are compared as plain numbers with no wrap-around. After 4294967295 neither 0 nor 1 is
  // greater, so both are dropped without any output.
  EXPECT_EQ(e.in(peer_offer(0, {entry(kind::kText, 3)}), 4), "");
  EXPECT_EQ(e.in(peer_offer(1, {entry(kind::kText, 3)}), 5), "");
  // Ending the session sets last_peer_tid back to 0 and restarts gen, which is why tid 1 is taken
  // below. The engine has to be activated again in between, because an inactive one ignores peer
  // offers.
  end_clip_session(e.s);
  activate_sync(e.s, e.cb.seq);
  EXPECT_EQ(e.s.last_peer_tid, 0u);
  EXPECT_EQ(e.in(peer_offer(1, {entry(kind::kText, 3)}), 6), "AnnounceOffer(tid=1 [text] gen=1)");
}

TEST(ClipPeer, EchoOfOurOwnOfferIsDropped) {
  Engine e;
  auto o = peer_offer(9, {entry(kind::kText, 3)});
  const auto m = owner_marker(kToken, 4);
  o.offer.owner_marker.assign(m.begin(), m.begin() + 8);  // the token alone is enough
  EXPECT_EQ(e.in(o, 0), "");
  // The echo is dropped, but its tid still counts as seen. The next offer in this test therefore
  // needs at least 10 to pass the strictly-greater check.
  EXPECT_EQ(e.s.last_peer_tid, 9u);
  EXPECT_FALSE(e.s.peer_offer);
  // Seven bytes of our token are no echo.
  auto short_marker = peer_offer(10, {entry(kind::kText, 3)});
  short_marker.offer.owner_marker.assign(m.begin(), m.begin() + 7);
  EXPECT_EQ(e.in(short_marker, 1), "AnnounceOffer(tid=10 [text] gen=1)");
}

TEST(ClipPeer, AnnouncedFormats) {
  struct Case {
    const char* name;
    std::vector<proto::Entry> entries;
    const char* outputs;
  };
  // Formats keep the order of the offer, and each entry is judged alone by its size: text up to
  // 1048576 bytes, rich formats up to 67108864. The html of 70000000 bytes is over that, so it is
  // left out while its neighbours stay. A repeated kind keeps its first place.
  const Case cases[] = {
      {"text, huge html, png",
       {entry(kind::kText, 3), entry(kind::kHtml, 70000000), entry(kind::kPng, 9)},
       "AnnounceOffer(tid=1 [text,png] gen=1)"},
      {"rich at the cap, repeats once",
       {entry(kind::kPng, 67108864), entry(kind::kRtf, 5), entry(kind::kPng, 1)},
       "AnnounceOffer(tid=1 [png,rtf] gen=1)"},
      {"text above 1 MiB only", {entry(kind::kText, 2000000)}, ""},
      {"text at 1 MiB", {entry(kind::kText, 1048576)}, "AnnounceOffer(tid=1 [text] gen=1)"},
      {"nothing", {}, ""},
      {"unknown kinds", {entry(77, 5), entry(kind::kFiles, 5)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    EXPECT_EQ(e.in(peer_offer(1, c.entries), 0), c.outputs);
  }
  // An offer with nothing to announce clears the previous announcement.
  Engine e;
  e.in(peer_offer(1, {entry(kind::kText, 3)}), 0);
  // ClearOwn appears here because tid 1 had been announced before. The same oversized text on a
  // fresh engine, as in the table, yields no output since there is nothing to withdraw.
  EXPECT_EQ(e.in(peer_offer(2, {entry(kind::kText, 2000000)}), 1), "ClearOwn");
  EXPECT_FALSE(e.s.peer_offer);
}

TEST(ClipPeer, TextTransfers) {
  struct Case {
    const char* name;
    std::vector<in::PeerData> chunks;
    const char* last_outputs;
    std::size_t cached;  // bytes of cached text afterwards
  };
  // Two codes are told apart: 0x0111 for size and 0x0110 for wrong order, content or tid. After 10
  // bytes the next offset must be 10, so 11 is refused. 65537 bytes break the chunk limit although
  // they are far below the text limit. In the UTF-8 case 0xC3 opens a two-byte sequence that 0x28
  // cannot continue. Text ends before the first NUL, which leaves "ab", 2 bytes.
  const Case cases[] = {
      {"two full chunks",
       {chunk(1, kind::kText, 0, text_bytes(65536), false),
        chunk(1, kind::kText, 65536, text_bytes(65536), true)},
       "",
       131072},
      {"offset skips ahead",
       {chunk(1, kind::kText, 0, text_bytes(10), false),
        chunk(1, kind::kText, 11, text_bytes(10), true)},
       "StopTransfer(tid=1 text 0x0110)",
       0},
      {"empty chunk", {chunk(1, kind::kText, 0, {}, true)}, "StopTransfer(tid=1 text 0x0110)", 0},
      {"chunk above 65536",
       {chunk(1, kind::kText, 0, text_bytes(65537), true)},
       "StopTransfer(tid=1 text 0x0111)",
       0},
      {"invalid UTF-8",
       {chunk(1, kind::kText, 0, Bytes{0xC3, 0x28}, true)},
       "StopTransfer(tid=1 text 0x0110)",
       0},
      {"cut at NUL", {chunk(1, kind::kText, 0, Bytes{'a', 'b', 0, 'c'}, true)}, "", 2},
      {"stale tid",
       {chunk(0, kind::kText, 0, text_bytes(3), true)},
       "StopTransfer(tid=0 text 0x0110)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.in(peer_offer(1, {entry(kind::kText, 131072, true)}), 0);
    std::string last;
    // Each output overwrites the one before, so the table states what the final chunk alone
    // produces. No render or request comes first; the text is taken as it arrives.
    for (const auto& ch : c.chunks) last = e.in(ch, ms(5));
    EXPECT_EQ(last, c.last_outputs);
    EXPECT_EQ(e.s.cached_text ? e.s.cached_text->text.size() : 0u, c.cached);
    EXPECT_FALSE(e.s.incoming_transfer);
  }
  // Text above 1 MiB is stopped by the chunk that crosses the limit.
  Engine e;
  // The size in the offer is a mere 100, yet far more is accepted: the limit applies to the bytes
  // received, not to the hint. Sixteen chunks of 65536 make exactly 1048576 and pass, and the
  // single byte after them does not.
  e.in(peer_offer(1, {entry(kind::kText, 100, true)}), 0);
  std::string out;
  for (std::uint64_t off = 0; off < 1048576; off += 65536) {
    out = e.in(chunk(1, kind::kText, off, text_bytes(65536), false), 0);
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(e.in(chunk(1, kind::kText, 1048576, text_bytes(1), true), 0),
            "StopTransfer(tid=1 text 0x0111)");
  EXPECT_LE(held_peer_bytes(e.s), kMaxInlineText);
  // The same text again after it was cached is stale.
  Engine twice;
  twice.in(peer_offer(1, {entry(kind::kText, 3, true)}), 0);
  twice.in(chunk(1, kind::kText, 0, text_bytes(3), true), 0);
  EXPECT_EQ(twice.in(chunk(1, kind::kText, 0, text_bytes(3), true), 0),
            "StopTransfer(tid=1 text 0x0110)");
}

TEST(ClipPeer, RenderOfTextWaitsAndAnswers) {
  Engine e;
  e.in(peer_offer(1, {entry(kind::kText, 5)}), 0);
  // A render does not block for its data. It returns the request and leaves render_wait set, and
  // the answer comes out of the later in() call that delivers the last chunk.
  EXPECT_EQ(e.render(kind::kText, ms(10)), "SendRequest(tid=1 text)");
  EXPECT_EQ(e.in(chunk(1, kind::kText, 0, bytes_of("hello"), true), ms(20)), "RenderText(n=5)");
  EXPECT_FALSE(e.s.render_wait);
  // Asked again, the cached text answers at once without the peer.
  EXPECT_EQ(e.render(kind::kText, ms(30)), "RenderText(n=5)");
  // The session's end keeps a plain copy of the peer's text on the clipboard.
  EXPECT_EQ(str(end_clip_session(e.s)), "ReplaceOwnWithText(n=5)");
}

TEST(ClipPeer, OfferDuringARenderIsDeferredAndTheNewestWins) {
  Engine e;
  e.in(peer_offer(1, {entry(kind::kText, 5), entry(kind::kHtml, 50)}), 0);
  EXPECT_EQ(e.render(kind::kHtml, 0), "SendRequest(tid=1 html)");
  EXPECT_EQ(e.in(peer_offer(2, {entry(kind::kText, 1)}), ms(1)), "");
  // A single slot holds the deferred offer, so tid 3 replaces tid 2. That tid 2 was never
  // announced shows in the answer below, where tid 3 gets gen=2 right after the gen=1 of tid 1.
  EXPECT_EQ(e.in(peer_offer(3, {entry(kind::kText, 2)}), ms(2)), "");
  // The peer refuses: the render answers empty, then the newest offer is applied.
  EXPECT_EQ(e.in(in::PeerRefusal{kClipTooLarge}, ms(3)),
            "RenderBytes(); AnnounceOffer(tid=3 [text] gen=2)");
  EXPECT_FALSE(e.s.deferred_offer);
}

TEST(ClipPeer, WaitDeadlines) {
  struct Case {
    const char* name;
    bool eager;
    std::uint32_t format;
    MonoNs chunk_every;  // 0: none
    MonoNs gives_up_at;
  };
  // A wait ends at the earlier of two times: 10 s after its last progress, or a fixed maximum
  // after its start, which is 29 s for a render, 60 s for a text pull and 120 s for a PNG pull.
  // With chunks each 9 s the render's last one comes at 27 s; 27 + 10 = 37 lies beyond 29, so the
  // maximum decides.
  const Case cases[] = {
      {"render stalls", false, kind::kHtml, 0, sec(10)},
      {"render with steady progress", false, kind::kHtml, sec(9), sec(29)},
      {"text pull stalls", true, kind::kText, 0, sec(10)},
      {"text pull with steady progress", true, kind::kText, sec(9), sec(60)},
      {"png pull with steady progress", true, kind::kPng, sec(9), sec(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.s.eager = c.eager;
    const std::uint32_t k = c.format;
    // The size works out to 1000000 bytes, just under the 1048576 limit for text, so the same
    // offer is announced for the text rows as well as the rich ones.
    auto outs = e.in(peer_offer(1, {entry(k, 100000000 / 100)}), 0);
    // An eager engine starts its pull from the offer itself. Otherwise nothing waits until a
    // program asks, so the render has to be made here, at time 0, for the deadlines to count from
    // there.
    if (!c.eager) e.render(k, 0);
    const auto& wait = c.eager ? e.s.pull_wait : e.s.render_wait;
    ASSERT_TRUE(wait);
    std::uint64_t off = 0;
    // The chunk at offset 0 has to carry the PNG signature; the later pieces are filler, since the
    // transfer is never completed and its content is not judged.
    Bytes first = k == kind::kPng ? png_bytes(10) : text_bytes(10, '<');
    MonoNs t = 0;
    if (c.chunk_every != 0) {
      for (t = c.chunk_every; t < c.gives_up_at; t += c.chunk_every) {
        EXPECT_EQ(e.in(chunk(1, k, off, off == 0 ? first : text_bytes(10), false), t), "");
        off += 10;
      }
    }
    EXPECT_EQ(next_engine_deadline(e.s), c.gives_up_at);
    // The deadline is inclusive: one clock unit earlier the tick does nothing, and at the exact
    // time the wait is given up.
    EXPECT_EQ(e.tick(c.gives_up_at - 1), "");
    // A pull has no program waiting on it, so giving up needs no answer. A render must be answered
    // even without data, hence the empty RenderText or RenderBytes.
    const std::string answer = c.eager            ? ""
                               : k == kind::kText ? "; RenderText()"
                                                  : "; RenderBytes()";
    // A stop is expected just where chunks have arrived, because the first chunk is what opens a
    // transfer. A wait that stalled from the start has none to stop.
    const std::string stop =
        c.chunk_every != 0 ? fmt::format("StopTransfer(tid=1 {} 0x0110)", kind_name(k)) : "";
    std::string expected = stop + answer;
    // With no stop in front, the leading "; " has to go: "; RenderBytes()" becomes
    // "RenderBytes()".
    if (stop.empty() && !answer.empty()) expected = answer.substr(2);
    EXPECT_EQ(e.tick(c.gives_up_at), expected);
    EXPECT_FALSE(e.s.render_wait);
    EXPECT_FALSE(e.s.pull_wait);
    EXPECT_FALSE(e.s.incoming_transfer);
    // Data that arrives after the time-out is late.
    if (c.chunk_every == 0) {
      EXPECT_EQ(e.in(chunk(1, k, 0, first, true), c.gives_up_at + 1),
                k == kind::kText ? "" : fmt::format("StopTransfer(tid=1 {} 0x0110)", kind_name(k)));
    }
  }
}

TEST(ClipPeer, HistoryKeepsEightRequests) {
  Engine e;
  for (std::uint32_t tid = 1; tid <= 9; ++tid) {
    // Offers come 20 s apart while a silent render is given up after 10 s. Each render is thus
    // over before the next offer, which would otherwise be deferred and not announced.
    const MonoNs t = sec(20) * tid;
    e.in(peer_offer(tid, {entry(kind::kHtml, 10)}), t);
    ASSERT_EQ(e.render(kind::kHtml, t), fmt::format("SendRequest(tid={} html)", tid));
    ASSERT_EQ(e.tick(t + sec(10)), "RenderBytes()");  // given up: the entry is answered
  }
  ASSERT_EQ(e.s.request_history.size(), 8u);
  // The oldest request is at the front. The ninth pushes out tid 1, which leaves tids 2 to 9.
  EXPECT_EQ(e.s.request_history.front().tid, 2u);
  // Data for the dropped request is unsolicited; for a kept one it is late; neither is used.
  EXPECT_EQ(e.in(chunk(1, kind::kHtml, 0, text_bytes(5), true), sec(300)),
            "StopTransfer(tid=1 html 0x0110)");
  EXPECT_EQ(e.in(chunk(2, kind::kHtml, 0, text_bytes(5), true), sec(300)),
            "StopTransfer(tid=2 html 0x0110)");
  // Both late chunks get the same stop, and the history shows the difference: data for tid 2 uses
  // up its entry, taking 8 down to 7, while data for the forgotten tid 1 removes nothing.
  EXPECT_EQ(e.s.request_history.size(), 7u);
  EXPECT_FALSE(e.s.incoming_transfer);
}

TEST(ClipPeer, RichTransfers) {
  struct Case {
    const char* name;
    std::uint32_t format;
    Bytes data;
    const char* outputs;
  };
  // The header lines take 13 + 18 + 16 = 47 bytes and "<html>" 6 more, so StartFragment:53 points
  // at the "a". With the 17 letters that makes 70 bytes, the n=70 expected below: the peer's bytes
  // are passed on with their header.
  Bytes html =
      bytes_of("Version:0.9\r\nStartFragment:53\r\nEndFragment:71\r\n<html>abcdefghijklmnopq");
  const Case cases[] = {
      {"png", kind::kPng, png_bytes(100), "RenderBytes(n=100)"},
      {"png without its signature", kind::kPng, text_bytes(100), "RenderBytes()"},
      {"rtf of exactly its opening", kind::kRtf, Bytes{0x7B, 0x5C, 0x72, 0x74, 0x66},
       "RenderBytes(n=5)"},
      {"rtf of four bytes", kind::kRtf, Bytes{0x7B, 0x5C, 0x72, 0x74}, "RenderBytes()"},
      {"html with its header", kind::kHtml, html, "RenderBytes(n=70)"},
      {"html without a header", kind::kHtml, bytes_of("<b>x</b>"), "RenderBytes()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.in(peer_offer(1, {entry(c.format, c.data.size())}), 0);
    ASSERT_EQ(e.render(c.format, 0), fmt::format("SendRequest(tid=1 {})", kind_name(c.format)));
    // Content is checked once the last chunk is in. A failed check therefore gives an empty answer
    // without StopTransfer, as the transfer is already complete.
    EXPECT_EQ(e.in(chunk(1, c.format, 0, c.data, true), ms(10)), c.outputs);
  }
}

TEST(ClipPeer, RichTransferAtTheCap) {
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Engine e;
    e.in(peer_offer(1, {entry(kind::kPng, kMaxFormatBytes)}), 0);
    e.render(kind::kPng, 0);
    Bytes piece = text_bytes(65536);
    // The cap is 67108864 bytes, or 1024 chunks. Without the extra byte, chunk 1024 is marked
    // last; with it, no chunk in the loop is, and the transfer stays open at exactly the cap.
    const std::size_t chunks = kMaxFormatBytes / 65536;
    std::string last;
    for (std::size_t i = 0; i < chunks; ++i) {
      Bytes d = i == 0 ? png_bytes(65536) : piece;
      last =
          e.in(chunk(1, kind::kPng, i * 65536, std::move(d), extra == 0 && i + 1 == chunks), ms(i));
      // This is checked after each chunk, so the engine may not hold a second copy of the data at
      // any step, not just at the end.
      ASSERT_LE(held_peer_bytes(e.s), kMaxFormatBytes);
    }
    if (extra == 0) {
      EXPECT_EQ(last, "RenderBytes(n=67108864)");
    } else {
      // The byte past the cap is refused for size, and the program that waits still gets its empty
      // answer after the stop.
      EXPECT_EQ(e.in(chunk(1, kind::kPng, kMaxFormatBytes, text_bytes(1), true), ms(2000)),
                "StopTransfer(tid=1 png 0x0111); RenderBytes()");
    }
    EXPECT_FALSE(e.s.incoming_transfer);
  }
}

TEST(ClipPeer, BadPeerSequencesLeaveNothingOpen) {
  struct Step {
    ClipInbound msg;
    MonoNs at;
  };
  struct Case {
    const char* name;
    std::function<void(Engine&)> setup;
    std::vector<Step> steps;
    const char* last_outputs;
    // The render still waits for its data (a stray chunk does not end it).
    bool render_open = false;
  };
  // Tid 3 leaves room below and above it for stale and mismatched tids. Text and PNG are offered
  // too, so a chunk of another kind can be tried while the html render waits.
  auto html_render = [](Engine& e) {
    e.in(peer_offer(3, {entry(kind::kText, 5), entry(kind::kHtml, 40), entry(kind::kPng, 40)}), 0);
    e.render(kind::kHtml, 0);
  };
  // Data that carries the render's tid but is malformed ends the render with an empty answer.
  // Events that do not belong to the render's transfer leave it waiting: an unknown refusal code,
  // a continuation at offset 4 with nothing open, a chunk of another offered format, or an offer
  // with an older tid.
  const Case cases[] = {
      {"refusal without a request",
       [](Engine& e) { e.in(peer_offer(3, {entry(kind::kText, 1)}), 0); },
       {{in::PeerRefusal{kClipRefused}, ms(1)}},
       ""},
      {"refusal with an unknown code", html_render, {{in::PeerRefusal{0x0112}, ms(1)}}, "", true},
      {"data never requested",
       [](Engine& e) { e.in(peer_offer(3, {entry(kind::kPng, 40)}), 0); },
       {{chunk(3, kind::kPng, 0, png_bytes(40), true), ms(1)}},
       "StopTransfer(tid=3 png 0x0110)"},
      {"data of a kind that was not offered",
       html_render,
       {{chunk(3, 77, 0, text_bytes(4), true), ms(1)}},
       "StopTransfer(tid=3 other 0x0110); RenderBytes()"},
      {"data whose chunk tid differs",
       html_render,
       {{in::PeerData{3, chunk(4, kind::kHtml, 0, text_bytes(4), true).chunk}, ms(1)}},
       "StopTransfer(tid=3 html 0x0110); RenderBytes()"},
      {"compressed data",
       html_render,
       {{[] {
           // The compressed flag alone causes the stop. The same four bytes without it would
           // complete a transfer and fail the header check, which gives an empty answer but no
           // StopTransfer.
           auto c = chunk(3, kind::kHtml, 0, text_bytes(4), true);
           c.chunk.compressed = true;
           return c;
         }(),
         ms(1)}},
       "StopTransfer(tid=3 html 0x0110); RenderBytes()"},
      {"chunks out of order",
       html_render,
       {{chunk(3, kind::kHtml, 0, text_bytes(4), false), ms(1)},
        {chunk(3, kind::kHtml, 8, text_bytes(4), true), ms(2)}},
       "StopTransfer(tid=3 html 0x0110); RenderBytes()"},
      {"continuation without a start",
       html_render,
       {{chunk(3, kind::kHtml, 4, text_bytes(4), true), ms(1)}},
       "StopTransfer(tid=3 html 0x0110)",
       true},
      {"another format of the same tid replaces",
       html_render,
       {{chunk(3, kind::kHtml, 0, text_bytes(4), false), ms(1)},
        {chunk(3, kind::kText, 0, text_bytes(5), true), ms(2)}},
       "StopTransfer(tid=3 html 0x0110)",
       true},
      {"file group without a request",
       [](Engine& e) {
         // Files are enabled so that the refusal can come from one cause: no FetchFiles was made
         // before the group arrived.
         e.s.files_enabled = true;
         e.in(peer_offer(3, {entry(kind::kFiles, 10)}), 0);
       },
       {{in::PeerFileGroup{3}, ms(1)}},
       "StopTransfer(tid=3 files 0x0110)"},
      {"fetch of a tid without files",
       [](Engine& e) {
         e.s.files_enabled = true;
         e.in(peer_offer(3, {entry(kind::kText, 10)}), 0);
       },
       {{in::FetchFiles{3}, ms(1)}},
       ""},
      {"fetch while paused",
       [](Engine& e) {
         // Pausing has to come after the offer. In the reverse order the offer itself would be
         // ignored, and the fetch would fail for lack of files, not because of the pause.
         e.s.files_enabled = true;
         e.in(peer_offer(3, {entry(kind::kFiles, 10)}), 0);
         e.in(in::Pause{true}, 0);
       },
       {{in::FetchFiles{3}, ms(1)}},
       ""},
      {"offer while paused",
       [](Engine& e) { e.in(in::Pause{true}, 0); },
       {{peer_offer(3, {entry(kind::kText, 1)}), ms(1)}},
       ""},
      {"data while paused",
       [](Engine& e) { e.in(in::Pause{true}, 0); },
       {{chunk(3, kind::kText, 0, text_bytes(1), true), ms(1)}},
       "StopTransfer(tid=3 text 0x0110)"},
      {"offer on the secure desktop",
       [](Engine& e) { on_secure_desktop(e.s, true, 0); },
       {{peer_offer(3, {entry(kind::kText, 1)}), ms(1)}},
       ""},
      {"data on the secure desktop",
       html_render,
       {{in::SecureDesktop{true}, ms(1)}, {chunk(3, kind::kHtml, 0, text_bytes(1), true), ms(2)}},
       "StopTransfer(tid=3 html 0x0110)"},
      {"offer against the direction",
       [](Engine& e) { e.s.direction = kToClientBit; },
       {{peer_offer(3, {entry(kind::kText, 1)}), ms(1)}},
       "DirectionViolation"},
      {"data against the direction",
       [](Engine& e) { e.s.direction = kToClientBit; },
       {{chunk(3, kind::kText, 0, text_bytes(1), true), ms(1)}},
       "DirectionViolation"},
      {"stopped transfer ends the render",
       html_render,
       {{in::TransferStopped{3, kind::kHtml}, ms(1)}},
       "RenderBytes()"},
      {"stale offer tid while a render waits",
       html_render,
       {{peer_offer(2, {entry(kind::kText, 1)}), ms(1)}},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    c.setup(e);
    std::string last;
    // Earlier steps' outputs are not compared. In the secure desktop case, entering it is the
    // first step and already ends the render, so the table shows just the stop for the chunk that
    // follows.
    for (const auto& st : c.steps) last = e.in(st.msg, st.at);
    EXPECT_EQ(last, c.last_outputs);
    EXPECT_EQ(e.s.render_wait.has_value(), c.render_open);
    EXPECT_FALSE(e.s.pull_wait);
    EXPECT_FALSE(e.s.incoming_transfer);
    // A render left waiting still ends by its deadline.
    if (c.render_open) {
      // 30 s lies past the 29 s maximum of a render, so no wait that began at 0 can outlive this
      // tick, whatever progress it made.
      e.tick(sec(30));
      EXPECT_FALSE(e.s.render_wait);
    }
    EXPECT_LE(e.s.request_history.size(), kRequestHistory);
  }
}

TEST(ClipPeer, FileRequests) {
  Engine e;
  e.s.files_enabled = true;
  auto o = peer_offer(4, {entry(kind::kText, 1), entry(kind::kFiles, 1234)});
  // Files are reported on their own with their size and do not appear in the announced format
  // list, which holds text alone.
  EXPECT_EQ(e.in(o, 0),
            "FilesOnClipboard(true tid=4 size=1234); AnnounceOffer(tid=4 [text] gen=1)");
  EXPECT_EQ(e.in(in::FetchFiles{3}, 1), "");
  EXPECT_EQ(e.in(in::FetchFiles{4}, 1), "SendRequest(tid=4 files)");
  EXPECT_EQ(e.in(in::PeerFileGroup{4}, 2), "");  // the integration keeps the group
  // The group that arrived settled the first request, so the same tid can be asked for again.
  EXPECT_EQ(e.in(in::FetchFiles{4}, 3), "SendRequest(tid=4 files)");
  // A refusal names no tid or format. The engine ties it to the request that is still open, here
  // the second fetch of tid 4.
  EXPECT_EQ(e.in(in::PeerRefusal{kClipTooLarge}, 4), "FilesRefused(tid=4 0x0111)");
  // The peer says its files were too large for its offer.
  auto big = peer_offer(5, {entry(kind::kText, 1)});
  // The offer's value 2 is reported as reason=1, one lower. FilesOnClipboard(false) comes first,
  // as the files of tid 4 are no longer on offer.
  big.offer.files_too_large = 2;
  EXPECT_EQ(e.in(big, 5),
            "FilesOnClipboard(false tid=5 size=0); PeerFilesTooLarge(tid=5 reason=1); "
            "AnnounceOffer(tid=5 [text] gen=2)");
}

TEST(ClipPolicy, SecureDesktop) {
  {
    // Entering during a render: the open transfer is stopped before the empty answer.
    Engine e;
    e.in(peer_offer(1, {entry(kind::kHtml, 40)}), 0);
    e.render(kind::kHtml, 0);
    e.in(chunk(1, kind::kHtml, 0, text_bytes(4), false), ms(1));
    EXPECT_EQ(e.in(in::SecureDesktop{true}, ms(2)),
              "StopTransfer(tid=1 html 0x0110); RenderBytes()");
    // Entering twice changes nothing the second time: the render was already answered and the
    // transfer stopped.
    EXPECT_EQ(e.in(in::SecureDesktop{true}, ms(3)), "");
    // Leaving without a dropped offer keeps the peer's offer.
    EXPECT_EQ(e.in(in::SecureDesktop{false}, ms(4)), "");
    EXPECT_TRUE(e.s.peer_offer);
  }
  {
    // An offer dropped meanwhile: leaving forgets the peer's content and clears ours.
    Engine e;
    e.in(peer_offer(1, {entry(kind::kText, 3)}), 0);
    e.render(kind::kText, 0);
    e.in(chunk(1, kind::kText, 0, bytes_of("abc"), true), 0);
    ASSERT_TRUE(e.s.cached_text);
    e.in(in::SecureDesktop{true}, ms(1));
    EXPECT_EQ(e.in(peer_offer(2, {entry(kind::kText, 3)}), ms(2)), "");
    // The engine remembers that it missed an offer. What it holds from tid 1 is outdated by then,
    // so leaving must discard both the offer and the cached "abc" instead of serving them.
    EXPECT_TRUE(e.s.dropped_on_secure);
    EXPECT_EQ(e.in(in::SecureDesktop{false}, ms(3)), "ClearOwn");
    EXPECT_FALSE(e.s.peer_offer);
    EXPECT_FALSE(e.s.cached_text);
    // With no peer offer left, a render is answered empty at once and no request goes out.
    EXPECT_EQ(e.render(kind::kText, ms(4)), "RenderText()");
    // Nothing is offered from the local clipboard while it is in front.
    e.in(in::SecureDesktop{true}, ms(5));
    e.cb.copy_text("pw");
    e.update(ms(6));
    // A local change is normally due 100 ms after it happens. At 500 ms that time is long past, so
    // the silence means the copy was suppressed, not that it is still pending.
    EXPECT_EQ(e.tick(ms(500)), "");
  }
  {
    // The probe is asked with each local change.
    Engine e;
    e.cb.copy_text("x");
    bool secure = true;
    // No SecureDesktop message is sent here. The probe's answer is enough to switch the engine's
    // state before the new clipboard content is offered.
    EXPECT_EQ(str(on_clipboard_update(e.s, 0, e.cb, [&] { return secure; })), "");
    EXPECT_TRUE(e.s.secure);
    EXPECT_FALSE(e.cb.read_allowed);
  }
}

TEST(ClipPolicy, Directions) {
  EXPECT_EQ(parse_clipboard_direction("both"), ClipboardDirection::Both);
  EXPECT_EQ(parse_clipboard_direction("to_host"), ClipboardDirection::ToHost);
  // Words are matched exactly, including case, and the error lists the accepted ones.
  EXPECT_EQ(parse_clipboard_direction("Both").error(),
            "clipboard.direction: ожидается off | to_host | to_client | both");
  // A bit stands for a direction of travel, not for a side: 1 is towards the host and 2 towards
  // the client. What is inbound for one side is outbound for the other, so the two pairs must
  // mirror each other.
  EXPECT_EQ(inbound_bit(ClipboardSide::Host), 1);
  EXPECT_EQ(outbound_bit(ClipboardSide::Host), 2);
  EXPECT_EQ(inbound_bit(ClipboardSide::Client), 2);
  EXPECT_EQ(outbound_bit(ClipboardSide::Client), 1);
}

TEST(ClipPause, PauseCancelsOpenWork) {
  Engine e;
  EXPECT_EQ(e.in(in::Pause{false}, 0), "");
  e.offer_text("pushed", 0);  // its text is being pushed
  e.in(peer_offer(1, {entry(kind::kText, 3)}), ms(200));
  e.render(kind::kText, ms(200));
  e.in(chunk(1, kind::kText, 0, bytes_of("ab"), false), ms(201));
  // The two tid=1 are unrelated: CancelData names our own offer, whose text is being pushed, and
  // StopTransfer names the peer's. The partial "ab" is not handed over; the waiting program gets
  // an empty text before the clipboard is cleared.
  EXPECT_EQ(e.in(in::Pause{true}, ms(202)),
            "CancelData(tid=1 text); StopTransfer(tid=1 text 0x0110); RenderText(); ClearOwn");
  EXPECT_EQ(e.in(in::Pause{true}, ms(203)), "");
  EXPECT_FALSE(e.s.local_offer);
  EXPECT_FALSE(e.s.peer_offer);
  // Resuming gives no output: the offers dropped by the pause are not brought back.
  EXPECT_EQ(e.in(in::Pause{false}, ms(204)), "");
}

TEST(ClipPause, SessionEndKeepsLimitsAndResetsCounters) {
  ClipSessionSettings st;
  st.max_format_bytes = 1234;
  st.max_file_entries = 7;
  // The first offer takes the number after this one, which is why the cancelled push below has tid
  // 41.
  st.first_offer_tid = 40;
  Engine e(st);
  e.offer_text("a", 0);
  e.in(peer_offer(9, {entry(kind::kText, 3)}), ms(200));
  // Without the cached text the announcement is cleared.
  EXPECT_EQ(e.in(in::Shutdown{}, ms(300)), "CancelData(tid=41 text); ClearOwn");
  EXPECT_FALSE(e.s.active);
  // The counters go to 0, not back to the configured 40, while the limits and the owner token
  // outlive the session.
  EXPECT_EQ(e.s.offer_tid, 0u);
  EXPECT_EQ(e.s.last_peer_tid, 0u);
  EXPECT_EQ(e.s.generation, 0u);
  EXPECT_EQ(e.s.max_format_bytes, 1234u);
  EXPECT_EQ(e.s.max_file_entries, 7u);
  EXPECT_EQ(e.s.owner_token, kToken);
  // Inactive: peer offers are ignored and nothing is offered.
  EXPECT_EQ(e.in(peer_offer(10, {entry(kind::kText, 3)}), ms(400)), "");
  EXPECT_EQ(e.offer_text("b", ms(500)), "");
}

TEST(ClipPause, DeadlineOfAPendingChange) {
  Engine e;
  EXPECT_EQ(next_engine_deadline(e.s), std::nullopt);
  e.cb.copy_text("a");
  e.update(ms(7));
  // A change waits 100 ms before it is offered, so one seen at 7 ms is due at 107 ms.
  EXPECT_EQ(next_engine_deadline(e.s), ms(107));
  // Offers are also kept 100 ms apart, and the later time wins: 57 + 100 = 157 is after 107.
  e.s.last_offer_sent = ms(57);
  EXPECT_EQ(next_engine_deadline(e.s), ms(157));
}

}  // namespace
}  // namespace zv::clipboard::test
