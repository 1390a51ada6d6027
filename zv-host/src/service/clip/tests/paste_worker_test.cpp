// The paste worker between the engine's virtual files and the hub, on a clock the test moves:
// group fetches and their failures, job ids, the hub's file items into the feeds, progress
// reports and the end of a reader, closing; and the test paste over a scripted hub that
// answers each content request from files of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "service/clip/paste_worker.hpp"
#include "vfile_fixture.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service::clip {
namespace {

using namespace std::chrono_literals;
namespace cb = clipboard;
using cb::kNsPerMs;
using cb::kNsPerSec;

proto::FileEntry file(std::string path, std::uint64_t size) {
  return {std::move(path), size, false, 0, 0};
}
proto::FileEntry folder(std::string path) {
  return {std::move(path), 0, true, 0, 0};
}

ipc::ClipRequest page(std::uint32_t tid, std::vector<proto::FileEntry> entries, bool last) {
  ipc::ClipRequest r;
  r.head.kind = helper::kFileGroupPage;
  r.head.w1 = tid;
  proto::ClipboardFileGroup g;
  g.transaction_id = tid;
  g.group_id = 1;
  g.entries = std::move(entries);
  g.last = last;
  r.envelope = std::move(g);
  return r;
}
ipc::ClipRequest bytes_item(std::uint32_t job, std::uint32_t index, std::uint64_t offset,
                            cb::Bytes data) {
  ipc::ClipRequest r;
  r.head.kind = helper::kFileBytes;
  r.head.w1 = job;
  r.head.w2 = index;
  r.extra_u64 = offset;
  r.data = std::move(data);
  return r;
}
ipc::ClipRequest end_item(std::uint32_t job, std::uint32_t index) {
  ipc::ClipRequest r;
  r.head.kind = helper::kFileEnd;
  r.head.w1 = job;
  r.head.w2 = index;
  return r;
}
ipc::ClipRequest job_end(std::uint32_t job, std::uint32_t code, bool cancel) {
  ipc::ClipRequest r;
  r.head.kind = helper::kFilesJobEnd;
  r.head.b = cancel ? 1 : 0;
  r.head.w1 = job;
  r.head.w2 = code;
  return r;
}

struct WorkerRig : ::testing::Test {
  std::shared_ptr<cb::test::ManualClock> clock = std::make_shared<cb::test::ManualClock>();
  std::shared_ptr<HubQueue> messages = std::make_shared<HubQueue>(kClipQueueItems);
  std::shared_ptr<PasteWorker> worker = std::make_shared<PasteWorker>(messages, clock);

