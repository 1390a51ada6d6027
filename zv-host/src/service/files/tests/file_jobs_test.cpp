// Receive jobs end to end below the transport: the control messages go through
// start_file_job, each job runs on its own real thread into a real temporary receiver
// folder, and the test plays the viewer's stream pump (its data queue, End and Lost).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/files/file_jobs.hpp"
#include "service/files/receive_job.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/proto/control.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/tmpfs.hpp"

namespace zv::host::service::files {
namespace {

namespace fs = std::filesystem;
namespace zf = zv::files;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The accept test expects this size back unchanged, and the refusal table shows 65535 and 98304
// turned down, so a change here must stay a block size the host accepts. Most byte counts in the
// tests are worked out from it.
constexpr std::uint32_t kBlock = 65536;
// The kFeature constants are bit numbers, not masks, so each has to be shifted before it is
// combined.
constexpr std::uint64_t kFeatures = (1ull << kFeatureFiles) | (1ull << kFeatureResume);

// Repeatable pseudo-random bytes: the unsigned arithmetic wraps at 32 bits and the byte comes from
// bits 16 to 23. SendJob seeds it with the entry's index, so files differ from each other and a
// block written into the wrong file fails the comparison in expect_tree.
std::vector<std::uint8_t> content(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// What a viewer sends for one job: the manifest, each file's bytes and its records.
struct SendJob {
  // Runs parallel to data: index i in both is the same entry, and a folder has an empty vector in
  // data.
  std::vector<proto::FileEntry> manifest;
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<zf::FileRecord> records;  // Data and Digest, in order

  // A negative size marks a folder, so 0 stays free for an empty file. Entries keep the order
  // given, and a folder has to come before what lies in it.
  explicit SendJob(std::vector<std::pair<std::string, std::int64_t>> entries) {
    // Block ids run on across the files and do not restart: a file of 300000 bytes takes ids 0 to
    // 4, and the next file with data starts at 5.
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [path, size] = entries[i];
      const bool dir = size < 0;
      manifest.push_back({.relative_path = path,
                          .size = dir ? 0 : static_cast<std::uint64_t>(size),
                          .is_dir = dir,
                          .mtime_unix_ns = 1700000000000000000ull});
      data.push_back(dir ? std::vector<std::uint8_t>{}
                         : content(size, static_cast<std::uint8_t>(i)));
      const auto& d = data.back();
      // An empty file or a folder never enters this loop, so it gets neither a Data nor a Digest
      // record and uses up no block id; the manifest alone announces it.
      for (std::size_t off = 0; off < d.size(); off += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, d.size() - off);
        records.push_back({.bytes = {d.begin() + off, d.begin() + off + n},
                           .kind = zf::RecordKind::Data,
                           .last = off + n == d.size(),
                           .id = id});
        // The digest covers the whole file and follows its final block under the same id, so a
        // filter by id keeps the two together. For 70000 bytes the second block has off 65536 and
        // n 4464, and the sum reaches the size there.
        if (off + n == d.size()) {
          const auto digest = blake3::hash(d);
          records.push_back(
              {.bytes = {digest.begin(), digest.end()}, .kind = zf::RecordKind::Digest, .id = id});
        }
        ++id;
      }
    }
  }

  // Builds a request that agrees with the manifest, so a test can break one field at a time. An
  // empty key leaves resume_key empty, which makes a job without resume.
  proto::FileJobRequest request(std::uint32_t job, std::string key = {}) const {
    proto::FileJobRequest r;
    r.job_id = job;
    r.to_host = true;
    r.block_size = kBlock;
    r.source = 1;
    r.compression = 2;
    r.entry_count = static_cast<std::uint32_t>(manifest.size());
    for (const auto& e : manifest) {
      // Folders count in entry_count but not in file_count: tree_job has 7 entries and 4 files,
      // the empty file among them.
      if (!e.is_dir) ++r.file_count;
      r.total_size += e.size;
    }
    // The digest is taken over the entries, not over the encoded pages, so the same request fits
    // whatever page size manifest_bytes is called with.
    const auto d = zf::digest_manifest(manifest);
    r.manifest_blake3.assign(d.begin(), d.end());
    r.resume_key.assign(key.begin(), key.end());
    return r;
  }

  // The manifest records, `per_page` entries a page.
  std::vector<std::uint8_t> manifest_bytes(std::uint32_t job, std::size_t per_page = 1000) const {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    std::uint32_t page = 0;
    // The body runs once even for an empty manifest, so there is still one page marked last. Seven
    // entries at three a page give pages 0, 1 and 2 with 3, 3 and 1 entries, and just page 2 has
    // last set.
    do {
      proto::FileManifest m;
      m.job_id = job;
      m.page = page++;
      for (; i < manifest.size() && m.entries.size() < per_page; ++i)
        m.entries.push_back(manifest[i]);
      m.last = i == manifest.size();
      zf::FileRecord r{.bytes = proto::encode_control_body(proto::ControlMessage(m)),
                       .kind = zf::RecordKind::Manifest,
                       .id = job};
      zf::encode_file_record(r, out);
    } while (i < manifest.size());
    return out;
  }

  // The data records from block `from` on.
  std::vector<std::uint8_t> data_bytes(std::uint64_t from = 0) const {
    std::vector<std::uint8_t> out;
    // The test is on the block id, so starting at a file's final block still sends that file's
    // digest after it. This is what lets a stream restart at the id named by an acknowledgement.
    for (const auto& r : records)
      if (r.id >= from) zf::encode_file_record(r, out);
    return out;
  }
};

// One stream as the pump would feed it.
struct TestStream {
  StreamLink link;

  // Cuts by byte count without regard to records. A record with a full block is longer than one
  // item because of its header, so the job has to join records across items.
  void push(std::span<const std::uint8_t> bytes) {
    for (std::size_t off = 0; off < bytes.size(); off += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, bytes.size() - off);
      StreamItem item{StreamItem::Kind::Data, SharedBytes(std::vector<std::uint8_t>(
                                                  bytes.begin() + off, bytes.begin() + off + n))};
      // A false result means the queue was closed or stayed full for 20 seconds. Tests that send
      // bad data can run into the closed queue halfway through, so this is no failure here; the
      // verdict tells how the job ended.
      if (!link.data->send(std::move(item), Clock::now() + 20s)) return;  // the job let it go
      // Rung after the item is in the queue, so a job woken by the bell finds it there.
      give(*link.doorbell);
    }
  }
  // End is a stream closed in order and Lost one that was reset; the tests expect the job to abort
  // on an early End but to wait for another stream after Lost.
  void finish(StreamItem::Kind kind) {
    (void)link.data->send(StreamItem{kind, {}}, Clock::now() + 20s);
    give(*link.doorbell);
  }
  // The verdict the job gave (0: let go without a code); none while the stream is held.
  std::optional<std::uint32_t> verdict(std::chrono::milliseconds wait = 20s) {
    // Three results are kept apart: a value is the code the job gave, a channel closed without a
    // value gives 0, and running out of time gives nullopt. A comparison with 0 therefore fails if
    // the job still holds the stream.
    auto v = link.verdict->recv(Clock::now() + wait);
    if (v) return *v;
    if (v.status == runtime::RecvStatus::closed) return 0;
    return std::nullopt;
  }
};

