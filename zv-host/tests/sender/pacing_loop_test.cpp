// The pacing loop turned by hand on explicit times: frame admission and refusal, slice
// packetization with parity, release by kind, repairs, pointer positions, frame records,
// audio, the loop's timing checks and its end.
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LogCapture;
using testing::LoopRig;
using testing::make_frame;
using transport::Channel;
namespace media = transport::media;

std::vector<media::MediaHeader> video_headers(const testing::RecordingLink& link) {
  std::vector<media::MediaHeader> out;
  for (const auto& s : link.of(Channel::Video)) out.push_back(testing::header_of(s.bytes));
  return out;
}

TEST(FrameAdmission, KeyFrameClearsOlderFramesAndIsAdmittedOverAFullQueue) {
  LogCapture log;
  LoopRig rig(400'000, 40);  // cap 3000 bytes, hard limit 6000
  rig.start();
  rig.link->full = true;                   // nothing leaves
  rig.feed(make_frame(1, {5000}, false));  // 5 datagrams, 5120 bytes: below 6000
  rig.feed(make_frame(2, {1000}, false));  // 1024 bytes more: 6144
  rig.feed(make_frame(3, {1000}, false));  // refused
  EXPECT_EQ(rig.setup.counters->frames_refused.get(), 1u);
  EXPECT_EQ(rig.setup.counters->refused_frames_summary.get(), 1u);
  const auto refused = log.with("кадр не положен: очередь выше жёсткого предела");
  ASSERT_EQ(refused.size(), 1u) << log.all();
  EXPECT_NE(refused[0].find("frame_id=3"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("cap_bytes=3000"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("hard_bytes=6000"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("queued_bytes=6144"), std::string::npos) << refused[0];
  const auto commands = rig.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::agent_cmd::RequestIdr>(commands[0]));
  // The refused frame's record goes at once, as never sent.
  ASSERT_EQ(rig.committed.size(), 1u);
  EXPECT_EQ(rig.committed[0].first.frame_id, 3u);
  EXPECT_FALSE(rig.committed[0].first.accepted);
  EXPECT_EQ(rig.committed[0].second, 0u);

  log.clear();
  rig.feed(make_frame(4, {2000}, true));
  const auto freed = log.with("ключевой кадр: очередь освобождена от старых кадров");
  ASSERT_EQ(freed.size(), 1u) << log.all();
  EXPECT_NE(freed[0].find("freed=6144"), std::string::npos) << freed[0];
  EXPECT_EQ(rig.setup.counters->purged_stale_bytes.get(), 6144u);
  EXPECT_EQ(rig.loop->pacer().total_queued(), 2048u);  // only the key frame is left
  // The controller no longer waits for the six datagrams thrown away.
  EXPECT_EQ(rig.controller->forgotten, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

  rig.link->full = false;
  rig.run_for(60);
  const auto sent = video_headers(*rig.link);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame_id, 4u);
  EXPECT_EQ(sent[0].seq, 6u);
  // Its last datagram closes the older records (never sent) and its own.
  ASSERT_EQ(rig.committed.size(), 4u);
  EXPECT_EQ(rig.committed[1].first.frame_id, 1u);
  EXPECT_EQ(rig.committed[1].second, 0u);
  EXPECT_EQ(rig.committed[2].first.frame_id, 2u);
  EXPECT_EQ(rig.committed[3].first.frame_id, 4u);
  EXPECT_NE(rig.committed[3].second, 0u);
  EXPECT_EQ(rig.setup.counters->main_key_frames.get(), 1u);
  EXPECT_EQ(log.count("IDR отправлен клиенту"), 1u);
}

TEST(FrameAdmission, RefusalsAskForANewEntryPointWithinTheWindow) {
  LogCapture log;
  LoopRig rig(400'000, 40);
  rig.start();
  rig.link->full = true;
  rig.feed(make_frame(1, {7000}, false));  // admitted: the queue was empty
  rig.feed(make_frame(2, {100}, false));   // refused at t
  rig.t += 300 * kMs;
  rig.feed(make_frame(3, {100}, false));  // 300 ms later: deferred
  rig.t += 300 * kMs;
  rig.feed(make_frame(4, {100}, false));  // 600 ms after the first request: asked again
  auto commands = rig.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::agent_cmd::RequestIdr>(commands[0]));
  EXPECT_TRUE(std::holds_alternative<proto::agent_cmd::RequestIdr>(commands[1]));
  EXPECT_EQ(log.count("хост просит IDR сам — отложен до конца окна"), 1u) << log.all();
  EXPECT_EQ(log.count("command=RequestIdr"), 2u) << log.all();
  EXPECT_EQ(rig.setup.counters->frames_refused.get(), 3u);

  // With the viewer reporting long-term references each refusal names its frame.
  rig.setup.counters->ltr_reporting = 1;
  rig.feed(make_frame(5, {100}, false));
  rig.feed(make_frame(6, {100}, false));
  commands = rig.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<proto::agent_cmd::FrameRefused>(commands[0]).frame_id.value, 5u);
  EXPECT_EQ(std::get<proto::agent_cmd::FrameRefused>(commands[1]).frame_id.value, 6u);

  // A refused frame stays refused for all its slices, even once the queue has drained.
  rig.link->full = false;
  rig.setup.counters->ltr_reporting = 0;
  auto seven = make_frame(7, {100, 100}, false);
  rig.turn({PaceEvent::Kind::Slice, std::move(seven[0])});
  rig.run_for(300);
  EXPECT_EQ(rig.loop->pacer().total_queued(), 0u);
  const auto before = rig.link->of(Channel::Video).size();
  rig.turn({PaceEvent::Kind::Slice, std::move(seven[1])});
  rig.run_for(5);
  EXPECT_EQ(rig.link->of(Channel::Video).size(), before);
  EXPECT_EQ(rig.setup.counters->frames_refused.get(), 6u);
}

TEST(FrameAdmission, AnAvc444RefusalCountsAnAuxChainLossUnlessTheAuxIsPaused) {
  LoopRig rig(400'000, 40);
  rig.setup.media->avc444 = std::make_shared<std::atomic<bool>>(true);
  rig.start();
  rig.link->full = true;
  rig.feed(make_frame(1, {7000}, false));
  rig.feed(make_frame(2, {100}, false));
  EXPECT_EQ(rig.setup.counters->aux_chain_losses.get(), 1u);
  rig.setup.counters->aux_paused = 1;
  rig.feed(make_frame(3, {100}, false));
  EXPECT_EQ(rig.setup.counters->aux_chain_losses.get(), 1u);
  EXPECT_EQ(rig.setup.counters->frames_refused.get(), 2u);
}

TEST(SlicePacketization, MoreThan4096DatagramsIsRefusedWithItsText) {
  LogCapture log;
  LoopRig rig;
  rig.start();
  rig.link->full = true;
  ASSERT_EQ(rig.loop->payload_max(), 1132u);
  rig.feed(make_frame(1, {5'000'000}, false));  // 4417 datagrams
  const auto lines = log.with("слайс не нарезан");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  EXPECT_NE(
      lines[0].find("слайс 5000000 байт не режется в предел фрагментов (максимум 4636672 байт)"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(rig.setup.counters->send_errors.get(), 1u);
  EXPECT_EQ(rig.loop->pacer().total_queued(), 0u);
  // The frame's last slice failed: the frame gets no completion.
  EXPECT_TRUE(rig.committed.empty());
  EXPECT_EQ(rig.loop->pending_records(), 0u);
  EXPECT_EQ(rig.setup.counters->frames_sent.get(), 0u);

  rig.feed(make_frame(2, {4'636'672}, true));  // exactly 4096 datagrams
  EXPECT_EQ(rig.loop->next_seq(), 4096u);
  EXPECT_EQ(rig.loop->pacer().total_queued(), 4'636'672u + 4096u * 24u);
  EXPECT_EQ(rig.setup.counters->frames_sent.get(), 1u);
}

TEST(SlicePacketization, ProtectedFramesCarryParityAfterTheirLastSlice) {
  LoopRig rig;
  rig.setup.fec_active = true;
  rig.setup.fec_ratio = 0.05;
  rig.start();
  // The session's first slice (sequence number 0) never opens a block, even on a key frame.
  rig.feed(make_frame(1, {3000, 3000, 3000, 3000}, true));
  EXPECT_EQ(rig.loop->next_seq(), 12u);
  EXPECT_EQ(rig.loop->fec().stats().blocks, 0u);
  rig.run_for(30);  // out before the next key frame would clear it away

  rig.feed(make_frame(2, {3000, 3000, 3000, 3000}, true));
  const std::size_t r = transport::fec::fec_recovery_count(12, 0.05);
  ASSERT_GE(r, 2u);
  EXPECT_EQ(rig.loop->next_seq(), 24u + r);
  EXPECT_EQ(rig.loop->fec().stats().blocks, 1u);
  EXPECT_EQ(rig.setup.counters->fec_blocks.get(), 1u);
  EXPECT_EQ(rig.setup.counters->fec_parity_packets.get(), r);
  rig.run_for(100);
  const auto sent = rig.link->of(Channel::Video);
  ASSERT_EQ(sent.size(), 24u + r);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto h = testing::header_of(sent[i].bytes);
    EXPECT_EQ(h.seq, i) << i;  // every datagram in order, parity right behind the frame
    if (i < 12) {
      EXPECT_EQ(h.fec_base_seq, 0u);
      EXPECT_LE(sent[i].bytes.size(), 24u + 1132u);
    } else if (i < 24) {
      EXPECT_EQ(h.fec_base_seq, 12u) << i;
      EXPECT_LE(sent[i].bytes.size(), 24u + 1116u) << i;  // 16 bytes less, made even
      EXPECT_FALSE(h.flags & media::kFlagFecParity);
    } else {
      EXPECT_TRUE(h.flags & media::kFlagFecParity) << i;
      EXPECT_EQ(h.fec_base_seq, 12u);
      EXPECT_EQ(h.frame_id, 2u);
      EXPECT_EQ(h.frag_count, 12u + r);
    }
  }
  EXPECT_EQ(testing::header_of(sent[14].bytes).frag_index, 2u);

  // A picture whose slices stop coming closes its block without parity.
  const auto skipped = rig.loop->fec().stats().skipped;
  auto three = make_frame(3, {3000, 3000}, true);
  rig.turn({PaceEvent::Kind::Slice, std::move(three[0])});
  const auto seq_after_slice = rig.loop->next_seq();
  rig.feed(make_frame(4, {3000}, false, slice_flag::kProtect));
  EXPECT_EQ(rig.loop->fec().stats().skipped, skipped + 1);
  EXPECT_EQ(rig.loop->fec().stats().blocks, 2u);  // frame 4 asked for protection itself
  EXPECT_GT(rig.loop->next_seq(), seq_after_slice + 3);
}

TEST(SlicePacketization, PayloadSizeChangesOnlyBetweenFrames) {
  LogCapture log;
  LoopRig rig;
  rig.link->payload = 1000;
  rig.start();
  ASSERT_EQ(rig.loop->payload_max(), 1000u);
  auto one = make_frame(1, {2500, 2500}, false);
  rig.turn({PaceEvent::Kind::Slice, std::move(one[0])});
  rig.link->payload = 1500;  // the path grew in the middle of a frame
  rig.turn({PaceEvent::Kind::Slice, std::move(one[1])});
  rig.run_for(20);
  for (const auto& s : rig.link->of(Channel::Video)) EXPECT_LE(s.bytes.size(), 1024u);
  // At the frame's end it is taken: 1500 is held at 1132.
  EXPECT_EQ(rig.loop->payload_max(), 1132u);
  EXPECT_EQ(log.count("PMTU обновлён"), 1u) << log.all();

  LoopRig other;
  other.link->payload = 1000;
  other.start();
  other.feed(make_frame(1, {2500}, false));
  other.link->payload = 1500;
  other.feed(make_frame(2, {2500}, false));
  EXPECT_EQ(other.loop->payload_max(), 1132u);
  const auto applied = log.with("PMTU применён на границе кадра");
  ASSERT_EQ(applied.size(), 1u) << log.all();
  EXPECT_NE(applied[0].find("payload_max=1132"), std::string::npos);
  other.link->payload = 1100;  // smaller than the minimum: left as it is
  other.feed(make_frame(3, {2500}, false));
  EXPECT_EQ(other.loop->payload_max(), 1132u);
  EXPECT_EQ(other.setup.counters->max_mtu.get(), 1280u);
}

// The main slices of an AVC444 pair go out marked as such (the viewer then waits for the
// aux picture before it takes the frame), read from the session's flag at each slice: not the
// aux slices, not a main picture sent alone while the aux is paused, and nothing once the
// session streams one 4:2:0 stream.
TEST(SlicePacketization, TheMainSlicesOfAnAvc444PairAreMarkedAsThePairsMain) {
  const auto session_avc444 = std::make_shared<std::atomic<bool>>(true);
  LoopRig rig;
  rig.setup.media->avc444 = session_avc444;
  rig.start();
  // One frame: two main slices, then an aux key slice carrying the frame block.
  auto pair = [](std::uint32_t frame, std::uint8_t main_flags) {
    auto slices = make_frame(frame, {300, 300}, false, main_flags);
    slices.back().block.reset();
    for (auto& aux : make_frame(frame, {300}, true, slice_flag::kAux))
      slices.push_back(std::move(aux));
    return slices;
  };
  rig.feed(pair(1, 0));
  rig.feed(make_frame(2, {300, 300}, false, slice_flag::kMainAlone));
  session_avc444->store(false);  // the agent fell back to 4:2:0
  rig.feed(make_frame(3, {300}, false));
  rig.run_for(20);

  struct Expected {
    std::uint32_t frame;
    std::uint8_t flags;  // of the view and the pair, of each datagram in order
  };
  const std::vector<Expected> expected{{1, media::kFlagPairMain},
                                       {1, media::kFlagPairMain},
                                       {1, media::kFlagAuxView | media::kFlagKeyframe},
                                       {2, 0},
                                       {2, 0},
                                       {3, 0}};
  const auto headers = video_headers(*rig.link);
  ASSERT_EQ(headers.size(), expected.size());
  constexpr std::uint8_t kShown = media::kFlagPairMain | media::kFlagAuxView | media::kFlagKeyframe;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].frame_id, expected[i].frame) << i;
    EXPECT_EQ(headers[i].flags & kShown, expected[i].flags) << i;
  }
}

TEST(DatagramRelease, VideoIsStampedAtReleaseAccountedAndKeptForRepairs) {
  LoopRig rig;
  rig.start();
  rig.link->full = true;
  rig.link->epoch = 5;
  rig.feed(make_frame(1, {3000}, true));
  rig.link->full = false;
  rig.link->epoch = 777;
  rig.run_for(5);
  auto sent = rig.link->of(Channel::Video);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(media::load_u32(&s.bytes[20]), 777u);
  EXPECT_EQ(rig.controller->sent, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(rig.loop->send_history().counters().stored, 3u);
  EXPECT_EQ(rig.setup.counters->video_datagrams.get(), 3u);
  EXPECT_EQ(rig.setup.counters->video_bytes.get(), 3072u);
  ASSERT_EQ(rig.committed.size(), 1u);
  EXPECT_NE(rig.committed[0].second, 0u);

  // A repair copy: flagged, stamped anew, told to the controller again, not stored again.
  rig.link->epoch = 999;
  rig.setup.repairs->try_send(NackEntry{1, 1});
  rig.setup.repairs->try_send(NackEntry{2, 9});   // wrong frame tag
  rig.setup.repairs->try_send(NackEntry{50, 1});  // never sent
  rig.run_for(2);
  sent = rig.link->of(Channel::Video);
  ASSERT_EQ(sent.size(), 4u);
  const auto& copy = sent[3].bytes;
  EXPECT_EQ(testing::header_of(copy).seq, 1u);
  EXPECT_TRUE(copy[1] & media::kFlagRetransmit);
  EXPECT_EQ(media::load_u32(&copy[20]), 999u);
  EXPECT_TRUE(std::equal(copy.begin() + 24, copy.end(), sent[1].bytes.begin() + 24));
  EXPECT_EQ(rig.controller->sent, (std::vector<std::uint32_t>{0, 1, 2, 1}));
  EXPECT_EQ(rig.loop->send_history().counters().stored, 3u);
  EXPECT_EQ(rig.setup.counters->retx_sent.get(), 1u);
  EXPECT_EQ(rig.setup.counters->retx_rejected.get(), 2u);
  EXPECT_EQ(rig.setup.counters->retx_rejected_pacer_full.get(), 0u);
}

// The connection may hold video datagrams back after the pacer released them (the QUIC
// library's own congestion window): on a link that tells when each left, the controller counts
// the send then, in the order they left, and a datagram dropped unsent as never sent.
TEST(DatagramRelease, OnALinkThatReportsDeparturesTheControllerCountsTheDeparture) {
  LoopRig rig;
  rig.start();
  rig.link->departures = true;
  rig.feed(make_frame(1, {3000}, true));
  rig.run_for(5);
  const std::uint64_t released = rig.t;
  ASSERT_EQ(rig.link->of(Channel::Video).size(), 3u);
  ASSERT_EQ(rig.link->queued_ids.size(), 3u);
  EXPECT_EQ(rig.link->queued_ids[0].first, (std::uint64_t{1} << 32) | 0u);
  EXPECT_TRUE(rig.controller->sent.empty()) << "nothing has left yet";
  // Nothing left to pace, but the loop does not rest while the departures are due.
  EXPECT_EQ(rig.loop->pacer().total_queued(), 0u);
  EXPECT_FALSE(rig.loop->quiet(rig.t));
  // The record of the frame and the repair store still take the release.
  EXPECT_EQ(rig.loop->send_history().counters().stored, 3u);
  ASSERT_EQ(rig.committed.size(), 1u);

  rig.t += 12 * kMs;
  rig.link->depart(4 * kMs);  // left 8 ms after the release
  rig.link->depart(6 * kMs);  // told as earlier than the one before it: counted with it
  rig.link->depart(1 * kMs, false);
  rig.tick();
  EXPECT_EQ(rig.controller->sent, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(rig.controller->sent_at,
            (std::vector<transport::cc::MonoNs>{released + 8 * kMs, released + 8 * kMs}));
  EXPECT_EQ(rig.controller->forgotten, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(rig.setup.counters->video_datagrams.get(), 3u);
  EXPECT_TRUE(rig.loop->quiet(rig.t));

  // A link that tells nothing: the release is the send, as before.
  LoopRig plain;
  plain.start();
  plain.feed(make_frame(1, {1000}, true));
  plain.run_for(3);
  EXPECT_EQ(plain.controller->sent, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(plain.controller->sent_at.size(), 1u);
  EXPECT_LE(plain.controller->sent_at[0], plain.t);
}

TEST(DatagramRelease, AFullSendBufferRequeuesVideoAndDropsAudio) {
  LogCapture log;
  LoopRig rig;
  rig.start();
  rig.link->full = true;
  rig.feed(make_frame(1, {3000}, true));
  rig.run_for(3);
  EXPECT_GE(rig.link->full_refusals, 1u);
  EXPECT_EQ(rig.setup.counters->buffer_full.get(), rig.link->full_refusals);
  EXPECT_EQ(rig.loop->pacer().total_queued(), 3072u);  // nothing lost
  EXPECT_GE(log.count("буфер отправки датаграмм полон"), 1u);

  // Audio meets the full buffer first (it leaves before video) and is dropped, counted twice.
  rig.setup.media->audio_control->mode_word = 1;
  rig.setup.media->audio->try_send(
      AudioFrame{rig.t, 0, SharedBytes(std::vector<std::uint8_t>(60, 7))});
  const auto full_before = rig.setup.counters->buffer_full.get();
  rig.tick();
  EXPECT_EQ(rig.setup.counters->audio_dropped_total.get(), 1u);
  EXPECT_EQ(rig.setup.counters->buffer_full.get(), full_before + 1);

  rig.link->full = false;
  rig.run_for(5);
  const auto sent = video_headers(*rig.link);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].seq, 0u);  // the packet that met the full buffer went first
  EXPECT_TRUE(rig.link->of(Channel::Audio).empty());

  // Other refusals drop the packet, forget it in the controller and are reported once.
  log.clear();
  rig.link->refuse = transport::TransportError::datagram_too_large(1200, 1100);
  rig.feed(make_frame(2, {2000}, false));
  rig.run_for(5);
  EXPECT_EQ(rig.controller->forgotten, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(rig.setup.counters->send_err_too_large.get(), 2u);
  EXPECT_EQ(rig.setup.counters->send_errors.get(), 2u);
  const auto first = log.with("первая ошибка отправки датаграммы этого вида");
  ASSERT_EQ(first.size(), 1u) << log.all();
  EXPECT_NE(first[0].find("channel=\"video\""), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("len=1200"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("hotpath_payload_max=1132"), std::string::npos) << first[0];
}

TEST(DatagramRelease, RepairsBeyondTheRoomOf16AreDroppedNewestFirst) {
  LoopRig rig;
  rig.start();
  rig.feed(make_frame(1, std::vector<std::size_t>(30, 1132), true));
  rig.run_for(40);
  ASSERT_EQ(rig.link->of(Channel::Video).size(), 30u);
  rig.link->sent.clear();

  rig.link->full = true;
  for (std::uint32_t s = 0; s < 12; ++s) rig.setup.repairs->try_send(NackEntry{s, 1});
  rig.tick();
  ASSERT_EQ(rig.loop->pacer().leading_retx().count, 12u);
  for (std::uint32_t s = 12; s < 22; ++s) rig.setup.repairs->try_send(NackEntry{s, 1});
  rig.tick();
  EXPECT_EQ(rig.loop->pacer().leading_retx().count, 16u);
  EXPECT_EQ(rig.setup.counters->retx_sent.get(), 16u);
  EXPECT_EQ(rig.setup.counters->retx_rejected.get(), 6u);
  EXPECT_EQ(rig.setup.counters->retx_rejected_pacer_full.get(), 6u);

  rig.link->full = false;
  rig.run_for(30);
  std::vector<std::uint32_t> order;
  for (const auto& h : video_headers(*rig.link)) order.push_back(h.seq);
  // Each batch is queued newest request first.
  EXPECT_EQ(order,
            (std::vector<std::uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12}));
}

TEST(DatagramRelease, PointerPositionsGoOutAtMostEvery2ms) {
  LoopRig rig;
  rig.setup.display = 3;
  rig.start();
  rig.tick();  // nothing new: no datagram
  EXPECT_TRUE(rig.link->of(Channel::CursorPosition).empty());

  CursorSample s;
  s.sample_ns = rig.t - 3 * kMs;
  s.position = {1, 2, 3, 4};
  s.visible = 1;
  s.clipped = 1;
  rig.setup.video->publish_cursor(s);
  // A wake-up was posted for the pacing thread.
  EXPECT_TRUE(rig.loop->wake().try_recv());
  rig.tick();  // the very first sample is never held back
  auto sent = rig.link->of(Channel::CursorPosition);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0x13, 0x19, 3, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(rig.loop->stats().cursor_samples, 1u);
  EXPECT_EQ(rig.loop->stats().cursor_age_max_us, 3000u);
  EXPECT_EQ(rig.loop->stats().cursor_age[60], 1u);  // 3 ms in buckets of 50 µs

  rig.t += kMs;
  s.relative = 1;
  s.visible = 0;
  s.sample_ns = 0;  // no time: sent, not measured
  rig.setup.video->publish_cursor(s);
  rig.tick();  // 1 ms after the last one: held
  EXPECT_EQ(rig.link->of(Channel::CursorPosition).size(), 1u);
  rig.t += kMs;
  rig.tick();
  sent = rig.link->of(Channel::CursorPosition);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes[1], 0x1A);  // relative, clipped, the session flag byte still 0
  EXPECT_EQ(media::load_u32(&sent[1].bytes[4]), 1u);
  EXPECT_EQ(rig.loop->stats().cursor_samples, 1u);
  EXPECT_EQ(rig.loop->stats().cursor_built, 2u);
  EXPECT_EQ(rig.setup.counters->hidden_cursor_samples.get(), 1u);
  EXPECT_EQ(rig.setup.counters->cursor_datagrams.get(), 2u);
}

TEST(FrameRecords, WaitForTheLastDatagramAndAreCappedAt64) {
  LoopRig rig;
  rig.start();
  rig.link->full = true;
  for (std::uint32_t f = 0; f < 65; ++f) rig.feed(make_frame(f, {100}, false));
  ASSERT_EQ(rig.committed.size(), 1u);  // the 65th pushed out the oldest, never sent
  EXPECT_EQ(rig.committed[0].first.frame_id, 0u);
  EXPECT_EQ(rig.committed[0].second, 0u);
  EXPECT_EQ(rig.loop->pending_records(), 64u);
  rig.link->full = false;
  rig.run_for(20);
  ASSERT_EQ(rig.committed.size(), 65u);
  for (std::uint32_t f = 1; f < 65; ++f) {
    EXPECT_EQ(rig.committed[f].first.frame_id, f);
    EXPECT_NE(rig.committed[f].second, 0u) << f;
    EXPECT_EQ(rig.committed[f].first.packets, 1u);
  }
}

TEST(PacingLoopTiming, LongTurnsAreCountedAndWarnedAtMostOncePerSecond) {
  LogCapture log;
  LoopRig rig;
  rig.start();
  rig.tick();
  const std::uint64_t steps_us[] = {4000, 4001, 50'000, 60'000, 60'000};
  for (auto us : steps_us) {
    rig.t += us * 1000;
    rig.tick();
  }
  EXPECT_EQ(rig.loop->stats().iter_over_4ms, 4u);  // exactly 4 ms is not over
  EXPECT_EQ(rig.loop->stats().stall_count, 2u);    // exactly 50 ms is not a stall
  EXPECT_EQ(rig.loop->stats().stall_max_us, 60'000u);
  EXPECT_EQ(log.count("пауза цикла длиннее 50 мс"), 1u) << log.all();
  rig.run_for(1000);
  rig.t += 70 * kMs;
  rig.tick();
  const auto warned = log.with("пауза цикла длиннее 50 мс");
  ASSERT_EQ(warned.size(), 2u) << log.all();
  EXPECT_NE(warned[1].find("unreported=1"), std::string::npos) << warned[1];
  EXPECT_NE(warned[1].find("pause_us=70000"), std::string::npos) << warned[1];
  EXPECT_NE(warned[1].find("stage=\"between\""), std::string::npos) << warned[1];
  EXPECT_NE(warned[0].find("unreported=0"), std::string::npos) << warned[0];

  // The sample list holds at most 8192 turns until the two-second window empties it.
  for (int i = 0; i < 9000; ++i) rig.tick();
  EXPECT_EQ(rig.loop->stats().iterations.size(), LoopStats::kMaxIterationSamples);
  rig.t += 2000 * kMs;
  rig.tick();
  EXPECT_LE(rig.loop->stats().iterations.size(), 1u);
}

TEST(PacingLoopTiming, TheLoopRestsOnlyWhileNothingWaitsToBeSent) {
  // 10 Mbit/s: a frame of 60 kB takes about 50 ms to leave the pacer.
  LoopRig rig;
  rig.start();
  rig.tick();
  EXPECT_TRUE(rig.loop->quiet(rig.t)) << "nothing queued";
  rig.feed(make_frame(1, {20'000, 20'000, 20'000}, true));
  EXPECT_FALSE(rig.loop->quiet(rig.t)) << "the frame waits in the pacer";
  std::uint64_t waited = 0;
  while (!rig.loop->quiet(rig.t) && waited < 200) {
    rig.run_for(1);
    ++waited;
  }
  EXPECT_GE(waited, 10u);
  EXPECT_TRUE(rig.loop->quiet(rig.t)) << "once the frame has left";
  // Audio keeps the loop turning for a while after its last frame.
  rig.setup.media->audio_control->mode_word = 1;
  rig.setup.media->audio->try_send(
      AudioFrame{rig.t, 0, SharedBytes(std::vector<std::uint8_t>{1, 2, 3})});
  rig.run_for(2);
  EXPECT_FALSE(rig.loop->quiet(rig.t));
  rig.t += PacingLoop::kAudioQuietNs;
  EXPECT_TRUE(rig.loop->quiet(rig.t));
}

TEST(PacingLoopTiming, AQuietWaitCountsAsATurnOfOneTick) {
  // A turn that rested 30 ms in a quiet wait is a 1 ms turn to the turn statistics; a turn
  // that took long itself still counts as long.
  LoopRig rig;
  rig.start();
  rig.tick();
  for (int i = 0; i < 3; ++i) {
    rig.loop->before_wait();
    rig.loop->note_quiet_wait(true);
    rig.t += 30 * kMs;  // the wait
    ASSERT_TRUE(rig.loop->after_wait({PaceEvent::Kind::Tick, std::nullopt}));
  }
  rig.loop->before_wait();
  rig.loop->note_quiet_wait(true);
  rig.t += 20 * kMs;
  ASSERT_TRUE(rig.loop->after_wait({PaceEvent::Kind::Tick, std::nullopt}));
  rig.t += 6 * kMs;  // after the wait: the turn's own work
  rig.tick();
  EXPECT_EQ(rig.loop->stats().iter_over_4ms, 1u);
  const auto& samples = rig.loop->stats().iterations;
  ASSERT_GE(samples.size(), 4u);
  EXPECT_EQ(samples[samples.size() - 2], 1000u) << "30 ms of rest, 1 ms counted";
  EXPECT_EQ(samples.back(), 7000u);
}

TEST(PacingLoopTiming, ACoarseTickSourceIsWarnedAtStart) {
  struct Row {
    std::chrono::nanoseconds tick;
    bool warned;
  };
  const Row rows[] = {{std::chrono::milliseconds(3), false},
                      {std::chrono::microseconds(3001), true}};
  for (const auto& r : rows) {
    LogCapture log;
    LoopRig rig;
    rig.start(r.tick);
    EXPECT_EQ(log.count("такт потока пейсинга грубее 3 мс"), r.warned ? 1u : 0u);
    const auto started = log.with("поток пейсинга запущен");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("payload_max=1132"), std::string::npos) << started[0];
    EXPECT_NE(started[0].find("estimate_bps=10000000"), std::string::npos) << started[0];
    EXPECT_NE(started[0].find("wait=\"recv_timeout\""), std::string::npos) << started[0];
  }
}

TEST(AudioIntake, FramesAreDroppedBeforeActivationAndCountedWhileAudioIsOff) {
  LoopRig rig;
  auto& audio = *rig.setup.media->audio;
  auto frame = [&](std::uint64_t stamp, std::uint8_t flags) {
    return AudioFrame{stamp, flags, SharedBytes(std::vector<std::uint8_t>{9, 8, 7})};
  };
  audio.try_send(frame(1, 0));  // left over from before the thread: dropped at start
  rig.setup.active->store(false);
  rig.start();
  EXPECT_EQ(audio.size(), 0u);
  audio.try_send(frame(1, 0));
  audio.try_send(frame(2, 0));
  rig.tick();
  EXPECT_EQ(audio.size(), 0u);
  EXPECT_EQ(rig.setup.counters->audio_dropped_total.get(), 0u);  // not counted

  rig.setup.active->store(true);
  audio.try_send(frame(3, 0));
  audio.try_send(frame(4, 0));
  rig.tick();  // audio is off
  EXPECT_EQ(rig.setup.counters->audio_dropped_total.get(), 2u);

  rig.setup.media->audio_control->mode_word = 1;
  rig.setup.session_clock->store(rig.t - 5 * kMs);
  audio.try_send(frame(rig.t - 5 * kMs + 2'500'000, 0x02));
  audio.try_send(frame(rig.t - 9 * kMs, 0x00));  // before the session's clock base: stamp 0
  rig.run_for(2);
  const auto sent = rig.link->of(Channel::Audio);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes,
            (std::vector<std::uint8_t>{0x14, 0x02, 0, 0, 0, 0, 0, 0, 0xC4, 0x09, 0, 0, 9, 8, 7}));
  EXPECT_EQ(media::load_u32(&sent[1].bytes[4]), 1u);
  EXPECT_EQ(media::load_u32(&sent[1].bytes[8]), 0u);
  EXPECT_EQ(rig.setup.counters->audio_datagrams_total.get(), 2u);
  EXPECT_EQ(rig.setup.counters->audio_bytes.get(), 30u);
}

TEST(PacingLoopEnd, SlicesBeforeActivationAreDropped) {
  LogCapture log;
  LoopRig rig;
  rig.setup.active->store(false);
  rig.start();
  rig.feed(make_frame(1, {3000}, true));
  EXPECT_EQ(rig.loop->pacer().total_queued(), 0u);
  EXPECT_EQ(rig.setup.counters->slice_bytes_in.get(), 0u);
  EXPECT_EQ(log.count("кадр до активации сессии выброшен"), 1u);
  EXPECT_EQ(rig.loop->last_slice_mark(), 2u);
  EXPECT_TRUE(rig.loop->last_slice_ended_frame());
  rig.tick();
  EXPECT_EQ(rig.loop->last_slice_mark(), 1u);
}

TEST(PacingLoopEnd, ShutdownCommitsWaitingRecordsAndLeavesANewerWakeSender) {
  LogCapture log;
  LoopRig rig;
  rig.start();
  EXPECT_EQ(rig.setup.video->wake_slot().registered().get(), &rig.loop->wake());
  rig.link->full = true;
  rig.feed(make_frame(1, {100}, false));
  rig.feed(make_frame(2, {100}, false));
  EXPECT_TRUE(rig.turn({PaceEvent::Kind::Wake, std::nullopt}));
  rig.setup.stop->store(true);
  EXPECT_FALSE(rig.turn({PaceEvent::Kind::Tick, std::nullopt}));  // ends at the end of its turn
  auto newer = std::make_shared<WakeChannel>(1);
  rig.setup.video->wake_slot().register_sender(newer);
  rig.loop->shutdown();
  ASSERT_EQ(rig.committed.size(), 2u);
  EXPECT_EQ(rig.committed[0].second, 0u);
  EXPECT_EQ(rig.committed[1].second, 0u);
  EXPECT_EQ(rig.setup.video->wake_slot().registered(), newer);
  rig.loop->shutdown();  // once only
  EXPECT_EQ(rig.committed.size(), 2u);

  LoopRig second;
  second.start();
  EXPECT_FALSE(second.turn({PaceEvent::Kind::SlicesClosed, std::nullopt}));
  EXPECT_EQ(log.count("канал слайсов закрыт — поток пейсинга завершён"), 1u);
  second.loop->shutdown();
  EXPECT_EQ(second.setup.video->wake_slot().registered(), nullptr);
}

// Where the encode loop runs in this process, every turn hands it the queue as the control
// side sees it, with its own gate on; the loop's end leaves the report all zero.
TEST(PacingLoopEnd, TheInProcessOutputQueueReportFollowsTheQueueAndEndsAtZero) {
  LoopRig rig(1'000'000);  // a slow link: the frame waits in the queue
  std::vector<OutputQueueFigures> seen;
  rig.setup.output_queue = [&](const OutputQueueFigures& f) { seen.push_back(f); };
  rig.start();
  rig.feed(make_frame(1, {3000, 3000}, true));
  rig.tick();
  ASSERT_FALSE(seen.empty());
  const auto& status = *rig.setup.status;
  const auto value = [&](PublishedStatus::Value v) { return status.values[v].load(); };
  const OutputQueueFigures last = seen.back();
  EXPECT_TRUE(last.running);
  EXPECT_GT(last.queue_us, 0u);
  EXPECT_EQ(last.queue_us, value(PublishedStatus::kQueueUs));
  EXPECT_EQ(last.cap_us, value(PublishedStatus::kQueueCapUs));
  EXPECT_EQ(last.predicted_us, value(PublishedStatus::kPredictedUs));
  EXPECT_EQ(last.frame_id, value(PublishedStatus::kLastSliceMark));
  rig.loop->shutdown();
  const OutputQueueFigures end = seen.back();
  EXPECT_FALSE(end.running);
  EXPECT_EQ(end.queue_us + end.cap_us + end.predicted_us + end.frame_id, 0u);
}

// The loop's headroom lines: a trip with its reason and hold, and an early lift of the hold
// (the queue stayed with k = 1) with the lift count; nothing when neither counter grew.
TEST(PaceHeadroomLog, ATripAndAnEarlyLiftEachGetTheirLine) {
  LogCapture log("zv_host::service::video=info");
  transport::scavenger::PaceHeadroom h;
  transport::cc::EstimatorSnapshot snap;
  snap.queue = std::chrono::milliseconds(7);
  log_pace_headroom_step(0, 0, h, 5'000'000, snap);
  EXPECT_TRUE(log.lines.empty()) << log.all();

  h.trips = 1;
  h.hold = 10'000'000'000;
  h.last_hold = 10'000'000'000;
  h.trip_reason = transport::scavenger::TripReason::Estimate;
  log_pace_headroom_step(0, 0, h, 5'000'000, snap);
  ASSERT_EQ(log.count("срыв запаса скорости выдачи (k = 2 → 1)"), 1u) << log.all();
  EXPECT_NE(log.all().find("pace_headroom_hold_ms=10000"), std::string::npos) << log.all();

  // A trip that cancelled the hold (bulk traffic may be to blame) set none: no line, though
  // the hold of the trip before is still there.
  log.clear();
  h.trips = 2;
  h.last_hold = 0;
  h.cancels = 1;
  log_pace_headroom_step(1, 0, h, 5'000'000, snap);
  EXPECT_EQ(log.count("срыв"), 0u) << log.all();

  log.clear();
  h.lifts = 1;
  log_pace_headroom_step(1, 0, h, 5'000'000, snap);
  const auto lifted =
      log.with("поток пейсинга: удержание k = 1 снято — очередь держится и при k = 1");
  ASSERT_EQ(lifted.size(), 1u) << log.all();
  EXPECT_NE(lifted[0].find("pace_headroom_refuted=1"), std::string::npos) << lifted[0];
  EXPECT_NE(lifted[0].find("queue_us=7000"), std::string::npos) << lifted[0];
  EXPECT_EQ(log.count("срыв"), 0u) << "the trip was before this step";
}

// The time at k = 2: the finished periods, and while boosted the running one as well.
TEST(PaceHeadroomLog, BoostedTimeCountsTheRunningPeriod) {
  transport::scavenger::PaceHeadroom h;
  h.boosted_ns = 3'000'000;
  EXPECT_EQ(pace_headroom_boosted_us(h, 50'000'000), 3'000u);
  h.boosted = 40'000'000;
  EXPECT_EQ(pace_headroom_boosted_us(h, 50'000'000), 13'000u);
  EXPECT_EQ(pace_headroom_boosted_us(h, 30'000'000), 3'000u) << "a boost after now adds nothing";
  h.boosted_ns = UINT64_MAX - 5;
  EXPECT_EQ(pace_headroom_boosted_us(h, 50'000'000), UINT64_MAX / 1000) << "saturates";
}

}  // namespace
}  // namespace zv::host::service
