// Host files offered to the viewer: content requests checked against the groups and the job
// table (every refusal is a FileCancel and leaves no entry), the job table's confirmations and
// sweeps on explicit times, walks over real folders (limits, trimming, a walk thrown away
// after a clearing, superseded requests) and reading as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "service/clip/host_files.hpp"
#include "zv/files/deadline_fs.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service::clip {
namespace host_files_tests {

namespace zf = ::zv::files;
using namespace std::chrono_literals;

constexpr MonoNs kSecond = 1'000'000'000;

template <typename F>
bool wait_for(F done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

zf::FileEntry file_entry(std::string path, std::uint64_t size) {
  return zf::FileEntry{std::move(path), size, false, 0, 0};
}

std::shared_ptr<const HostFileGroup> group_of(std::uint32_t tid,
                                              std::vector<zf::FileEntry> entries) {
  auto g = std::make_shared<HostFileGroup>();
  g->tid = tid;
  for (auto& e : entries) {
    g->manifest.sources.push_back("/nonexistent/" + e.relative_path);
    g->manifest.total_bytes += e.size;
    g->manifest.entries.push_back(std::move(e));
  }
  return g;
}

struct Fixture {
  std::shared_ptr<session::ControlQueue> viewer =
      std::make_shared<session::ControlQueue>(session::kControlOutgoingFrames);
  HostFilesState s;
  MonoNs now = 100 * kSecond;

  Fixture() {
    s.control_tx.emplace(viewer);
    s.enabled = true;
    s.user_account = std::make_shared<const zf::UserFileContext>();
    s.stream_context = HostFilesStreamContext{};
    s.now = [this] { return now; };
    // No reader reaches the disk or a connection: every one fails for want of a user.
    s.access = [](const zf::UserFileContext&)
        -> std::expected<std::shared_ptr<zf::FileSystemOps>, std::string> {
      return std::unexpected(std::string("нет пользователя"));
    };
    offer(5, group_of(5, {file_entry("a.txt", 10), file_entry("b.bin", 3 * 1048576 + 1)}));
  }
  void offer(std::uint32_t tid, std::shared_ptr<const HostFileGroup> g) {
    std::lock_guard lock(s.groups->mu);
    s.groups->has_files = true;
    s.groups->current_tid = tid;
    if (g) s.groups->groups[tid] = std::move(g);
  }
  std::vector<proto::FileCancel> cancels() {
    std::vector<proto::FileCancel> out;
    while (auto b = viewer->try_recv()) {
      auto v = proto::read_control_envelope(b->span());
      if (!v) continue;
      auto m = proto::decode_control_envelope(v->msg_type, v->payload);
      if (m)
        if (auto* c = std::get_if<proto::FileCancel>(&*m)) out.push_back(*c);
    }
    return out;
  }
  void add_job(std::uint32_t id, std::uint32_t tid, std::optional<MonoNs> finished,
               bool acknowledged = false, bool reader = true) {
    HostFilesJob j{std::make_shared<JobCancel>(), std::make_shared<JobFinished>(), tid, reader,
                   acknowledged};
    j.finished->at = finished;
    s.jobs.emplace(id, std::move(j));
  }
  bool has_group(std::uint32_t tid) {
    std::lock_guard lock(s.groups->mu);
    return s.groups->groups.contains(tid);
  }
};

proto::ClipboardFileContentsRequest request(std::uint32_t job, std::uint32_t tid = 5,
                                            std::uint32_t file = 0, std::uint64_t offset = 0,
                                            std::uint64_t length = 0) {
  proto::ClipboardFileContentsRequest r;
  r.transaction_id = tid;
  r.group_id = 1;
  r.file_idx = file;
  r.offset = offset;
  r.length = length;
  r.job_id = job;
  return r;
}

TEST(HostFilesJobs, EveryRefusalIsAFileCancelAndLeavesNoEntry) {
  struct Case {
    std::string what;
    std::function<void(Fixture&)> setup;
    proto::ClipboardFileContentsRequest req;
    std::uint32_t code;
  } cases[] = {
      {"host files not allowed", [](Fixture& f) { f.s.enabled = false; }, request(1), 0x0024},
      {"not the current offer", {}, request(1, 4), 0x0110},
      {"current offer without its group", [](Fixture& f) { f.offer(6, nullptr); }, request(1, 6),
       0x0110},
      {"the offer has no files any more", [](Fixture& f) { f.s.groups->has_files = false; },
       request(1), 0x0110},
      {"file index past the group", {}, request(1, 5, 2), 0x010A},
      {"offset past the end of the file", {}, request(1, 5, 0, 11), 0x010A},
      {"range past the end of the file", {}, request(1, 5, 0, 5, 6), 0x010A},
      {"group id other than 1",
       {},
       [] {
         auto r = request(1);
         r.group_id = 2;
         return r;
       }(),
       0x010A},
      {"job id 0", {}, request(0), 0x010A},
      {"even job id", {}, request(2), 0x010A},
      {"job id 65535", {}, request(65535), 0x010A},
      {"job id taken", [](Fixture& f) { f.add_job(7, 5, std::nullopt); }, request(7), 0x010A},
      {"a fifth job (confirmed ones whose readers run count)",
       [](Fixture& f) {
         f.add_job(1, 5, std::nullopt);
         f.add_job(3, 5, std::nullopt, true);
         f.add_job(5, 5, std::nullopt);
         f.add_job(7, 5, std::nullopt);
       },
       request(9), 0x0109},
      {"max_jobs 2",
       [](Fixture& f) {
         f.s.max_jobs = 2;
         f.add_job(1, 5, std::nullopt);
         f.add_job(3, 5, std::nullopt);
       },
       request(9), 0x0109},
      // Nothing could ever be sent for these: refused at once, not registered as sending.
      {"no stream context", [](Fixture& f) { f.s.stream_context.reset(); }, request(1), 0x0105},
      {"no account", [](Fixture& f) { f.s.user_account.reset(); }, request(1), 0x0101},
      {"the peer has no user",
       [](Fixture& f) { f.s.peer_account.kind = PeerAccount::Kind::NoUser; }, request(1), 0x0101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.setup) c.setup(f);
    const auto before = f.s.jobs.size();
    start_host_files_job(f.s, c.req);
    EXPECT_EQ(f.s.jobs.size(), before);
    const auto got = f.cancels();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].job_id, c.req.job_id);
    EXPECT_EQ(got[0].reason, 1u);
    EXPECT_EQ(got[0].keep_offset, 0u);
    EXPECT_EQ(got[0].code, c.code);
  }
}