// Fixture around one session at a time. The test thread plays both the session and the viewer,
// while the jobs run on threads of their own that reach back into the fixture through the publish
// callback.
class FileJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_session(); }
  // The threads must be gone before the fixture is: publish uses mu_ and published_, which are
  // declared after state_ and so are destroyed before it. Leaving the join to the destructor of
  // state_ would be too late.
  void TearDown() override {
    end_session();
    EXPECT_TRUE(wait_job_threads_idle(30s));
  }

  // Replaces the session. The defaults give a fully working one; the arguments switch off the
  // negotiated features, the permission to send to the host, or the receiving side.
  void start_session(std::uint64_t features = kFeatures, bool to_host = true,
                     bool with_context = true) {
    // A new channel for each session, so a message left from the last session cannot be taken for
    // an answer of this one.
    out_ = std::make_shared<runtime::Channel<SharedBytes>>(4096);
    state_ = std::make_unique<FilesSessionState>();
    state_->outbox = std::make_shared<FilesOutbox>(session::FrameSender(out_));
    // The job body is a plain function slot, which lets a test put in a body of its own and check
    // the routing without a running job.
    state_->job_body = run_receiver_job;
    std::shared_ptr<ReceiveContext> ctx;
    if (with_context) {
      ctx = std::make_shared<ReceiveContext>();
      auto account = std::make_shared<zf::UserFileContext>();
      account->kind = zf::UserFileContext::Kind::OwnAccount;
      // Sends the files into the temporary directory instead of the real folder of the account the
      // tests run under.
      account->root_override = root();
      ctx->account = account;
      // Together with the resume key these bytes form the part folder's name. Tests that reserve
      // that name themselves build the same 20 bytes, so the two must be changed together.
      ctx->owner = std::vector<std::uint8_t>(20, 7);
      ctx->peer = "127.0.0.1:5000";
      ctx->session_id = 9;
      // May be called from a job's thread while the test reads the list, hence the lock.
      ctx->publish = [this](const ::zv::control::FilesReceived& e) {
        std::lock_guard lock(mu_);
        published_.push_back(e);
      };
    }
    activate_files(*state_, features, to_host, ctx);
  }
  // Ends the session and waits for its threads. It does nothing when a test has already dropped
  // the state.
  void end_session() {
    if (!state_) return;
    {
      // The state's lock is held for the end itself but released before the join: a job that
      // needed it on its way out would otherwise block the thread that waits for it.
      std::lock_guard lock(state_->mu);
      end_files_session(*state_);
    }
    join_files_jobs(*state_);
  }

  fs::path root() const { return root_.empty() ? dir_ / "Corvane" : root_; }

  // Returns whether the message was taken as a file-job message, not whether the job was accepted;
  // that comes later as a FileJobAccept in the outbox.
  bool control(const proto::ControlMessage& m) {
    std::lock_guard lock(state_->mu);
    return start_file_job(*state_, true, m);
  }

  // The next message to the viewer of type T; FileBlockAcks met on the way are kept.
  template <typename T>
  std::optional<T> next(std::chrono::milliseconds wait = 20s) {
    // One deadline for the whole search, so a run of other messages does not lengthen the wait.
    const auto deadline = Clock::now() + wait;
    for (;;) {
      auto frame = out_->recv(deadline);
      if (!frame) return std::nullopt;
      auto env = proto::read_control_envelope(frame->span());
      EXPECT_TRUE(env);
      if (!env) return std::nullopt;
      auto msg = proto::decode_control_envelope(env->msg_type, env->payload);
      EXPECT_TRUE(msg);
      if (!msg) return std::nullopt;
      // Messages of types other than T are read and dropped, so a test must ask for them in the
      // order the job sends them. Acks alone survive, in acks_, also when they were skipped on the
      // way to a FileJobDone.
      if (auto* a = std::get_if<proto::FileBlockAck>(&*msg)) acks_.push_back(*a);
      if (auto* t = std::get_if<T>(&*msg)) return *t;
    }
  }

  // Sends the request and expects the answer.
  proto::FileJobAccept request(const proto::FileJobRequest& r) {
    EXPECT_TRUE(control(proto::ControlMessage(r)));
    auto a = next<proto::FileJobAccept>();
    EXPECT_TRUE(a);
    return a.value_or(proto::FileJobAccept{});
  }

  // Routes and attaches under one hold of the lock, so nothing can change the job between the two
  // steps. The job has to be accepted already, or the route is a refusal.
  TestStream open_stream(std::uint32_t job) {
    std::lock_guard lock(state_->mu);
    auto route = route_files_stream(*state_, static_cast<std::uint16_t>(job));
    EXPECT_EQ(route.kind, FilesRoute::Kind::Attach) << route.code;
    auto [code, link] = attach_files_stream(*state_, job);
    EXPECT_EQ(code, 0u);
    return TestStream{std::move(link)};
  }

  // Job `id` accepted, its stream open, its manifest and its blocks up to `last` sent and the
  // first of them acknowledged.
  TestStream sending(const SendJob& job, std::uint32_t id, std::uint64_t last,
                     std::string key = {}) {
    EXPECT_TRUE(request(job.request(id, std::move(key))).accepted);
    auto s = open_stream(id);
    s.push(job.manifest_bytes(id));
    std::vector<std::uint8_t> part;
    // Takes the digest along when `last` is a file's final block: for tree_job, `last` 4 sends the
    // first file whole, while `last` 2 stops inside it.
    for (const auto& r : job.records)
      if (r.id <= last) zf::encode_file_record(r, part);
    s.push(part);
    // Waiting for the ack makes sure something is committed before the caller interrupts the job;
    // without it, a resume would have nothing certain to start from.
    EXPECT_TRUE(next<proto::FileBlockAck>());
    return s;
  }

  std::vector<std::string> part_folders() const {
    std::vector<std::string> out;
    // The folder may not exist yet, and iterating over a missing directory would throw. No folder
    // and an empty folder count the same.
    if (!fs::exists(root() / ".zvpart")) return out;
    for (const auto& e : fs::directory_iterator(root() / ".zvpart"))
      out.push_back(e.path().filename().string());
    return out;
  }

  // Declared first and so destroyed last, after the state whose threads may hold files open in it.
  zv::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<runtime::Channel<SharedBytes>> out_;
  std::unique_ptr<FilesSessionState> state_;
  std::vector<proto::FileBlockAck> acks_;
  std::mutex mu_;
  std::vector<::zv::control::FilesReceived> published_;
};

