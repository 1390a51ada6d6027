// The viewer's files pasted on the host, the hub's side: job starts checked in their order,
// the viewer's group pages, cancels, and the jobs' channel-9 streams over real QUIC on
// loopback — records turned into pieces for the peer, a stream that ends early or never
// comes, a paste that stops reading — with short deadlines instead of 60 s.
#include <gtest/gtest.h>

#include "service/clip/clip_files.hpp"
#include "service/clip/clip_hub.hpp"
#include "service/session/tests/loopback.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/files/records.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service::clip {
namespace clip_files_tests {

using namespace service::testing;
using transport::Channel;
namespace zf = ::zv::files;

constexpr std::uint32_t kMiB = 1048576;

proto::FileEntry file(std::string path, std::uint64_t size) {
  return {std::move(path), size, false, 0, 0};
}

proto::ClipboardFileGroup group_page(std::uint32_t tid, std::vector<proto::FileEntry> entries,
                                     bool last = true) {
  proto::ClipboardFileGroup g;
  g.transaction_id = tid;
  g.group_id = 1;
  g.entries = std::move(entries);
  g.last = last;
  return g;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// The records of one whole file starting at block `first`: its blocks, then its digest.
std::vector<std::uint8_t> file_records(std::uint64_t first, const std::vector<std::uint8_t>& bytes,
                                       std::size_t stop_after_blocks = SIZE_MAX) {
  std::vector<std::uint8_t> out;
  std::size_t blocks = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kMiB, ++blocks) {
    if (blocks == stop_after_blocks) return out;
    const std::size_t n = std::min<std::size_t>(kMiB, bytes.size() - at);
    zf::FileRecord r;
    r.kind = zf::RecordKind::Data;
    r.id = first + blocks;
    r.last = at + n == bytes.size();
    r.bytes = zf::RecordBytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    EXPECT_TRUE(zf::encode_file_record(r, out));
  }
  const auto d = blake3::hash(std::span<const std::uint8_t>(bytes));
  zf::FileRecord digest;
  digest.kind = zf::RecordKind::Digest;
  digest.id = first + blocks - 1;
  digest.bytes = zf::RecordBytes(d.begin(), d.end());
  EXPECT_TRUE(zf::encode_file_record(digest, out));
  return out;
}

struct FilesRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-clip-files", .workers = 2});
  Loopback net;
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<ClipLinkState> link = new_in_process_link();
  std::shared_ptr<ClipSession> s = std::make_shared<ClipSession>(link, 3);
  std::shared_ptr<session::ControlQueue> viewer =
      std::make_shared<session::ControlQueue>(session::kControlOutgoingFrames);

  void SetUp() override {
    auto host = *net.host;
    s->shared->control_tx.emplace(viewer);
    s->shared->streams = ClipStreamContext{
        net.host->transport(), &scope, std::make_shared<ClipboardSlot>(),
        [host](std::uint32_t code, std::string_view reason) mutable { host.close(code, reason); }};
    std::lock_guard lock(s->mu);
    set_clip_files_allowed(*s, true);
    start_clip_session(*s, true, 3, 1048576, false);
    while (link->requests->try_recv()) {
    }
  }
  void TearDown() override { runtime::block_on(rt, scope.close()); }