TEST(HostFilesJobs, AcceptedJobsRunTheirReaderAndEndThroughFileJobDone) {
  Fixture f;
  f.s.now = [] { return mono_now_ns(); };  // the readers note their end on this clock
  // 65533 is the highest id; a job of an older transaction with an unconfirmed job is live.
  start_host_files_job(f.s, request(65533, 5, 1, 1048576, 0));
  ASSERT_TRUE(f.s.jobs.contains(65533));
  auto& job = f.s.jobs.at(65533);
  EXPECT_TRUE(job.reader_started);
  EXPECT_FALSE(job.acknowledged);
  // The reader finds no user: 0x0101, and its end is noted.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(job.finished->mu);
    return job.finished->at.has_value();
  }));
  const auto got = f.cancels();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 0x0101u);

  f.offer(8, group_of(8, {file_entry("c", 1)}));
  start_host_files_job(f.s, request(1, 5));  // transaction 5 still has a job
  ASSERT_TRUE(f.s.jobs.contains(1));

  proto::FileJobDone done;
  done.job_id = 65533;
  done.ok = false;
  done.code = 0x0101;
  EXPECT_TRUE(finish_clip_files_job(f.s, done));
  EXPECT_FALSE(f.s.jobs.contains(65533));
  EXPECT_TRUE(f.has_group(5));                     // job 1 still reads it
  EXPECT_FALSE(finish_clip_files_job(f.s, done));  // gone: another owner's
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(f.s.jobs.at(1).finished->mu);
    return f.s.jobs.at(1).finished->at.has_value();
  }));
  done.job_id = 1;
  EXPECT_TRUE(finish_clip_files_job(f.s, done));
  // The last job of a transaction that is no longer the offer: its group goes.
  EXPECT_FALSE(f.has_group(5));
  (void)f.cancels();
  start_host_files_job(f.s, request(3, 5));
  ASSERT_EQ(f.cancels().at(0).code, 0x0110u);
}