  std::vector<ipc::ClipMessage> to_hub() {
    std::vector<ipc::ClipMessage> out;
    while (auto m = messages->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The offer of `tid` with its group in, as the viewer's pages bring it.
  void group_of(std::uint32_t tid, std::vector<proto::FileEntry> entries) {
    worker->note_peer_files(tid, true);
    ASSERT_TRUE(worker->poll_group(tid).has_value());
    worker->handle_paste_item(page(tid, std::move(entries), true));
    auto g = worker->poll_group(tid);
    ASSERT_TRUE(g && *g);
  }
  std::shared_ptr<cb::VfileFeed> feed() { return std::make_shared<cb::VfileFeed>(clock); }
};

TEST_F(WorkerRig, TheGroupIsFetchedOnceAndCollectedToItsLastPage) {
  // Nothing offered: refused at once.
  EXPECT_EQ(worker->poll_group(7).error(), 0x0110u);
  worker->note_peer_files(7, true);
  EXPECT_EQ(worker->poll_group(8).error(), 0x0110u) << "another transaction";
  EXPECT_EQ(worker->poll_group(7).value(), std::nullopt);
  EXPECT_EQ(worker->poll_group(7).value(), std::nullopt);
  EXPECT_EQ(worker->take_fetch_list(), std::vector<std::uint32_t>{7}) << "asked for once";
  EXPECT_TRUE(worker->take_fetch_list().empty());
  // A page of another transaction changes nothing; 10000 entries in two pages complete it.
  worker->handle_paste_item(page(8, {file("x", 1)}, true));
  std::vector<proto::FileEntry> first(9999, file("a", 1)), second{file("b", 2)};
  worker->handle_paste_item(page(7, first, false));
  EXPECT_EQ(worker->poll_group(7).value(), std::nullopt);
  worker->handle_paste_item(page(7, second, true));
  auto g = worker->poll_group(7);
  ASSERT_TRUE(g && *g);
  ASSERT_EQ((**g)->size(), 10000u);
  EXPECT_EQ((**g)->back(), (cb::VfileInfo{"b", 2, 0, 0, false}));

  // One entry more fails the group with 0x010A, for the paste that waits too.
  worker->note_peer_files(9, true);
  EXPECT_EQ(worker->poll_group(9).value(), std::nullopt);
  worker->handle_paste_item(page(9, std::vector<proto::FileEntry>(10000, file("a", 1)), false));
  worker->handle_paste_item(page(9, {file("b", 1)}, true));
  EXPECT_EQ(worker->fetch_group(9, 30 * kNsPerSec).error(), 0x010Au);
  // The viewer's refusal fails it with its own code.
  worker->note_peer_files(10, true);
  EXPECT_EQ(worker->poll_group(10).value(), std::nullopt);
  worker->fail_file_group(10, 0x0106);
  EXPECT_EQ(worker->poll_group(10).error(), 0x0106u);
}

TEST_F(WorkerRig, AGroupThatDoesNotComeFailsWhenTheWaitEnds) {
  worker->note_peer_files(7, true);
  std::jthread later([&] {
    clock->await_waiter();
    clock->advance(30 * kNsPerSec);
  });
  EXPECT_EQ(worker->fetch_group(7, 30 * kNsPerSec).error(), 0x0105u);
}

TEST_F(WorkerRig, JobIdsAreEvenAndWrapPastTheOnesInUse) {
  messages = std::make_shared<HubQueue>(40000);
  worker = std::make_shared<PasteWorker>(messages, clock);
  group_of(7, {file("a", 10)});
  auto j = worker->request_contents(7, 0, 0, feed(), false, 0);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, 2u);
  auto m = to_hub();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].head.kind, hub::kFileContentsRequest);
  EXPECT_EQ(m[0].head.w1, 2u);
  EXPECT_EQ(m[0].head.w2, 7u);
  EXPECT_EQ(m[0].head.w3, 0u);
  // Every even id in use: the next start fails; one freed is taken again after the wrap.
  for (std::uint32_t id = 4; id <= kLastPasteJob; id += 2)
    ASSERT_EQ(worker->request_contents(7, 0, 0, feed(), false, 0).value(), id);
  EXPECT_FALSE(worker->request_contents(7, 0, 0, feed(), false, 0));
  worker->cancel_contents(4);
  EXPECT_EQ(worker->request_contents(7, 0, 0, feed(), false, 0).value(), 4u);
  // Starts that cannot be: another transaction, a file or offset the group has not.
  for (auto [tid, index, offset] : {std::tuple{8u, 0u, 0ull}, {7u, 1u, 0ull}, {7u, 0u, 11ull}})
    EXPECT_FALSE(worker->request_contents(tid, index, offset, feed(), false, 0));
}

TEST_F(WorkerRig, TheHubsItemsFeedTheJobAndItsEndDecides) {
  group_of(7, {file("a", 6), file("b", 3)});
  auto f = feed();
  const auto job = worker->request_contents(7, 0, 0, f, false, 0).value();
  (void)to_hub();
  worker->handle_paste_item(bytes_item(job + 2, 0, 0, {9}));  // no such job
  worker->handle_paste_item(bytes_item(job, 0, 0, {1, 2, 3, 4, 5, 6}));
  worker->handle_paste_item(end_item(job, 0));
  EXPECT_EQ(f->buffered(), 6u);
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(cb::read_vfile_feed(*f, 0, 0, 6, buf, kNsPerSec).value(), 6u);
  worker->handle_paste_item(job_end(job, 0, false));
  EXPECT_EQ(f->status(), cb::VfileFeedStatus::Done);
  EXPECT_TRUE(worker->job_ids().empty());

  // A cancel by the viewer: the reader learns it was cancelled.
  auto g = feed();
  const auto second = worker->request_contents(7, 1, 0, g, false, 0).value();
  worker->handle_paste_item(job_end(second, 0x0105, true));
  EXPECT_EQ(cb::read_vfile_feed(*g, 1, 0, 3, buf, kNsPerSec).error(), cb::VfileError::Cancelled);

  // A feed whose reader has closed it refuses the bytes: the job ends and the hub hears it.
  auto h = feed();
  const auto third = worker->request_contents(7, 1, 0, h, false, 0).value();
  (void)to_hub();
  cb::close_vfile_feed(*h);
  worker->handle_paste_item(bytes_item(third, 1, 0, {1}));
  auto m = to_hub();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].head.kind, hub::kPasteDropped);
  EXPECT_EQ(m[0].head.w1, third);
}