  // The viewer's offer of files of `tid` and its group, as the channel-8 reader takes it.
  void group(std::uint32_t tid, std::vector<proto::FileEntry> entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.size;
    std::lock_guard lock(s->mu);
    expect_client_file_group(*s, tid, true, total);
    ASSERT_TRUE(accept_client_file_group_page(*s->shared->client_files, tid,
                                              group_page(tid, std::move(entries))));
  }
  std::expected<void, std::uint32_t> start(std::uint32_t job, std::uint32_t tid,
                                           std::uint32_t index = 0, std::uint64_t offset = 0) {
    std::lock_guard lock(s->mu);
    return start_clip_files_job(*s, job, tid, index, offset);
  }
  std::vector<proto::ControlMessage> to_viewer() {
    std::vector<proto::ControlMessage> out;
    while (auto b = viewer->try_recv()) {
      auto v = proto::read_control_envelope(b->span());
      if (!v) continue;
      if (auto m = proto::decode_control_envelope(v->msg_type, v->payload)) out.push_back(*m);
    }
    return out;
  }
  std::optional<proto::FileJobDone> job_done(std::chrono::milliseconds limit = 5000ms) {
    std::optional<proto::FileJobDone> got;
    (void)eventually(
        [&] {
          for (auto& m : to_viewer())
            if (auto* d = std::get_if<proto::FileJobDone>(&m)) got = *d;
          return got.has_value();
        },
        limit);
    return got;
  }
  std::vector<ipc::ClipRequest> to_peer() {
    std::vector<ipc::ClipRequest> out;
    while (auto r = link->requests->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // The viewer's channel-9 stream for `job`, taken as the stream acceptor would.
  transport::StreamChannel stream_for(std::uint32_t job) {
    auto v = net.open(Channel::Files, static_cast<std::uint16_t>(job));
    Loopback::send(v, {});
    auto accepted = runtime::block_on(rt, net.host->accept_stream());
    EXPECT_TRUE(accepted);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(spawn_clip_stream_task(*s, std::move(*accepted)), nullptr);
    return v;
  }
};

TEST_F(FilesRig, StartsAreRefusedInTheirOrder) {
  group(7, {file("a", 10), {"d", 0, true, 0, 0}, file("b", 5)});
  struct Case {
    std::uint32_t job, tid, index;
    std::uint64_t offset;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {1, 7, 0, 0, 0x010A},       {3, 7, 0, 0, 0x010A},       {0xFFFF, 7, 0, 0, 0x010A},
      {0, 7, 0, 0, 0x010A},       {2, 8, 0, 0, 0x0110},       {2, 7, 3, 0, 0x010A},
      {2, 7, 1, 0, 0x010A},       {2, 7, 0, 11, 0x010A},      {0xFFFE, 7, 0, 0, std::nullopt},
      {0xFFFE, 7, 0, 0, 0x010A},  {2, 7, 2, 5, std::nullopt}, {4, 7, 0, 0, std::nullopt},
      {6, 7, 0, 0, std::nullopt}, {8, 7, 0, 0, 0x0109},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto r = start(c.job, c.tid, c.index, c.offset);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.code);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // One ends: a fifth may start.
  {
    std::lock_guard lock(s->mu);
    end_clip_files_job(*s, 4, true, 0x0110, false);
  }
  EXPECT_TRUE(start(8, 7));
  // Without the files-allowed flag nothing starts, not even to look at the id.
  {
    std::lock_guard lock(s->mu);
    set_clip_files_allowed(*s, false);
  }
  EXPECT_EQ(start(1, 7).error(), 0x0110u);
}

TEST_F(FilesRig, GroupPagesNeedTheirOfferAndTheAnnouncedTotal) {
  auto& files = *s->shared->client_files;
  EXPECT_EQ(accept_client_file_group_page(files, 7, group_page(7, {file("a", 3)})).error(), 0x0110u)
      << "no format list announced it";
  {
    std::lock_guard lock(s->mu);
    expect_client_file_group(*s, 7, true, 8);
  }
  // A group whose sizes do not add up to the offer's is refused whole.
  EXPECT_EQ(accept_client_file_group_page(files, 7, group_page(7, {file("a", 3)})).error(),
            0x010Au);
  ASSERT_TRUE(accept_client_file_group_page(files, 7, group_page(7, {file("a", 3)}, false)));
  ASSERT_TRUE(accept_client_file_group_page(files, 7, group_page(7, {file("b", 5)})));
  EXPECT_TRUE(start(2, 7, 1));
  EXPECT_EQ(accept_client_file_group_page(files, 7, group_page(7, {file("c", 8)})).error(), 0x0110u)
      << "the group of a transaction comes once";
  // A bad name refuses the group with its own code; an unfinished group dropped tells the peer.
  {
    std::lock_guard lock(s->mu);
    expect_client_file_group(*s, 9, true, 1);
  }
  EXPECT_EQ(accept_client_file_group_page(files, 9, group_page(9, {file("../x", 1)})).error(),
            0x0106u);
  ASSERT_TRUE(accept_client_file_group_page(files, 9, group_page(9, {file("x", 1)}, false)));
  (void)to_peer();
  drop_pending_file_group(files, *link->requests, 9);
  auto peer = to_peer();
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].head.kind, helper::kTransferFailed);
  EXPECT_EQ(peer[0].head.w1, 9u);
  EXPECT_EQ(peer[0].head.w2, 0x010Au);
}

TEST_F(FilesRig, TheViewersCancelEndsTheJobWithItsCode) {
  group(7, {file("a", 10)});
  struct Case {
    std::uint32_t job, code, reason, ended_with;
    bool cancel_flag;
  } cases[] = {{2, 0, 0, 0x0105, true}, {4, 0x0107, 1, 0x0107, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(start(c.job, 7));
    (void)to_peer();
    proto::FileCancel cancel;
    cancel.job_id = c.job;
    cancel.code = c.code;
    cancel.reason = c.reason;
    {
      std::lock_guard lock(s->mu);
      EXPECT_TRUE(take_clip_files_job(*s, cancel));
      EXPECT_FALSE(take_clip_files_job(*s, cancel)) << "ended once";
    }
    auto peer = to_peer();
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0].head.kind, helper::kFilesJobEnd);
    EXPECT_EQ(peer[0].head.w1, c.job);
    EXPECT_EQ(peer[0].head.w2, c.ended_with);
    EXPECT_EQ(peer[0].head.b, c.cancel_flag ? 1 : 0);
    for (auto& m : to_viewer()) EXPECT_FALSE(std::holds_alternative<proto::FileJobDone>(m));
  }
}