// A reader waiting for the session's one file stream (another job holds it) is stopped and
// joined when the state goes, though nothing cancelled its job first: no reader thread is left
// and the slot it waited on is not used after it went.
TEST(HostFilesJobs, TheStateGoingStopsAndJoinsAReaderThatWaits) {
  const auto readers = [] {
    std::size_t n = 0;
    for (const auto& t : runtime::live_edge_threads()) n += t.name.starts_with("zv-clip-job-");
    return n;
  };
  zv::testing::TempDir dir;
  zv::testing::write_file(dir.path() / "a.bin", std::string(1000, 'a'));
  auto f = std::make_unique<Fixture>();
  f->s.now = [] { return mono_now_ns(); };
  f->s.access = [](const zf::UserFileContext&)
      -> std::expected<std::shared_ptr<zf::FileSystemOps>, std::string> {
    return zf::make_plain_fs();
  };
  auto g = std::make_shared<HostFileGroup>();
  g->tid = 9;
  g->manifest.entries.push_back(file_entry("a.bin", 1000));
  g->manifest.sources.push_back((dir.path() / "a.bin").string());
  g->manifest.total_bytes = 1000;
  f->offer(9, g);
  {
    std::lock_guard lock(f->s.bulk_slot->mu);
    f->s.bulk_slot->held = true;
  }
  start_host_files_job(f->s, request(1, 9));
  ASSERT_TRUE(f->s.jobs.contains(1));
  EXPECT_EQ(readers(), 1u);
  const auto finished = f->s.jobs.at(1).finished;
  const auto viewer = f->viewer;
  f.reset();
  EXPECT_EQ(readers(), 0u);
  {
    std::lock_guard lock(finished->mu);
    EXPECT_TRUE(finished->at.has_value()) << "the reader ran to its end";
  }
  EXPECT_FALSE(viewer->try_recv()) << "it was stopped while it waited, not failed reading";
}

TEST(HostFilesJobs, ConfirmationsAndSweepsOnExplicitTimes) {
  Fixture f;
  const MonoNs t = 200 * kSecond;
  // A reader still running: the confirmation stops it and keeps the entry until it ends.
  f.add_job(1, 5, std::nullopt);
  proto::FileJobDone done;
  done.job_id = 1;
  done.ok = true;
  EXPECT_TRUE(finish_clip_files_job(f.s, done));
  ASSERT_TRUE(f.s.jobs.contains(1));
  EXPECT_TRUE(f.s.jobs.at(1).acknowledged);
  EXPECT_EQ(f.s.jobs.at(1).cancel->load(), 0x0105u);
  EXPECT_TRUE(finish_clip_files_job(f.s, done));  // a second one is consumed, nothing else
  // An entry without a reader goes at its confirmation.
  f.add_job(3, 5, std::nullopt, false, false);
  done.job_id = 3;
  EXPECT_TRUE(finish_clip_files_job(f.s, done));
  EXPECT_FALSE(f.s.jobs.contains(3));

  // Readers that ended at t, unconfirmed; the confirmed one that ended goes silently.
  f.s.jobs.at(1).finished->at = t;
  f.add_job(5, 7, t);
  f.add_job(7, 7, t + kSecond);
  {
    std::lock_guard lock(f.s.groups->mu);
    f.s.groups->groups[7] = group_of(7, {file_entry("x", 1)});
  }
  struct Step {
    MonoNs now;
    std::vector<std::uint32_t> left;
    bool group7;
  } steps[] = {
      {t, {5, 7}, true},
      {t + 10 * kSecond - 1, {5, 7}, true},
      {t + 10 * kSecond, {7}, true},
      {t + 11 * kSecond - 1, {7}, true},
      {t + 11 * kSecond, {}, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.now);
    sweep_host_files_jobs(f.s, st.now);
    std::vector<std::uint32_t> left;
    for (const auto& [id, _] : f.s.jobs) left.push_back(id);
    std::ranges::sort(left);
    EXPECT_EQ(left, st.left);
    EXPECT_EQ(f.has_group(7), st.group7);
  }
  EXPECT_TRUE(f.has_group(5));  // the current offer's group stays
}

TEST(HostFilesJobs, ClearingCancelsEveryJobAndForgetsEveryGroup) {
  Fixture f;
  f.add_job(1, 5, std::nullopt);
  auto cancel = f.s.jobs.at(1).cancel;
  clear_clip_files_state(f.s);
  EXPECT_EQ(cancel->load(), 0x0105u);
  EXPECT_TRUE(f.s.jobs.empty());
  EXPECT_FALSE(f.has_group(5));
  EXPECT_EQ(f.s.groups->generation, 1u);
}

// ---- walks ----

struct Tree {
  zv::testing::TempDir dir;
  std::vector<std::string> names() const { return {(dir.path() / "копия").string()}; }
  Tree() {
    const auto root = dir.path() / "копия";
    std::filesystem::create_directories(root / "папка");
    zv::testing::write_file(root / "a.txt", "12345");
    zv::testing::write_file(root / "папка" / "b.txt", "1234567890");
  }
};