// The block ids the tests rely on: the 300000 bytes take 0 to 4 (the last has 37856), the empty
// file takes none, b.bin takes 5 exactly full, and c.bin takes 6 and 7. The names are not ASCII,
// and one folder stays empty.
SendJob tree_job() {
  return SendJob({{"Папка", -1},
                  {"Папка/вложенная", -1},
                  {"Папка/вложенная/данные.bin", 300000},
                  {"Папка/пустая", -1},
                  {"Папка/пустой.txt", 0},
                  {"Папка/b.bin", 65536},
                  {"Папка/c.bin", 70000}});
}

void expect_tree(const SendJob& job, const fs::path& root) {
  for (std::size_t i = 0; i < job.manifest.size(); ++i) {
    // Manifest paths are UTF-8 and u8path converts them as such, whatever the native encoding is.
    const auto p = root / fs::u8path(job.manifest[i].relative_path);
    if (job.manifest[i].is_dir) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
    } else {
      EXPECT_EQ(zv::testing::read_file(p), std::string(job.data[i].begin(), job.data[i].end()))
          << p;
    }
  }
}

// The plain success path, checked at each place a viewer or user could see it: the answer, the
// final ack, the end of the job, the files on disk and the published event.
TEST_F(FileJobsTest, AFolderTreeArrivesCompleteWithAcksAndTheEvent) {
  const SendJob job = tree_job();
  const auto accept = request(job.request(1));
  ASSERT_TRUE(accept.accepted) << accept.code;
  EXPECT_EQ(accept.resume_offset, 0u);
  EXPECT_EQ(accept.block_size, kBlock);
  auto s = open_stream(1);
  s.push(job.manifest_bytes(1, 3));  // three pages
  s.push(job.data_bytes());
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->code;
  EXPECT_EQ(done->code, 0u);
  // 435536 bytes in all; folders and the empty file add nothing.
  EXPECT_EQ(done->bytes_total, 300000u + 65536u + 70000u);
  EXPECT_EQ(s.verdict(), 0u) << "a finished job lets its stream go without a code";
  expect_tree(job, root());
  EXPECT_TRUE(part_folders().empty());
  ASSERT_FALSE(acks_.empty());
  EXPECT_TRUE(acks_.back().digest_ok);
  // The final ack has to cover everything, so a viewer that follows the acks alone arrives at the
  // same total as the FileJobDone.
  EXPECT_EQ(acks_.back().bytes_committed, done->bytes_total);
  std::lock_guard lock(mu_);
  // Read without waiting, so the test counts on the event having been published before the job let
  // its stream go.
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].session, 9u);
  EXPECT_EQ(published_[0].job, 1u);
  // The event carries the name of the top folder, and its file count includes the empty file but
  // no folders.
  EXPECT_EQ(published_[0].name, "Папка");
  EXPECT_EQ(published_[0].files, 4u);
}

TEST_F(FileJobsTest, RequestsBreakingARuleAreRefusedWithTheirCodes) {
  const SendJob job = tree_job();
  struct Case {
    const char* what;
    std::function<void(proto::FileJobRequest&)> change;
    std::uint32_t code;
  };
  // Each case breaks one field of an otherwise good request. 98304 is in here because it is one
  // and a half times 65536 and no power of two; the last case announces 2^62 bytes, more than a
  // disk offers.
  const std::vector<Case> cases = {
      {"even job id", [](auto& r) { r.job_id = 2; }, kCodeInvalid},
      {"job id 0xFFFF", [](auto& r) { r.job_id = 0xFFFF; }, kCodeInvalid},
      {"job id 0xFFFE", [](auto& r) { r.job_id = 0xFFFE; }, kCodeInvalid},
      {"not to the host", [](auto& r) { r.to_host = false; }, kCodeInvalid},
      {"compression 1", [](auto& r) { r.compression = 1; }, kCodeInvalid},
      {"block 65535", [](auto& r) { r.block_size = 65535; }, kCodeInvalid},
      {"block 98304", [](auto& r) { r.block_size = 98304; }, kCodeInvalid},
      {"block 8 MiB", [](auto& r) { r.block_size = 8388608; }, kCodeInvalid},
      {"source 0", [](auto& r) { r.source = 0; }, kCodeInvalid},
      {"source 4", [](auto& r) { r.source = 4; }, kCodeInvalid},
      {"digest 31 bytes", [](auto& r) { r.manifest_blake3.resize(31); }, kCodeInvalid},
      {"resume key 15 bytes", [](auto& r) { r.resume_key.assign(15, 1); }, kCodeInvalid},
      {"100001 entries", [](auto& r) { r.entry_count = 100001; }, kCodeOverLimit},
      {"more than the disk holds", [](auto& r) { r.total_size = 1ull << 62; }, kCodeDiskFull},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    // The step of two keeps the ids odd, so a case that does not change the id cannot be refused
    // for it.
    auto r = job.request(id += 2);
    c.change(r);
    const auto a = request(r);
    EXPECT_FALSE(a.accepted) << c.what;
    EXPECT_EQ(a.code, c.code) << c.what;
    // Compared with the changed request: even a job id that is itself invalid comes back in the
    // answer, so the viewer can match the refusal.
    EXPECT_EQ(a.job_id, r.job_id) << c.what;
  }
  EXPECT_FALSE(fs::exists(root() / "Папка"));
  EXPECT_TRUE(part_folders().empty());
}

// Eight jobs are accepted and left without a stream, so they all stay registered while the further
// requests come in.
TEST_F(FileJobsTest, TheNinthJobADuplicateIdAndADuplicateResumeKeyAreRefused) {
  const SendJob job = tree_job();
  for (std::uint32_t id = 1; id <= 15; id += 2) {
    // The key depends on the id: job 1 gets sixteen times 'b', which the request for job 17 then
    // repeats.
    const std::string key(16, static_cast<char>('a' + id));
    ASSERT_TRUE(request(job.request(id, key)).accepted) << id;
  }
  // Eight jobs are running at this point too, so the code shows that a duplicate id is found
  // before the limit on jobs is applied. The same holds for the duplicate key in the next check.
  EXPECT_EQ(request(job.request(1)).code, kCodeInvalid) << "job id in use";
  EXPECT_EQ(request(job.request(17, std::string(16, 'b'))).code, kCodeInvalid)
      << "the resume key of job 1";
  EXPECT_EQ(request(job.request(17)).code, kCodeOverLimit) << "a ninth job";
  // Without resume in the session the key is dropped: the same key twice is fine.
  end_session();
  ASSERT_TRUE(wait_job_threads_idle(30s));
  start_session(1ull << kFeatureFiles);
  EXPECT_TRUE(request(job.request(1, std::string(16, 'k'))).accepted);
  EXPECT_TRUE(request(job.request(3, std::string(16, 'k'))).accepted);
}