TEST_F(FilesRig, AStreamsRecordsReachThePeerInPiecesAndTheJobEndsDone) {
  const auto a = pattern(2 * kMiB + 1000, 3), b = pattern(10, 9);
  group(7, {file("a", a.size()), file("empty", 0), file("b", b.size())});
  ASSERT_TRUE(start(12, 7));
  {
    auto v = stream_for(12);
    auto records = file_records(0, a);
    auto more = file_records(3, b);
    records.insert(records.end(), more.begin(), more.end());
    Loopback::send(v, records);
  }  // and the stream ends
  auto done = job_done();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok);
  EXPECT_EQ(done->code, 0u);
  // What the peer got: the bytes of each file at their offsets, each file's end, the job's end.
  std::map<std::uint32_t, std::vector<std::uint8_t>> got;
  std::vector<std::uint32_t> ends;
  std::optional<ipc::ClipRequest> job_end;
  for (auto& r : to_peer()) {
    if (r.head.kind == helper::kFileBytes) {
      ASSERT_EQ(r.head.w1, 12u);
      EXPECT_LE(r.data.size(), kMiB);
      auto& f = got[r.head.w2];
      EXPECT_EQ(r.extra_u64, f.size());
      f.insert(f.end(), r.data.begin(), r.data.end());
    } else if (r.head.kind == helper::kFileEnd) {
      ends.push_back(r.head.w2);
    } else if (r.head.kind == helper::kFilesJobEnd) {
      job_end = r;
    }
  }
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[2], b);
  EXPECT_EQ(ends, (std::vector<std::uint32_t>{0, 2}));
  ASSERT_TRUE(job_end);
  EXPECT_EQ(job_end->head.w1, 12u);
  EXPECT_EQ(job_end->head.w2, 0u);
  // A second stream with the tag of a job that has its stream goes to the file transfers.
  auto again = net.open(Channel::Files, 12);
  Loopback::send(again, {});
  auto accepted = runtime::block_on(rt, net.host->accept_stream());
  ASSERT_TRUE(accepted);
  std::lock_guard lock(s->mu);
  EXPECT_NE(spawn_clip_stream_task(*s, std::move(*accepted)), nullptr);
}

TEST_F(FilesRig, AStreamThatEndsEarlyOrNeverComesFailsTheJob) {
  const auto a = pattern(3 * kMiB, 5);
  group(7, {file("a", a.size())});
  ASSERT_TRUE(start(2, 7));
  {
    auto v = stream_for(2);
    Loopback::send(v, file_records(0, a, 1));
  }  // the stream ends after one block
  auto early = job_done();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->ok);
  EXPECT_EQ(early->code, 0x010Au);

  // No stream within the deadline.
  (void)to_peer();
  s->shared->client_files->deadline = std::chrono::milliseconds(400);
  ASSERT_TRUE(start(4, 7));
  auto late = job_done();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->job_id, 4u);
  EXPECT_EQ(late->code, 0x0105u);
  std::optional<ipc::ClipRequest> end;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : to_peer())
      if (r.head.kind == helper::kFilesJobEnd) end = r;
    return end.has_value();
  }));
  EXPECT_EQ(end->head.w2, 0x0105u);
}

TEST_F(FilesRig, APasteThatStopsReadingHoldsTheStreamAtSevenMebibytesAndFails) {
  s->shared->client_files->deadline = std::chrono::milliseconds(1000);
  const auto a = pattern(20 * kMiB, 7);
  const auto records = file_records(0, a);
  group(7, {file("a", a.size())});
  ASSERT_TRUE(start(2, 7));
  auto v = stream_for(2);
  Loopback::send(v, records);
  // The peer takes every piece but the paste never confirms one.
  std::uint64_t taken = 0;
  std::optional<proto::FileJobDone> done;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : to_peer())
          if (r.head.kind == helper::kFileBytes) taken += r.data.size();
        for (auto& m : to_viewer())
          if (auto* d = std::get_if<proto::FileJobDone>(&m)) done = *d;
        return done.has_value();
      },
      10000ms));
  EXPECT_EQ(done->code, 0x0105u);
  EXPECT_GE(taken, kClipFilesWindow);
  EXPECT_LT(taken, kClipFilesWindow + 2 * kMiB);
}

TEST_F(FilesRig, APasteThatReadsOnLetsTheWholeFileThrough) {
  const auto a = pattern(12 * kMiB, 11);
  group(7, {file("a", a.size())});
  ASSERT_TRUE(start(2, 7));
  {
    auto v = stream_for(2);
    Loopback::send(v, file_records(0, a));
  }
  std::uint64_t taken = 0;
  std::optional<proto::FileJobDone> done;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& r : to_peer()) {
          if (r.head.kind != helper::kFileBytes) continue;
          taken += r.data.size();
          std::lock_guard lock(s->mu);
          note_paste_progress(*s, 2, taken);
        }
        for (auto& m : to_viewer())
          if (auto* d = std::get_if<proto::FileJobDone>(&m)) done = *d;
        return done.has_value();
      },
      20000ms));
  EXPECT_TRUE(done->ok);
  EXPECT_EQ(taken, a.size());
}

}  // namespace clip_files_tests
}  // namespace zv::host::service::clip