WalkRequest walk_request(HostFilesState& s, const Tree& t, std::uint32_t tid,
                         std::uint32_t max_entries = 100, std::uint64_t max_bytes = 0) {
  WalkRequest r;
  r.names = t.names();
  r.groups = s.groups;
  r.tid = tid;
  r.max_entries = max_entries;
  r.max_bytes = max_bytes;
  std::lock_guard lock(s.groups->mu);
  r.generation = s.groups->generation;
  return r;
}

TEST(HostFileWalk, OutcomesAndTheGroupsKept) {
  Tree t;
  auto fs = zf::make_plain_fs();
  struct Case {
    std::string what;
    std::uint32_t max_entries;
    std::uint64_t max_bytes;
    std::string outcome;
    bool kept;
  } cases[] = {
      {"held", 100, 0, "Held { entries: 4, bytes: 15 }", true},
      {"bytes at the limit", 100, 15, "Held { entries: 4, bytes: 15 }", true},
      {"bytes over the limit", 100, 14, "TooBig(Bytes)", false},
      {"entries over the limit", 3, 0, "TooBig(Entries)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostFilesState s;
    const auto outcome = walk_and_group(*fs, walk_request(s, t, 9, c.max_entries, c.max_bytes));
    EXPECT_EQ(describe_walk_outcome(outcome), c.outcome);
    EXPECT_EQ(s.groups->groups.contains(9), c.kept);
  }
  // Only unreadable paths: nothing to offer.
  HostFilesState s;
  auto r = walk_request(s, t, 9);
  r.names = {(t.dir.path() / "нет такого").string()};
  EXPECT_EQ(describe_walk_outcome(walk_and_group(*fs, r)), "Empty");
  // A walk made before a clearing is thrown away.
  r = walk_request(s, t, 9);
  clear_clip_files_state(s);
  EXPECT_EQ(describe_walk_outcome(walk_and_group(*fs, r)), "Empty");
  EXPECT_TRUE(s.groups->groups.empty());
}

TEST(HostFileWalk, FourGroupsAreKeptAndTheCurrentOfferIsNeverTrimmed) {
  Tree t;
  auto fs = zf::make_plain_fs();
  HostFilesState s;
  {
    std::lock_guard lock(s.groups->mu);
    s.groups->has_files = true;
    s.groups->current_tid = 1;
  }
  for (std::uint32_t tid : {1, 2, 3, 4, 5}) (void)walk_and_group(*fs, walk_request(s, t, tid));
  std::vector<std::uint32_t> kept;
  for (const auto& [id, _] : s.groups->groups) kept.push_back(id);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 3, 4, 5}));

  // A new offer without files while transaction 3 has a job: 3 and the newer ones stay.
  HostFilesJob j{std::make_shared<JobCancel>(), std::make_shared<JobFinished>(), 3, true, false};
  s.jobs.emplace(1, std::move(j));
  note_host_offer(s, 4, false);
  kept.clear();
  for (const auto& [id, _] : s.groups->groups) kept.push_back(id);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{3, 5}));
}

TEST(HostFileWalk, GroupPagesAreThoseOfTheCurrentOfferOnly) {
  HostFilesState s;
  std::vector<zf::FileEntry> entries;
  for (int i = 0; i < 2500; ++i) entries.push_back(file_entry("f" + std::to_string(i), 1));
  {
    std::lock_guard lock(s.groups->mu);
    s.groups->groups[7] = group_of(7, entries);
    s.groups->groups[6] = group_of(6, entries);
    s.groups->has_files = true;
    s.groups->current_tid = 7;
  }
  EXPECT_FALSE(encode_file_group_frames(s, 6));
  auto bytes = encode_file_group_frames(s, 7);
  ASSERT_TRUE(bytes);
  std::vector<proto::ClipboardFileGroup> pages;
  std::span<const std::uint8_t> rest(*bytes);
  while (!rest.empty()) {
    auto v = proto::read_control_envelope(rest);
    ASSERT_TRUE(v);
    auto m = proto::decode_control_envelope(v->msg_type, v->payload);
    ASSERT_TRUE(m);
    pages.push_back(std::get<proto::ClipboardFileGroup>(*m));
    rest = rest.subspan(v->consumed);
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].entries.size(), 1000u);
  EXPECT_EQ(pages[2].entries.size(), 500u);
  EXPECT_FALSE(pages[0].last);
  EXPECT_FALSE(pages[1].last);
  EXPECT_TRUE(pages[2].last);
}