TEST_F(FileJobsTest, SessionsWithoutFileTransferRefuseRequestsAndStreams) {
  const SendJob job = tree_job();
  // Not negotiated, or files not allowed to the host: 0x0024.
  for (auto [features, to_host] : {std::pair<std::uint64_t, bool>{0, true},
                                   std::pair<std::uint64_t, bool>{kFeatures, false}}) {
    end_session();
    start_session(features, to_host);
    EXPECT_EQ(request(job.request(1)).code, kCodeNotAllowed);
    std::lock_guard lock(state_->mu);
    // The same session answers a request and a stream differently: without the negotiated feature
    // the request gets kCodeNotAllowed, but the stream gets kCodeNotSetUp.
    EXPECT_EQ(route_files_stream(*state_, 1).code, features ? kCodeNotAllowed : kCodeNotSetUp);
  }
  // No receiving side: 0x0108.
  end_session();
  start_session(kFeatures, true, false);
  EXPECT_EQ(request(job.request(1)).code, kCodeNoReceiver);
  // A session that is not active handles nothing.
  FilesSessionState idle;
  // False means the message was not handled and nothing is answered, unlike a refusal, which is
  // handled and answered with a code. The next line gets the same result from an active session by
  // passing false as the second argument.
  EXPECT_FALSE(start_file_job(idle, true, proto::ControlMessage(job.request(1))));
  EXPECT_FALSE(start_file_job(*state_, false, proto::ControlMessage(job.request(1))));
  EXPECT_EQ(route_files_stream(idle, 1).code, kCodeNotSetUp);
}

TEST_F(FileJobsTest, StreamsAreRoutedOnlyToAcceptedJobsAndOnlyOnce) {
  const SendJob job = tree_job();
  // Routing, attaching and starting a job all work on the state under its lock, which the test
  // holds throughout.
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(route_files_stream(*state_, std::nullopt).code, kCodeNotAllowed) << "no job tag";
  EXPECT_EQ(route_files_stream(*state_, 0xFFFF).kind, FilesRoute::Kind::Diagnostic);
  EXPECT_EQ(route_files_stream(*state_, 5).code, kCodeNotAllowed) << "no such job";
  // Registered, not yet accepted: refused.
  state_->job_body = [](ReceiveJobStart) {};
  ASSERT_TRUE(start_file_job(*state_, true, proto::ControlMessage(job.request(5))));
  EXPECT_EQ(route_files_stream(*state_, 5).code, kCodeNotAllowed);
  {
    // The registry has a lock of its own, taken here while the state's lock is held; taking the
    // two the other way round elsewhere could deadlock.
    std::lock_guard reg(state_->registry->mu);
    state_->registry->jobs[5].ready = true;
  }
  EXPECT_EQ(route_files_stream(*state_, 5).kind, FilesRoute::Kind::Attach);
  EXPECT_EQ(attach_files_stream(*state_, 5).first, 0u);
  EXPECT_EQ(route_files_stream(*state_, 5).kind, FilesRoute::Kind::AlreadyAttached);
  // The other file-job messages are taken without action.
  EXPECT_TRUE(start_file_job(*state_, true, proto::ControlMessage(proto::FileProgress{})));
  EXPECT_TRUE(start_file_job(*state_, true, proto::ControlMessage(proto::FileControl{5, 1})));
  // A control message that has nothing to do with files is left to others, which the false result
  // tells.
  EXPECT_FALSE(start_file_job(*state_, true, proto::ControlMessage(proto::Hello{})));
}

// Two streams for one job leave no way to tell which carries the data, so the job ends and both
// streams get the code.
TEST_F(FileJobsTest, ASecondStreamEndsTheJob) {
  const SendJob job = tree_job();
  ASSERT_TRUE(request(job.request(1)).accepted);
  auto first = open_stream(1);
  first.push(job.manifest_bytes(1));
  // A stream routed while the first is attached (the routing raced the first's attach).
  auto [code, link] = attach_files_stream(*state_, 1);
  ASSERT_EQ(code, 0u);
  TestStream second{link};
  EXPECT_EQ(second.verdict(), kCodeInvalid);
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, kCodeInvalid);
  EXPECT_EQ(first.verdict(), kCodeInvalid);
  EXPECT_TRUE(part_folders().empty());
}