TEST_F(WorkerRig, ProgressIsReportedAsThePasteReadsAndAnIdleReaderEndsTheJob) {
  group_of(7, {file("a", 600000), file("b", 10)});
  auto registry =
      cb::new_vfile_registry(7, worker, cb::kVfileReadTimeoutNs, cb::kVfileGroupTimeoutNs, clock);
  const auto reader = registry->next_vfile_request_id();
  // The first read starts the job (job 2) and waits for its bytes.
  std::jthread hub_side([&] {
    for (;;) {
      auto m = messages->recv(5s);
      if (!m || m->head.kind == hub::kFileContentsRequest) break;
    }
    worker->handle_paste_item(bytes_item(2, 0, 0, cb::Bytes(600000, 1)));
    worker->handle_paste_item(end_item(2, 0));
  });
  std::vector<std::uint8_t> first(100000);
  ASSERT_EQ(registry->read_vfile_chunk(reader, 0, 0, first).value(), 100000u);
  hub_side.join();
  auto report = [&](cb::MonoNs now) -> std::optional<std::uint64_t> {
    worker->paste_worker_tick(now);
    std::optional<std::uint64_t> got;
    for (auto& m : to_hub())
      if (m.head.kind == hub::kPasteProgress && m.head.w1 == 2) got = m.extra_u64;
    return got;
  };
  const cb::MonoNs t0 = clock->now();
  struct Step {
    cb::MonoNs at;
    std::size_t read;  // read before the tick
    std::optional<std::uint64_t> reported;
  } steps[] = {
      {t0 + 1 * kNsPerMs, 0, std::nullopt},        // 100000 read, not 20 ms yet
      {t0 + 20 * kNsPerMs, 0, 100000},             // 20 ms
      {t0 + 21 * kNsPerMs, 100000, std::nullopt},  // 100000 new within 20 ms
      {t0 + 22 * kNsPerMs, 200000, 400000},        // more than 262143 new
      {t0 + 500 * kNsPerMs, 0, std::nullopt},      // standing, not a second yet
      {t0 + 1022 * kNsPerMs, 0, 400000},           // the keep-alive
  };
  std::uint64_t offset = 100000;
  for (const auto& s : steps) {
    SCOPED_TRACE((s.at - t0) / kNsPerMs);
    if (s.read != 0) {
      std::vector<std::uint8_t> buf(s.read);
      ASSERT_EQ(registry->read_vfile_chunk(reader, 0, offset, buf).value(), s.read);
      offset += s.read;
    }
    EXPECT_EQ(report(s.at), s.reported);
  }
  // The program reads the file to its end and lets go of the stream, while the job goes on
  // with the next file that nobody reads: 60 s later the job is dropped.
  std::vector<std::uint8_t> rest(200000);
  ASSERT_EQ(registry->read_vfile_chunk(reader, 0, offset, rest).value(), 200000u);
  clock->t = t0 + 2 * kNsPerSec;
  const cb::MonoNs idle = clock->now();
  registry->close_vfile_reader(reader);
  clock->t = idle + 59 * kNsPerSec;
  worker->paste_worker_tick(clock->now());
  (void)to_hub();
  EXPECT_EQ(worker->job_ids(), std::vector<std::uint32_t>{2});
  clock->t = idle + 60 * kNsPerSec;
  worker->paste_worker_tick(clock->now());
  auto m = to_hub();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].head.kind, hub::kPasteDropped);
  EXPECT_TRUE(worker->job_ids().empty());
}

