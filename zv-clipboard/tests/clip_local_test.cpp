// The local half of the engine on explicit times: the change debounce and offer spacing, the
// entries and outcomes of an offer, the files walk, the last tid, and serving the peer's
// requests from the clipboard.
#include <gtest/gtest.h>

#include "clip_fixture.hpp"

namespace zv::clipboard::test {
namespace {

// Drives an Engine over a scripted clipboard at hand-picked times and compares its outputs,
// rendered as one string. A copy changes the clipboard, an update reports it, and a tick 100 ms or
// more later sends the offer; with files on the clipboard that tick asks for a walk instead, and
// the offer waits for FilesWalked or the walk's deadline. Peer requests are then answered from the
// clipboard as it stands at that moment, so tests alter it between offer and request. Offer
// numbers, the last sequence number and the running transfers live in the engine state, which is
// why table cases each build a new Engine and expect tid 1.
TEST(ClipLocal, BurstIsOfferedOnceAndOffersKeepTheirSpacing) {
  Engine e;
  e.cb.copy_text("a");
  e.update(ms(0));
  e.cb.copy_text("ab");
  e.update(ms(30));
  e.cb.copy_text("abc");
  e.update(ms(60));
  EXPECT_EQ(next_engine_deadline(e.s), ms(100));  // from the burst's first change
  EXPECT_EQ(e.tick(ms(99)), "");
  // Only the last of the three copies goes out. The e after the size marks text pushed along with
  // its offer, so a data chunk follows at once.
  EXPECT_EQ(e.tick(ms(100)), "SendOffer(tid=1 [text:3e]); SendDataChunk(tid=1 off=0 n=3 last)");
  // A change 50 ms after the offer is measured from its own first change.
  e.cb.copy_text("x");
  e.update(ms(150));
  EXPECT_EQ(next_engine_deadline(e.s), ms(250));
  EXPECT_EQ(e.tick(ms(249)), "");
  EXPECT_EQ(
      e.tick(ms(250)),
      "CancelData(tid=1 text); SendOffer(tid=2 [text:1e]); SendDataChunk(tid=2 off=0 n=1 last)");
  // An offer sent after a burst began holds the burst back until 100 ms after that offer.
  e.cb.copy_text("y");
  e.update(ms(300));
  // Set by hand to separate the two waits: the burst alone would be due at 300 + 100 = 400 ms, the
  // spacing gives 350 + 100 = 450 ms, and the later one wins.
  e.s.last_offer_sent = ms(350);
  EXPECT_EQ(next_engine_deadline(e.s), ms(450));
  EXPECT_EQ(e.tick(ms(449)), "");
  EXPECT_EQ(
      e.tick(ms(450)),
      "CancelData(tid=2 text); SendOffer(tid=3 [text:1e]); SendDataChunk(tid=3 off=0 n=1 last)");
  // The same sequence number again is no change.
  e.update(ms(500));
  // Had the repeated update counted as a change, its offer would have been due at 600 ms.
  EXPECT_EQ(e.tick(ms(700)), "");
}

TEST(ClipLocal, ASnapshotTakenAfterTheWindowsDebounceCountsFromTheFirstChange) {
  Engine e;
  // The window thread saw the change at 0 and read the snapshot at 100: the offer goes at once,
  // not 100 ms later again.
  e.cb.copy_text("a");
  // Called directly because the last argument, the time of the first change, is what this test
  // varies: 0 + 100 ms makes the offer due at the very time of the snapshot.
  EXPECT_EQ(str(on_clipboard_update(e.s, ms(100), e.cb, {}, ms(0))), "");
  EXPECT_EQ(next_engine_deadline(e.s), ms(100));
  EXPECT_EQ(e.tick(ms(100)), "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last)");
  // A first change that claims to lie ahead of the snapshot is taken as the snapshot's time.
  e.cb.copy_text("b");
  EXPECT_EQ(str(on_clipboard_update(e.s, ms(300), e.cb, {}, ms(900))), "");
  // The claimed 900 ms is cut back to the snapshot's 300 ms, so the offer is due at 400 ms and not
  // at 1000 ms.
  EXPECT_EQ(next_engine_deadline(e.s), ms(400));
}

// One clipboard content under one set of limits, with the exact outputs expected from the tick 100
// ms after the copy. The rich map is keyed by format kind.
struct OfferCase {
  const char* name;
  ClipSessionSettings settings;
  ClipboardSnapshot snap;
  std::map<std::uint32_t, Bytes> rich;
  const char* outputs;
};

ClipboardSnapshot text_snap(std::size_t n) {
  ClipboardSnapshot s;
  s.text = std::string(n, 'x');
  return s;
}

TEST(ClipLocal, OfferEntriesByContent) {
  ClipSessionSettings small_formats;
  small_formats.max_format_bytes = 100;
  ClipSessionSettings no_formats;
  // Zero turns the rich formats off; it does not mean unlimited. Even a 50-byte PNG is left out of
  // the offer.
  no_formats.max_format_bytes = 0;
  ClipSessionSettings inline10;
  inline10.max_inline_bytes = 10;
  // Carries text and a file path, so the empty entry list in its case shows that the history flag
  // holds back both, and the lack of WalkFiles that the paths are not even looked at.
  ClipboardSnapshot history0 = text_snap(5);
  history0.history_present = true;
  history0.files = {"/tmp/a"};
  ClipboardSnapshot cloud1 = text_snap(5);
  cloud1.cloud_present = true;
  cloud1.cloud_value = 1;
  // Holds no text, only the flag that there was too much of it. It must come out like text over
  // the inline limit: an offer without a text entry.
  ClipboardSnapshot big;
  big.text_too_large = true;
  ClipboardSnapshot nothing;
  ClipboardSnapshot empty_text;
  empty_text.text = "";
  const OfferCase cases[] = {
      {"eager text at 65536",
       {},
       text_snap(65536),
       {},
       "SendOffer(tid=1 [text:65536e]); SendDataChunk(tid=1 off=0 n=65536 last)"},
      {"lazy text at 65537", {}, text_snap(65537), {}, "SendOffer(tid=1 [text:65537])"},
      {"text above the inline limit", inline10, text_snap(11), {}, "SendOffer(tid=1 [])"},
      {"too large text with html",
       inline10,
       text_snap(11),
       {{kind::kHtml, Bytes(20, 1)}},
       "SendOffer(tid=1 [html:20])"},
      {"flagged text", {}, big, {}, "SendOffer(tid=1 [])"},
      {"history 0 excludes, no walk", {}, history0, {}, "SendOffer(tid=1 [])"},
      {"cloud 1 does not exclude",
       {},
       cloud1,
       {},
       "SendOffer(tid=1 [text:5e]); SendDataChunk(tid=1 off=0 n=5 last)"},
      {"no rich formats at 0",
       no_formats,
       nothing,
       {{kind::kPng, png_bytes(50)}},
       "SendOffer(tid=1 [])"},
      {"png above the format limit",
       small_formats,
       nothing,
       {{kind::kPng, png_bytes(101)}},
       "SendOffer(tid=1 [])"},
      {"png at the format limit",
       small_formats,
       nothing,
       {{kind::kPng, png_bytes(100)}},
       "SendOffer(tid=1 [png:100])"},
      {"empty text", {}, empty_text, {}, "SendOffer(tid=1 [])"},
      {"rich kinds in order",
       {},
       text_snap(70000),
       {{kind::kHtml, Bytes(3, 1)}, {kind::kRtf, Bytes(4, 1)}, {kind::kDib, Bytes(5, 1)}},
       "SendOffer(tid=1 [text:70000,html:3,rtf:4,dib:5])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.settings);
    e.cb.copy(c.snap, c.rich);
    e.update(ms(0));
    EXPECT_EQ(e.tick(ms(100)), c.outputs);
    // An offer with no entries is still a real one: it takes a tid, is sent and becomes the local
    // offer.
    ASSERT_TRUE(e.s.local_offer);
    EXPECT_EQ(e.s.pending_files_offer.has_value(), false);
  }
}

TEST(ClipLocal, OfferCarriesTheOwnerMarker) {
  Engine e;
  // The comma operator runs the copy and the update before the tick. The tick is called on the
  // state directly because the test needs the output objects, not their printed form.
  auto outs = (e.cb.copy_text("hi"), e.update(0), on_timer_tick(e.s, ms(100)));
  ASSERT_FALSE(outs.empty());
  const auto& o = std::get<out::SendOffer>(outs[0]).offer;
  const auto m = owner_marker(kToken, 1);
  EXPECT_EQ(o.owner_marker, Bytes(m.begin(), m.end()));
  EXPECT_EQ(o.owner_marker[0], 0x88);  // little-endian token first
  EXPECT_EQ(o.owner_marker[8], 1);     // then the generation
}

TEST(ClipLocal, OwnContentPauseAndDirectionAreNeverOffered) {
  {
    Engine e;
    e.cb.copy_text("mine");
    const auto m = owner_marker(kToken, 7);
    // The marker bears this engine's own token, as the offer markers in the test above do. That is
    // enough to hold the content back, whatever time passes.
    e.cb.content.marker = m;
    e.update(ms(0));
    EXPECT_EQ(e.tick(ms(500)), "");
  }
  {
    // Copied while paused: resuming does not offer it.
    Engine e;
    e.in(in::Pause{true}, 0);
    e.cb.copy_text("secret");
    e.update(ms(10));
    e.in(in::Pause{false}, ms(20));
    EXPECT_EQ(e.tick(ms(500)), "");
    // The change made during the pause was still noted as seen. If the sequence number had stayed
    // behind, the same content would look new after resuming.
    EXPECT_EQ(e.s.last_sequence, e.cb.seq);
  }
  {
    ClipSessionSettings to_host;
    // What this engine copies would travel to the client, so a session that only allows the way to
    // the host leaves it nothing to offer.
    to_host.direction = ClipboardDirection::ToHost;
    Engine e(to_host);
    e.cb.copy_text("x");
    e.update(0);
    EXPECT_FALSE(e.cb.read_allowed);  // the local clipboard is not read
    EXPECT_EQ(e.tick(ms(500)), "");
  }
}

TEST(ClipLocal, LastTidIsNotWrapped) {
  ClipSessionSettings near_end;
  // This is the number before the first offer, not the first offer's own: the offer takes the next
  // one, 4294967295, the largest a 32-bit tid can hold.
  near_end.first_offer_tid = 4294967294u;
  Engine e(near_end);
  EXPECT_EQ(e.offer_text("a", ms(0)),
            "SendOffer(tid=4294967295 [text:1e]); SendDataChunk(tid=4294967295 off=0 n=1 last)");
  // One more tid would wrap to 0, so no offer is made. The earlier text push is still cancelled,
  // since its content has been replaced; the third copy then finds nothing left to cancel.
  EXPECT_EQ(e.offer_text("b", ms(1000)), "CancelData(tid=4294967295 text)");
  EXPECT_EQ(e.offer_text("c", ms(2000)), "");
  // The session's end starts the count again.
  end_clip_session(e.s);
  EXPECT_EQ(e.s.offer_tid, 0u);
  activate_sync(e.s, e.cb.seq);
  EXPECT_EQ(e.offer_text("d", ms(3000)),
            "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last)");
}

// The paths need not exist: the engine only asks for a walk, and the test supplies the result. The
// one-byte text shows what is still offered when the files are dropped.
ClipboardSnapshot files_snap(std::size_t paths) {
  ClipboardSnapshot s;
  s.text = "t";
  for (std::size_t i = 0; i < paths; ++i) s.files.push_back("/tmp/f" + std::to_string(i));
  return s;
}

TEST(ClipLocal, FilesWalkResults) {
  struct Case {
    const char* name;
    ClipSessionSettings settings;
    ClipWalkResult result;
    const char* outputs;
  };
  ClipSessionSettings many;
  // Deliberately above kMaxFileEntries, so the fixed maximum of 10000 applies and not the setting.
  many.max_file_entries = 50000;
  ClipSessionSettings capped;
  capped.max_file_group_bytes = 1000;
  // In the expected notices reason 0 stands for the entry count, 1 for the byte total and 2 for
  // the list. Whichever limit is hit, only the files entry is lost and the text is offered as
  // usual. A walk that finds nothing drops the files without a notice.
  const Case cases[] = {
      {"listed",
       {},
       ClipWalkResult::held(3, 999),
       "SendOffer(tid=1 [text:1e,files:999]); SendDataChunk(tid=1 off=0 n=1 last)"},
      {"no byte limit",
       {},
       ClipWalkResult::held(3, 1ull << 50),
       "SendOffer(tid=1 [text:1e,files:1125899906842624]); SendDataChunk(tid=1 off=0 n=1 last)"},
      {"entries above 10000", many, ClipWalkResult::held(10001, 5),
       "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last); "
       "LocalFilesTooBig(limit=10000 tid=1 reason=0)"},
      {"bytes above the limit", capped, ClipWalkResult::held(2, 1001),
       "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last); "
       "LocalFilesTooBig(limit=1000 tid=1 reason=1)"},
      {"walk stopped at the list",
       {},
       ClipWalkResult::too_big(ClipWalkLimit::List),
       "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last); "
       "LocalFilesTooBig(limit=16777216 tid=1 reason=2)"},
      {"nothing found",
       {},
       ClipWalkResult::held(0, 0),
       "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last)"},
      {"nothing to walk",
       {},
       ClipWalkResult::empty(),
       "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.settings);
    e.cb.copy(files_snap(3));
    e.update(0);
    const std::uint32_t limit = std::min(c.settings.max_file_entries, kMaxFileEntries);
    // The whole offer waits for the walk, text included; the tick sends nothing but the walk
    // order.
    EXPECT_EQ(e.tick(ms(100)), "WalkFiles(tid=1 paths=3 limit=" + std::to_string(limit) + ")");
    // A result is matched by tid. One for tid 2 must leave the pending offer of tid 1 in place, or
    // the next line would have nothing to complete.
    EXPECT_EQ(e.in(in::FilesWalked{2, c.result}, ms(110)), "");  // a foreign result
    EXPECT_EQ(e.in(in::FilesWalked{1, c.result}, ms(120)), c.outputs);
    EXPECT_FALSE(e.s.pending_files_offer);
    // The first matching result used up the pending offer, so a second one cannot send it twice.
    EXPECT_EQ(e.in(in::FilesWalked{1, c.result}, ms(130)), "");  // late
  }
}

TEST(ClipLocal, FilesWalkDeadlineAndPathLimit) {
  {
    Engine e;
    e.cb.copy(files_snap(2));
    e.update(0);
    e.tick(ms(100));
    // The five seconds run from the tick that ordered the walk, not from the copy: 100 + 5000 =
    // 5100 ms.
    EXPECT_EQ(next_engine_deadline(e.s), ms(100) + sec(5));
    EXPECT_EQ(e.tick(ms(5099)), "");
    EXPECT_EQ(e.tick(ms(5100)),
              "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last); "
              "LocalFilesTooBig(limit=3000 tid=1 reason=3)");
  }
  {
    Engine e;
    // The path count alone exceeds 10000, so no walk is ordered and the text offer leaves on the
    // same tick with the notice.
    e.cb.copy(files_snap(10001));
    e.update(0);
    EXPECT_EQ(e.tick(ms(100)),
              "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last); "
              "LocalFilesTooBig(limit=10000 tid=1 reason=0)");
  }
  {
    ClipSessionSettings no_files;
    // Zero switches files off: neither a walk nor a too-big notice, just the text.
    no_files.max_file_entries = 0;
    Engine e(no_files);
    e.cb.copy(files_snap(2));
    e.update(0);
    EXPECT_EQ(e.tick(ms(100)), "SendOffer(tid=1 [text:1e]); SendDataChunk(tid=1 off=0 n=1 last)");
  }
}

// ---- serving the peer's requests ----

struct ServeCase {
  const char* name;
  std::function<void(Engine&)> setup;
  in::PeerRequest req;
  const char* outputs;
};

// Takes the request by value, so each case edits its own copy.
in::PeerRequest with(in::PeerRequest r, std::function<void(proto::ClipboardDataRequest&)> f) {
  f(r.request);
  return r;
}

TEST(ClipLocal, ServingRequests) {
  // Leaves the engine with offer tid 1 made. Cases use 70000 bytes because that is above the 65536
  // push size: nothing is in flight, so the answer has no CancelData in front. A length of 0 gives
  // no text entry, leaving just the rich formats.
  auto offer = [](Engine& e, std::size_t text_len, std::map<std::uint32_t, Bytes> rich) {
    ClipboardSnapshot s;
    s.text = std::string(text_len, 'y');
    e.cb.copy(s, std::move(rich));
    e.update(0);
    e.tick(ms(100));
  };
  const ServeCase cases[] = {
      {"text", [&](Engine& e) { offer(e, 70000, {}); }, request(1, kind::kText),
       "SendData(tid=1 text n=70000)"},
      {"text with an offset", [&](Engine& e) { offer(e, 70000, {}); },
       with(request(1, kind::kText), [](auto& r) { r.offset = 10; }), "RefuseRequest(0x0110)"},
      {"text with a name", [&](Engine& e) { offer(e, 70000, {}); },
       with(request(1, kind::kText), [](auto& r) { r.custom_name = "x"; }),
       "RefuseRequest(0x0110)"},
      {"another tid", [&](Engine& e) { offer(e, 70000, {}); }, request(2, kind::kText),
       "RefuseRequest(0x0110)"},
      {"a kind not offered", [&](Engine& e) { offer(e, 70000, {}); }, request(1, kind::kPng),
       "RefuseRequest(0x0110)"},
      {"changed since the offer",
       [&](Engine& e) {
         offer(e, 70000, {});
         // No update follows, so the engine has not been told of the change and must notice it
         // while serving the request.
         e.cb.copy_text("newer");
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"cannot open",
       [&](Engine& e) {
         offer(e, 70000, {});
         e.cb.can_open = false;
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"owned meanwhile",
       [&](Engine& e) {
         offer(e, 70000, {});
         e.cb.owned = true;
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"excluded meanwhile",
       [&](Engine& e) {
         offer(e, 70000, {});
         e.cb.content.exclude_present = true;
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"text at the inline limit",
       [&](Engine& e) {
         e.s.max_inline_bytes = 70000;
         offer(e, 70000, {});
       },
       request(1, kind::kText), "SendData(tid=1 text n=70000)"},
      {"text one byte above",
       [&](Engine& e) {
         offer(e, 70000, {});
         // Lowered only after the offer. Set earlier, the text would not have been listed and the
         // answer would be 0x0110 for a kind not offered, not 0x0111 for size.
         e.s.max_inline_bytes = 69999;
       },
       request(1, kind::kText), "RefuseRequest(0x0111)"},
      {"png",
       [&](Engine& e) {
         offer(e, 0, {{kind::kPng, png_bytes(300)}});
       },
       request(1, kind::kPng), "SendData(tid=1 png n=300)"},
      {"png changed during the read",
       [&](Engine& e) {
         offer(e, 0, {{kind::kPng, png_bytes(300)}});
         // Bytes read while the clipboard changes may not belong to the offer, so they are thrown
         // away and the request refused.
         e.cb.change_during_read = true;
       },
       request(1, kind::kPng), "RefuseRequest(0x0110)"},
      {"png gone",
       [&](Engine& e) {
         offer(e, 0, {{kind::kPng, png_bytes(300)}});
         e.cb.data.clear();
       },
       request(1, kind::kPng), "RefuseRequest(0x0110)"},
      {"png above the format limit",
       [&](Engine& e) {
         offer(e, 0, {{kind::kPng, png_bytes(300)}});
         e.s.max_format_bytes = 299;
       },
       request(1, kind::kPng), "RefuseRequest(0x0111)"},
      {"files without files", [&](Engine& e) { offer(e, 5, {}); }, request(1, kind::kFiles),
       "RefuseRequest(0x0110)"},
      {"paused",
       [&](Engine& e) {
         offer(e, 70000, {});
         e.in(in::Pause{true}, ms(200));
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"secure desktop",
       [&](Engine& e) {
         offer(e, 70000, {});
         on_secure_desktop(e.s, true, ms(200));
       },
       request(1, kind::kText), "RefuseRequest(0x0110)"},
      {"direction to_host only", [&](Engine& e) { e.s.direction = kToHostBit; },
       request(1, kind::kText), "DirectionViolation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    c.setup(e);
    EXPECT_EQ(e.in(c.req, ms(300)), c.outputs);
  }
}

TEST(ClipLocal, RepeatedRequestsAndTheReadLimit) {
  Engine e;
  ClipboardSnapshot s;
  e.cb.copy(s, {{kind::kPng, png_bytes(40)}, {kind::kHtml, Bytes(30, 'h')}});
  e.update(0);
  e.tick(ms(100));
  EXPECT_EQ(e.in(request(1, kind::kPng), ms(200)), "SendData(tid=1 png n=40)");
  // Asking again for the same format cancels the earlier transfer first, then reads and sends the
  // bytes anew.
  EXPECT_EQ(e.in(request(1, kind::kPng), ms(210)),
            "CancelData(tid=1 png); SendData(tid=1 png n=40)");
  for (int i = 0; i < 6; ++i) e.in(request(1, kind::kHtml), ms(220));
  // Two PNG reads and six HTML reads: the limit of 8 counts across formats, and repeats are not
  // served from a cache.
  EXPECT_EQ(e.cb.reads, 8u);
  EXPECT_EQ(e.in(request(1, kind::kHtml), ms(230)), "RefuseRequest(0x0110)");
  EXPECT_EQ(e.cb.reads, 8u);  // the ninth is not read
}

TEST(ClipLocal, ServingFilesAfterTheWalk) {
  Engine e;
  e.cb.copy(files_snap(1));
  e.update(0);
  e.tick(ms(100));
  e.in(in::FilesWalked{1, ClipWalkResult::held(1, 10)}, ms(110));
  // The text push is abandoned for the files.
  EXPECT_EQ(e.in(request(1, kind::kFiles), ms(120)), "CancelData(tid=1 text); ServeFiles(tid=1)");
  // A files request with a length limit is refused, though the same request without one was served
  // just before.
  EXPECT_EQ(e.in(with(request(1, kind::kFiles), [](auto& r) { r.max_len = 1; }), ms(130)),
            "RefuseRequest(0x0110)");
}

}  // namespace
}  // namespace zv::clipboard::test