// Each case is one way a stream can break the rules. All end the same way: a FileJobDone with the
// code, the same code as the stream's verdict, no part folder and no file under its final name.
TEST_F(FileJobsTest, BadStreamsAbortTheJobAndLeaveNothing) {
  const SendJob job = tree_job();
  struct Case {
    const char* what;
    std::function<void(TestStream&, std::uint32_t)> send;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"page 1 first",
       [&](TestStream& s, std::uint32_t id) {
         // A single page that holds everything and is marked last, but numbered 1 where the job
         // expects 0.
         proto::FileManifest m{id, 1, job.manifest, true};
         std::vector<std::uint8_t> out;
         zf::encode_file_record({proto::encode_control_body(proto::ControlMessage(m)),
                                 zf::RecordKind::Manifest, false, id},
                                out);
         s.push(out);
       },
       kCodeInvalid},
      {"another job's page",
       [&](TestStream& s, std::uint32_t id) { s.push(job.manifest_bytes(id + 2)); }, kCodeInvalid},
      {"data before the manifest", [&](TestStream& s, std::uint32_t) { s.push(job.data_bytes()); },
       kCodeInvalid},
      {"a block out of order",
       [&](TestStream& s, std::uint32_t id) {
         s.push(job.manifest_bytes(id));
         // Starts with block 2 where block 0 is due. After a good manifest the first stream has to
         // start at the accepted offset, here 0.
         s.push(job.data_bytes(2));
       },
       kCodeInvalid},
      {"bytes after the last block",
       [&](TestStream& s, std::uint32_t id) {
         auto bytes = job.data_bytes();
         // About 42 kB remain for the last item after six full ones, so the extra byte arrives
         // together with the final record and the job can see it before it finishes.
         bytes.push_back(0);
         s.push(job.manifest_bytes(id));
         s.push(bytes);
       },
       kCodeInvalid},
      {"a broken record header",
       [&](TestStream& s, std::uint32_t) { s.push(std::vector<std::uint8_t>(16, 0xFF)); },
       kCodeInvalid},
      {"the end in the middle of a record",
       [&](TestStream& s, std::uint32_t id) {
         s.push(job.manifest_bytes(id));
         auto bytes = job.data_bytes();
         // Cuts inside the data of block 0, so the stream ends while the parser still waits for
         // the rest of the record.
         bytes.resize(1000);
         s.push(bytes);
         s.finish(StreamItem::Kind::End);
       },
       kCodeInvalid},
      {"the end before the last page",
       [&](TestStream& s, std::uint32_t id) {
         // Two entries a page make four pages for the seven entries. The parser is used to cut out
         // the first record, which is not marked last, and it is sent alone.
         auto bytes = job.manifest_bytes(id, 2);
         zf::RecordParser p(kBlock);
         p.append(bytes);
         auto first = std::get<zf::FileRecord>(zf::parse_file_record(p));
         std::vector<std::uint8_t> out;
         zf::encode_file_record(first, out);
         s.push(out);
         s.finish(StreamItem::Kind::End);
       },
       kCodeInvalid},
      {"a corrupted block",
       [&](TestStream& s, std::uint32_t id) {
         s.push(job.manifest_bytes(id));
         auto bytes = job.data_bytes();
         // Flips one bit in the data of block 0. The record keeps its form and length, so the
         // fault shows when the file's digest is compared, after block 4.
         bytes[100] ^= 1;
         s.push(bytes);
       },
       kCodeDigest},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(request(job.request(id)).accepted) << c.what;
    auto s = open_stream(id);
    c.send(s, id);
    auto done = next<proto::FileJobDone>();
    ASSERT_TRUE(done) << c.what;
    EXPECT_FALSE(done->ok) << c.what;
    EXPECT_EQ(done->code, c.code) << c.what;
    EXPECT_EQ(s.verdict(), c.code) << c.what;
    // The disk is looked at after the thread has gone, since the FileJobDone alone does not show
    // that the cleanup is over.
    ASSERT_TRUE(wait_job_threads_idle(30s));
    EXPECT_TRUE(part_folders().empty()) << c.what;
    for (const char* name : {"Папка/c.bin", "Папка/вложенная/данные.bin"})
      EXPECT_FALSE(fs::exists(root() / fs::u8path(name))) << c.what << ": " << name;
    id += 2;
  }
}

TEST_F(FileJobsTest, HostileManifestsAreRefusedAndNothingLeavesTheFolder) {
  const fs::path canary = dir_ / "canary";
  fs::create_directories(canary);
  fs::create_directories(root());
  // Planted before the jobs run. A writer that followed it would put files into canary, outside
  // the receiver folder.
  fs::create_directory_symlink(canary, root() / "link");
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::uint32_t code;  // 0: accepted, names made safe
  };
  std::string deep;
  // Builds d/d/.../d with 65 parts. Its parents are not in the manifest either, yet kCodeOverLimit
  // is expected, so the depth has to be reported ahead of the missing folder.
  for (int i = 0; i < 65; ++i) deep += (i ? "/d" : "d");
  const std::vector<Case> cases = {
      {{{"../x", 10}}, kCodeBadPath},
      {{{"/etc/x", 10}}, kCodeBadPath},
      {{{"a", -1}, {"a/../../b", 10}}, kCodeBadPath},
      {{{"\\\\srv\\x", 10}}, kCodeBadPath},
      {{{deep, -1}}, kCodeOverLimit},
      {{{"x/y", 10}}, kCodeInvalid},  // its folder is not in the manifest
      {{{"C:x", 10}}, kCodeBadPath},
      {{{"link", -1}, {"link/x", 10}}, 0},  // a planted link to outside: a folder of its own
      {{{"CON", 10}}, 0},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SendJob job(c.entries);
    const auto a = request(job.request(id));
    // The request carries counts and a digest but no paths, so a hostile name gets past it and is
    // found when the manifest is read.
    ASSERT_TRUE(a.accepted) << c.entries.back().first;
    auto s = open_stream(id);
    s.push(job.manifest_bytes(id));
    s.push(job.data_bytes());
    auto done = next<proto::FileJobDone>();
    ASSERT_TRUE(done) << c.entries.back().first;
    EXPECT_EQ(done->code, c.code) << c.entries.back().first;
    EXPECT_EQ(done->ok, c.code == 0) << c.entries.back().first;
    ASSERT_TRUE(wait_job_threads_idle(30s));
    id += 2;
  }
  EXPECT_TRUE(fs::is_empty(canary)) << "nothing was written through the link";
  // Where "../x" would land if it were followed from the receiver folder; "a/../../b" would
  // likewise end up as b beside it.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
  EXPECT_TRUE(fs::is_symlink(root() / "link"));
  // The accepted names landed inside the folder, under names of their own.
  std::size_t files = 0;
  // The iterator does not go into symlinks to directories by default, so the canary folder is not
  // counted. The two files expected are the one for link/x and the one for CON.
  for (const auto& e : fs::recursive_directory_iterator(root()))
    if (!e.is_symlink() && e.is_regular_file()) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(FileJobsTest, ManifestPageLimits) {
  struct Case {
    std::size_t entries;
    std::size_t per_page;
    std::uint32_t code;
    std::optional<std::uint32_t> announced;  // the request's entry_count, when not the manifest's
  };
  std::uint32_t id = 1;
  // 1000 entries fit one page (kMaxPageEntries), and 1001 in one page break the page rule. In the
  // last case the request announces 100000 and is accepted, but page 101 brings one entry more, so
  // the total has to be checked again while reading.
  for (const auto& c : {Case{1000, 1000, 0, {}}, Case{1001, 1001, kCodeInvalid, {}},
                        Case{100001, 1000, kCodeOverLimit, 100000}}) {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({"f" + std::to_string(i), 0});
    SendJob job(entries);
    auto r = job.request(id);
    if (c.announced) r.entry_count = *c.announced;
    ASSERT_TRUE(request(r).accepted);
    auto s = open_stream(id);
    // All files are empty, so there are no blocks to send and the job can end once the manifest is
    // complete.
    s.push(job.manifest_bytes(id, c.per_page));
    auto done = next<proto::FileJobDone>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code, c.code) << c.entries;
    ASSERT_TRUE(wait_job_threads_idle(30s));
    id += 2;
  }
  EXPECT_TRUE(fs::exists(root() / "f999"));
  // f1000 appears in both refused manifests, so its absence shows that their entries were not
  // created before the refusal.
  EXPECT_FALSE(fs::exists(root() / "f1000")) << "only the accepted job's entries landed";
}