TEST_F(WorkerRig, ClosingFailsTheReadersAndTheGroupWaits) {
  group_of(7, {file("a", 10)});
  auto f = feed();
  ASSERT_TRUE(worker->request_contents(7, 0, 0, f, false, 0));
  worker->note_peer_files(8, true);
  std::expected<cb::VfileGroupRef, std::uint32_t> waited;
  std::jthread waiter([&] { waited = worker->fetch_group(8, 30 * kNsPerSec); });
  clock->await_waiter();
  worker->close_paste_worker();
  waiter.join();
  EXPECT_EQ(waited.error(), 0x0110u);
  std::vector<std::uint8_t> buf(10);
  EXPECT_EQ(cb::read_vfile_feed(*f, 0, 0, 10, buf, kNsPerSec).error(), cb::VfileError::Network);
  EXPECT_FALSE(worker->request_contents(7, 0, 0, feed(), false, 0));
}

// A hub that answers each content request with the file's bytes from `root`, in 1 MiB pieces.
struct ScriptedHub {
  std::filesystem::path root;
  std::vector<proto::FileEntry> entries;
  std::shared_ptr<HubQueue> messages;
  std::shared_ptr<PasteWorker> worker;
  std::jthread thread;

  void start() {
    thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto m = messages->recv(50ms);
        if (!m || m->head.kind != hub::kFileContentsRequest) continue;
        const std::uint32_t job = m->head.w1;
        for (std::uint32_t i = m->head.w3; i < entries.size(); ++i) {
          if (entries[i].is_dir || entries[i].size == 0) continue;
          std::ifstream in(root / entries[i].relative_path, std::ios::binary);
          std::uint64_t at = 0;
          while (at < entries[i].size) {
            cb::Bytes b(std::min<std::uint64_t>(1 << 20, entries[i].size - at));
            in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
            const auto n = b.size();
            worker->handle_paste_item(bytes_item(job, i, at, std::move(b)));
            at += n;
          }
          worker->handle_paste_item(end_item(job, i));
        }
        worker->handle_paste_item(job_end(job, 0, false));
      }
    });
  }
};

TEST(TestPaste, TheGroupIsWrittenIntoAFolderNamedAfterTheTransaction) {
  zv::testing::TempDir src, out;
  std::filesystem::create_directories(src.path() / "d" / "e");
  zv::testing::write_file(src.path() / "d" / "a.txt", "первый");
  std::string big(3 * 262144 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  zv::testing::write_file(src.path() / "d" / "e" / "big.bin", big);
  zv::testing::write_file(src.path() / "d" / "пусто", "");
  std::vector<proto::FileEntry> entries{folder("d"), file("d/a.txt", 12), folder("d/e"),
                                        file("d/e/big.bin", big.size()), file("d/пусто", 0)};

  auto messages = std::make_shared<HubQueue>(kClipQueueItems);
  auto worker = std::make_shared<PasteWorker>(messages);
  ScriptedHub hub{src.path(), entries, messages, worker, {}};
  worker->note_peer_files(41, true);
  // The group comes as the viewer's pages, once the clipboard thread asked for it.
  std::jthread pages([&] {
    while (worker->take_fetch_list().empty()) std::this_thread::sleep_for(1ms);
    worker->handle_paste_item(page(41, entries, true));
  });
  hub.start();
  EXPECT_EQ(run_test_paste(out.path(), worker, 41), std::nullopt);
  const auto target = out.path() / "41";
  EXPECT_EQ(zv::testing::read_file(target / "d" / "a.txt"), "первый");
  EXPECT_EQ(zv::testing::read_file(target / "d" / "e" / "big.bin"), big);
  EXPECT_TRUE(std::filesystem::is_regular_file(target / "d" / "пусто"));
  EXPECT_EQ(std::filesystem::file_size(target / "d" / "пусто"), 0u);
}

TEST(TestPaste, ABadNameStopsThePasteWithNothingOutsideItsFolder) {
  zv::testing::TempDir out;
  auto messages = std::make_shared<HubQueue>(kClipQueueItems);
  auto worker = std::make_shared<PasteWorker>(messages);
  worker->note_peer_files(5, true);
  ASSERT_TRUE(worker->poll_group(5));
  worker->handle_paste_item(page(5, {file("ok", 0), file("../escape", 0)}, true));
  EXPECT_EQ(run_test_paste(out.path() / "in", worker, 5), std::optional<std::string>("bad path"));
  EXPECT_TRUE(std::filesystem::exists(out.path() / "in" / "5" / "ok"));
  EXPECT_FALSE(std::filesystem::exists(out.path() / "in" / "escape"));
}

}  // namespace
}  // namespace zv::host::service::clip