TEST(HostFileWalk, ANewerCopyReplacesTheOneThatWaitsAndEachIsAnsweredOnce) {
  Tree t;
  HostFilesState s;
  s.enabled = true;
  s.user_account = std::make_shared<const zf::UserFileContext>();
  // The first walk holds its access until released, so the later ones queue behind it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  s.access = [gate](const zf::UserFileContext&)
      -> std::expected<std::shared_ptr<zf::FileSystemOps>, std::string> {
    std::unique_lock lock(gate->mu);
    ++gate->entered;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return zf::make_plain_fs();
  };
  auto reply = std::make_shared<RequestQueue>(16);
  start_host_file_walk(s, 1, t.names(), 100, 0, reply);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->entered == 1; }));
  }
  start_host_file_walk(s, 2, t.names(), 100, 0, reply);
  start_host_file_walk(s, 3, t.names(), 100, 0, reply);
  // The second was superseded at once, on the caller's thread.
  auto first = reply->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->head.kind, helper::kFileListAnswer);
  EXPECT_EQ(first->head.w1, 2u);
  EXPECT_EQ(first->head.b, 2u);  // Empty
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  std::vector<ipc::ClipRequest> rest;
  ASSERT_TRUE(wait_for([&] {
    while (auto r = reply->try_recv()) rest.push_back(std::move(*r));
    return rest.size() >= 2;
  }));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].head.w1, 1u);
  EXPECT_EQ(rest[1].head.w1, 3u);
  for (const auto& r : rest) {
    EXPECT_EQ(r.head.b, 0u);  // Held
    EXPECT_EQ(r.head.w2, 4u);
    EXPECT_EQ(r.extra_u64, 15u);
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(s.walk_slot->mu);
    return !s.walk_slot->running;
  }));
}

// As root: a session user's walk and reads go with that user's rights, so a root-only folder
// is skipped and a root-only file cannot be read (0x0101), never served.
TEST(HostFilesAsUser, RootOnlyPathsAreSkippedOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  auto nobody = platform::lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no user 65534";
  zv::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto root = dir.path() / "копия";
  std::filesystem::create_directories(root / "закрыто");
  zv::testing::write_file(root / "открыто.txt", "всем");
  zv::testing::write_file(root / "секрет.txt", "только root");
  zv::testing::write_file(root / "закрыто" / "x.txt", "x");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "открыто.txt").c_str(), 0644);
  ::chmod((root / "секрет.txt").c_str(), 0600);
  ::chmod((root / "закрыто").c_str(), 0700);

  zf::UserFileContext user;
  user.kind = zf::UserFileContext::Kind::SessionUser;
  user.session_source = [] { return std::optional<platform::SessionId>(2); };
  user.user_source = [account = *nobody](
                         platform::SessionId) -> std::expected<platform::UserAccount, std::string> {
    return account;
  };
  auto fs = session_user_token(user);
  ASSERT_TRUE(fs) << fs.error();

  HostFilesState s;
  WalkRequest r;
  r.names = {root.string()};
  r.groups = s.groups;
  r.tid = 1;
  r.max_entries = 100;
  const auto outcome = walk_and_group(**fs, r);
  ASSERT_EQ(outcome.kind, WalkOutcome::Kind::Held) << describe_walk_outcome(outcome);
  const auto& m = s.groups->groups.at(1)->manifest;
  EXPECT_EQ(m.skipped.size(), 1u);  // the folder it cannot list
  for (const auto& e : m.entries) EXPECT_EQ(e.relative_path.find("x.txt"), std::string::npos);

  // Each file read as the user: the open one gives its bytes, the secret one is refused.
  for (std::uint32_t i = 0; i < m.entries.size(); ++i) {
    const auto& e = m.entries[i];
    if (e.is_dir) continue;
    SCOPED_TRACE(e.relative_path);
    auto range = zf::resolve_group_file(m.entries, {i, 0, e.size});
    ASSERT_TRUE(range);
    auto reader = zf::open_block_reader(
        *fs, zf::build_file_group_entries(m.entries, m.sources),
        zf::BlockJob{range->plan.total_blocks, range->first_block, range->end_block});
    ASSERT_TRUE(reader);
    auto rec = zf::next_file_record(*reader);
    if (e.relative_path.ends_with("секрет.txt")) {
      ASSERT_FALSE(rec);
      EXPECT_EQ(static_cast<std::uint32_t>(zf::files_status_code(rec.error())), 0x0101u);
    } else {
      ASSERT_TRUE(rec);
      ASSERT_TRUE(*rec);
      EXPECT_EQ(std::string((*rec)->bytes.begin(), (*rec)->bytes.end()), "всем");
    }
  }
}

}  // namespace host_files_tests
}  // namespace zv::host::service::clip