TEST_F(FileJobsTest, ALostStreamIsCommittedAndTheNextStartsAtTheAcknowledgedBlock) {
  const SendJob job = tree_job();
  ASSERT_TRUE(request(job.request(1)).accepted);
  auto s = open_stream(1);
  s.push(job.manifest_bytes(1));
  // Blocks 0-2 and half of block 3, then the stream is reset.
  std::vector<std::uint8_t> part;
  for (const auto& r : job.records)
    if (r.id <= 2) zf::encode_file_record(r, part);
  std::vector<std::uint8_t> block3;
  zf::encode_file_record(job.records[3], block3);
  // The 5000 bytes do not make a whole record, so block 3 must not count as received and has to be
  // sent again from its start.
  part.insert(part.end(), block3.begin(), block3.begin() + 5000);
  s.push(part);
  s.finish(StreamItem::Kind::Lost);
  const auto ack = next<proto::FileBlockAck>();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->digest_ok);
  // The ack names the next block wanted, not the last one stored: blocks 0 to 2 are kept, which is
  // 196608 bytes.
  EXPECT_EQ(ack->block_id, 3u);
  EXPECT_EQ(ack->bytes_committed, 3u * kBlock);
  // The next stream restarts at the acknowledged block (the job let the lost one go first).
  auto again = open_stream(1);
  // The manifest is not sent again, since the job already has it; the new stream begins directly
  // with block 3.
  again.push(job.data_bytes(ack->block_id));
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->code;
  expect_tree(job, root());
}

TEST_F(FileJobsTest, ALostStreamInTheManifestPhaseStartsTheManifestAgain) {
  const SendJob job = tree_job();
  ASSERT_TRUE(request(job.request(1)).accepted);
  auto s = open_stream(1);
  auto pages = job.manifest_bytes(1, 2);
  zf::RecordParser p(kBlock);
  p.append(pages);
  std::vector<std::uint8_t> first;
  zf::encode_file_record(std::get<zf::FileRecord>(zf::parse_file_record(p)), first);
  s.push(first);
  s.finish(StreamItem::Kind::Lost);
  // Nothing is committed in this phase, so no ack tells when the lost stream was let go. The test
  // polls for up to about five seconds and drops the lock between tries so that others can take
  // it.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(state_->mu);
      if (route_files_stream(*state_, 1).kind == FilesRoute::Kind::Attach) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto again = open_stream(1);
  // All pages again from page 0, although the first had arrived: a manifest that was cut off is
  // not continued.
  again.push(pages);
  again.push(job.data_bytes());
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->code;
}

TEST_F(FileJobsTest, AJobWithAResumeKeyIsDeferredAtTheSessionEndAndResumed) {
  const SendJob job = tree_job();
  const std::string key(16, 'r');
  // Blocks 0 to 4, which is the first file with its digest, so there is committed data to come
  // back to.
  auto s = sending(job, 1, 4, key);
  end_session();  // the session goes: no FileJobDone, the part folder stays
  EXPECT_EQ(s.verdict(), kCodeCancelled);
  ASSERT_TRUE(wait_job_threads_idle(30s));
  // Still reads the old session's channel, as start_session has not replaced it yet. The short
  // wait is enough because the job's thread is already gone.
  EXPECT_FALSE(next<proto::FileJobDone>(300ms));
  EXPECT_EQ(part_folders().size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "Папка" / "c.bin")) << "no unfinished file has its name";

  start_session();
  const auto a = request(job.request(1, key));
  ASSERT_TRUE(a.accepted);
  EXPECT_GT(a.resume_offset, 0u);
  // The offset counts whole blocks across the job, not the bytes of the files: with blocks 0 to 4
  // kept it would be 5 * 65536 = 327680, although they hold 300000 bytes. Dividing by kBlock gives
  // the id to go on from.
  EXPECT_EQ(a.resume_offset % kBlock, 0u);
  auto again = open_stream(1);
  // A resumed job is a new job to the host, so the whole manifest is sent again and just the data
  // is shortened.
  again.push(job.manifest_bytes(1));
  again.push(job.data_bytes(a.resume_offset / kBlock));
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->code;
  expect_tree(job, root());
  EXPECT_TRUE(part_folders().empty());
}

// A job with a resume key whose part folder another holder keeps past the reservation's wait
// goes ahead without resume: accepted from the start, whole, and the holder keeps its folder.
TEST_F(FileJobsTest, AKeyedJobWhosePartFolderStaysHeldGoesAheadWithoutResume) {
  const SendJob job = tree_job();
  const std::string key(16, 'h');
  const auto name = zf::part_folder_name(std::vector<std::uint8_t>(20, 7),
                                         std::vector<std::uint8_t>(key.begin(), key.end()));
  // The test itself is the other holder. It works out the name from the fixture's owner bytes and
  // the same key, so the job asks for exactly this reservation.
  ASSERT_TRUE(reserve_part_name(name, 0ms));
  // The answer can take as long as the job waits for the name (kReserveWait, five seconds), which
  // fits in the 20 seconds of next().
  const auto a = request(job.request(1, key));
  ASSERT_TRUE(a.accepted);
  EXPECT_EQ(a.resume_offset, 0u);
  auto s = open_stream(1);
  s.push(job.manifest_bytes(1));
  s.push(job.data_bytes());
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->code;
  expect_tree(job, root());
  EXPECT_FALSE(reserve_part_name(name, 0ms)) << "the holder's reservation is its own";
  // The list belongs to the process, so a name left in it would be in the way of later tests.
  release_part_name(name);
}

std::size_t live_job_threads() {
  std::size_t n = 0;
  // Counts by thread name, so it depends on the prefix the job threads are given.
  for (const auto& t : runtime::live_edge_threads()) n += t.name.starts_with("zv-files-") ? 1 : 0;
  return n;
}

// The session's state goes while one job is in the middle of its data and another waits for
// the part folder a third holder keeps: both threads are stopped and joined with it, none is
// left behind, and nothing they held is used after it went.
TEST_F(FileJobsTest, TheStateGoingEndsAndJoinsItsJobsMidTransfer) {
  const SendJob job = tree_job();
  auto s = sending(job, 1, 2);
  const std::string key(16, 'w');
  const auto name = zf::part_folder_name(std::vector<std::uint8_t>(20, 7),
                                         std::vector<std::uint8_t>(key.begin(), key.end()));
  ASSERT_TRUE(reserve_part_name(name, 0ms));
  // Sent without waiting for an answer: the job is stuck on the reserved name and has none to give
  // yet.
  ASSERT_TRUE(control(proto::ControlMessage(job.request(3, key))));
  EXPECT_EQ(live_job_threads(), 2u);
  // The waiting job has to be woken by its stop request here, since the name is released further
  // down; the reservation must not sit out its full wait or need the holder to let go.
  state_.reset();  // no end first: the state's own end stops its threads
  EXPECT_EQ(live_job_threads(), 0u);
  EXPECT_EQ(running_job_threads(), 0u);
  // The stream's link holds the verdict channel by itself, so it can be read after the state is
  // gone.
  EXPECT_EQ(s.verdict(), kCodeCancelled);
  release_part_name(name);
  start_session();
}

// The session's end wakes a job that is waiting for the stream's next bytes; the join then
// leaves no job thread, and a new session starts the same job again.
TEST_F(FileJobsTest, TheSessionsEndLeavesNoJobThreadBehind) {
  const SendJob job = tree_job();
  // Covers two ways of waiting at once: job 1 has a stream and waits for data, job 3 is accepted
  // and has no stream.
  for (std::uint32_t id : {1u, 3u}) ASSERT_TRUE(request(job.request(id)).accepted);
  auto s = open_stream(1);
  s.push(job.manifest_bytes(1));
  end_session();
  // Checked without any wait, so the threads have to be gone when end_session returns.
  EXPECT_EQ(live_job_threads(), 0u);
  EXPECT_EQ(running_job_threads(), 0u);
  EXPECT_EQ(s.verdict(), kCodeCancelled);
  start_session();
  EXPECT_TRUE(request(job.request(1)).accepted);
}

TEST_F(FileJobsTest, CancelsEndTheJobByTheirKind) {
  const SendJob job = tree_job();
  struct Case {
    proto::ControlMessage message;
    std::optional<std::uint32_t> done;  // none: no FileJobDone
    bool keyed;
  };
  // In these cases, 0 after the id passes the message's own code on, or kCodeCancelled when that
  // is 0. With 2 the code is not passed on: the job without a key ends with kCodeCancelled, the
  // keyed one is put aside with no FileJobDone and keeps its part folder.
  const std::vector<Case> cases = {
      {proto::FileCancel{1, 0, 0, 0}, kCodeCancelled, false},
      {proto::FileCancel{3, 0, 0, 0x0101}, 0x0101, false},
      {proto::FileCancel{5, 2, 0, 0x0101}, kCodeCancelled, false},
      {proto::FileCancel{7, 2, 0, 0}, std::nullopt, true},
      {proto::FileControl{9, 2}, kCodeCancelled, false},
  };
  for (const auto& c : cases) {
    // Gets the id from whichever message the case holds; a type without a job_id would give 0.
    const std::uint32_t id = std::visit(
        [](const auto& m) -> std::uint32_t {
          if constexpr (requires { m.job_id; }) return m.job_id;
          return 0;
        },
        c.message);
    ASSERT_TRUE(request(job.request(id, c.keyed ? std::string(16, 'c') : "")).accepted);
    auto s = open_stream(id);
    s.push(job.manifest_bytes(id));
    auto bytes = job.data_bytes();
    s.push(std::span(bytes).first(bytes.size() / 2));
    // Half the bytes end inside block 3, so the job has 196608 whole bytes, far below
    // kCommitBytes. The commit comes from the passing of kCommitEvery, not from the amount.
    ASSERT_TRUE(next<proto::FileBlockAck>()) << "a commit within about a second";
    ASSERT_TRUE(control(c.message));
    EXPECT_EQ(s.verdict(), kCodeCancelled) << id;
    // An expected absence uses up its whole wait, so that case gets half a second instead of
    // twenty.
    auto done = next<proto::FileJobDone>(c.done ? 20000ms : 500ms);
    EXPECT_EQ(done.has_value(), c.done.has_value()) << id;
    if (done && c.done) {
      EXPECT_EQ(done->code, *c.done) << id;
    }
    ASSERT_TRUE(wait_job_threads_idle(30s));
    EXPECT_EQ(part_folders().size(), c.keyed ? 1u : 0u) << id;
    // Clears the folder the keyed case leaves, so the next case counts from zero.
    fs::remove_all(root() / ".zvpart");
  }
}

// On a disk of 96 MiB: a job that needs more than the free space less 64 MiB is refused, and
// one accepted and then starved by a disk that fills up ends with 0x0103, leaving its
// committed file whole, no name for the unfinished one and no part folder.
TEST_F(FileJobsTest, AFullDiskRefusesOrEndsTheJobWithDiskFull) {
  const fs::path mnt = dir_ / "mnt";
  root_ = mnt / "Corvane";
  // The checks inside report by a return number and not by EXPECT, because they run in a child
  // process and its status is what the test gets back.
  const auto r = zv::testing::run_with_tmpfs(mnt, 96u << 20, [&]() -> int {
    end_session();
    start_session();
    // 40 MiB plus the 64 MiB margin is 104, more than the 96 MiB disk. The second job needs 17 +
    // 64 = 81 and is accepted.
    const SendJob large({{"a.bin", 40 << 20}});
    const auto refused = request(large.request(1));
    if (refused.accepted || refused.code != kCodeDiskFull) return 1;
    const SendJob job({{"small.bin", 1 << 20}, {"big.bin", 16 << 20}});
    const auto a = request(job.request(3));
    if (!a.accepted) return 2;
    auto s = open_stream(3);
    s.push(job.manifest_bytes(3));
    std::vector<std::uint8_t> small;
    // small.bin is 16 full blocks, ids 0 to 15, and big.bin starts at 16. An ack of 16 thus means
    // that small.bin is committed whole.
    for (const auto& rec : job.records)
      if (rec.id < 16) zf::encode_file_record(rec, small);
    s.push(small);
    const auto ack = next<proto::FileBlockAck>();
    if (!ack || ack->block_id < 16) return 3;
    // Something else takes the rest of the disk.
    {
      std::ofstream fill(mnt / "filler", std::ios::binary);
      const std::string mib(1 << 20, 'f');
      // Writes until the disk is full; the flush makes each failure show at once and not stay
      // hidden in the stream's buffer.
      while (fill.write(mib.data(), static_cast<std::streamsize>(mib.size())) && fill.flush()) {
      }
    }
    s.push(job.data_bytes(16));
    const auto done = next<proto::FileJobDone>();
    if (!done || done->ok) return 4;
    // Packs an unexpected code into the exit status: the low six bits plus 10 give 10 to 73, which
    // fits a status byte and stays clear of the numbers used for the other checks.
    if (done->code != kCodeDiskFull) return 10 + static_cast<int>(done->code & 0x3F);
    if (!wait_job_threads_idle(30s)) return 5;
    if (!part_folders().empty()) return 6;
    if (fs::exists(root() / "big.bin")) return 7;
    if (!fs::exists(root() / "small.bin") || fs::file_size(root() / "small.bin") != (1u << 20))
      return 8;
    end_session();
    return 0;
  });
  if (r.skipped) GTEST_SKIP() << r.why;
  EXPECT_EQ(r.status, 0) << "the check that failed in the child";
}

// The session's user changes during a transfer: the job ends with 0x0108 at the next check.
TEST_F(FileJobsTest, AChangeOfTheSessionsUserEndsTheJob) {
  auto me = platform::lookup_user(static_cast<std::uint32_t>(::geteuid()));
  ASSERT_TRUE(me);
  // Shared and atomic because the account's source reads it from the job's thread while the test
  // sets it.
  auto other = std::make_shared<std::atomic<bool>>(false);
  auto account = std::make_shared<zf::UserFileContext>();
  account->kind = zf::UserFileContext::Kind::SessionUser;
  account->session_source = [] { return std::optional<platform::SessionId>(1); };
  account->user_source =
      [me = *me, other](platform::SessionId) -> std::expected<platform::UserAccount, std::string> {
    auto u = me;
    // One uid higher is enough to be another user; the other fields stay the same.
    if (other->load()) u.uid += 1;
    return u;
  };
  const fs::path downloads = dir_ / "Downloads";
  fs::create_directories(downloads);
  account->downloads_source = [downloads](const platform::UserAccount&) {
    return std::expected<zf::Path, std::string>(downloads);
  };
  // No root override in this account, so the receiver folder comes from the downloads source, and
  // root() has to be pointed there for the fixture's helpers.
  root_ = downloads / "Corvane";
  auto ctx = std::make_shared<ReceiveContext>();
  ctx->account = account;
  end_session();
  ASSERT_TRUE(wait_job_threads_idle(30s));
  out_ = std::make_shared<runtime::Channel<SharedBytes>>(4096);
  state_ = std::make_unique<FilesSessionState>();
  state_->outbox = std::make_shared<FilesOutbox>(session::FrameSender(out_));
  state_->job_body = run_receiver_job;
  activate_files(*state_, kFeatures, true, ctx);
  const SendJob job = tree_job();
  ASSERT_TRUE(request(job.request(1)).accepted);
  auto s = open_stream(1);
  s.push(job.manifest_bytes(1));
  // No data follows the manifest, so the job cannot rely on incoming blocks to make it look at the
  // user again.
  other->store(true);
  auto done = next<proto::FileJobDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, kCodeNoReceiver);
  EXPECT_EQ(s.verdict(), kCodeNoReceiver);
}

// A failure that escapes the job (here the session source of the receiving account throws)
// is answered with 0x0050 and the job leaves the registry.
TEST_F(FileJobsTest, AJobThatFailsInternallyIsAnsweredWithInternal) {
  auto account = std::make_shared<zf::UserFileContext>();
  account->kind = zf::UserFileContext::Kind::SessionUser;
  // Called while the job is being prepared, before any answer went out, so the failure reaches the
  // viewer as a refused FileJobAccept and not as a FileJobDone.
  account->session_source = []() -> std::optional<platform::SessionId> {
    throw std::runtime_error("session table gone");
  };
  auto ctx = std::make_shared<ReceiveContext>();
  ctx->account = account;
  end_session();
  ASSERT_TRUE(wait_job_threads_idle(30s));
  out_ = std::make_shared<runtime::Channel<SharedBytes>>(4096);
  state_ = std::make_unique<FilesSessionState>();
  state_->outbox = std::make_shared<FilesOutbox>(session::FrameSender(out_));
  state_->job_body = run_receiver_job;
  activate_files(*state_, kFeatures, true, ctx);
  const auto a = request(tree_job().request(1));
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.code, kCodeInternal);
  ASSERT_TRUE(wait_job_threads_idle(30s));
  // A leftover entry would keep the job id in use and count against the limit on jobs for the rest
  // of the session.
  std::lock_guard lock(state_->registry->mu);
  EXPECT_TRUE(state_->registry->jobs.empty());
}

TEST(ReceiveErrorMap, WriterErrorsMapToTheirCodes) {
  using T = zf::WriteError::Tag;
  // Wraps an errno value the way a failed system call would reach the writer's error.
  const auto io = [](int e) {
    zf::WriteError w;
    w.io = zf::os_io_error(std::error_code(e, std::generic_category()));
    return w;
  };
  zf::WriteError link;
  link.io = zf::link_refused(zf::kReasonLink);
  zf::WriteError over;
  // BadGeometry alone does not decide the code expected here; the overflow flag is set as well,
  // which makes it a matter of size.
  over.tag = T::BadGeometry;
  over.overflow = true;
  struct Case {
    zf::WriteError error;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {io(ENOSPC), kCodeDiskFull},
      {io(EDQUOT), kCodeDiskFull},
      {io(ENOTEMPTY), kCodeWriteFailed},  // 39 on this system is not a full disk
      {io(EIO), kCodeWriteFailed},
      {link, kCodeNoReceiver},
      {zf::WriteError{.tag = T::PartFolderNotFolder}, kCodeNoReceiver},
      {zf::WriteError{.tag = T::JobFolderNotFolder}, kCodeNoReceiver},
      {zf::WriteError{.tag = T::ReceiverRoot}, kCodeNoReceiver},
      {zf::WriteError{.tag = T::NoFreeName}, kCodeNoFreeName},
      {zf::WriteError{.tag = T::Protocol}, kCodeInvalid},
      {zf::WriteError{.tag = T::FileDigestMismatch}, kCodeDigest},
      {over, kCodeOverLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(map_receive_error(c.error), c.code) << c.error.text();
}

TEST(PartNames, ASecondReservationWaitsForTheFirstOrGivesUp) {
  ASSERT_TRUE(reserve_part_name("n", 0ms));
  // The name is refused even to the thread that holds it: a reservation belongs to the name and is
  // not counted per holder.
  EXPECT_FALSE(reserve_part_name("n", 60ms));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = reserve_part_name("n", 30s); });
  // It does not matter whether the waiter is already waiting or starts after this; it gets the
  // name in both orders. The result is read after the join.
  release_part_name("n");
  waiter.join();
  EXPECT_TRUE(got);
  // Frees the waiter's reservation from another thread, which works because a release goes by name
  // alone.
  release_part_name("n");
}

}  // namespace
}  // namespace zv::host::service::files
