#pragma once
// Files copied on the host, offered to one viewer session: the walk of the copied paths under
// the session user's identity (one walker thread "zv-clip-walk" per session, a newer request
// replacing one that waits), the file groups of the last transactions (at most four), their
// ClipboardFileGroup pages, and the content jobs that read a group's files as the user and
// send them to the viewer as file-job records on channel-9 streams tagged with the job id
// (one reader thread "zv-clip-job-<id>" per job). A reader does not write its stream itself:
// it publishes the records as the session's file transfer, which the pacing thread cuts into
// chunks of the pacer's file class and writes behind the video, as it does every bulk stream.
//
//   HostFilesState& f = session.host_files;        // under the ClipSession mutex
//   start_host_file_walk(f, tid, names, n, bytes, requests);
//   note_host_offer(f, tid, has_files);
//   auto pages = encode_file_group_frames(f, tid);
//   start_host_files_job(f, request);              // the viewer's content request
//   finish_clip_files_job(f, done);                // the viewer's FileJobDone
//   end_host_files(f);                             // the session's end: every thread stops
//
// The state owns the walker and the readers: it joins them when it goes.
//
// Every operation below that takes a `HostFilesState&` expects the ClipSession mutex held;
// the walker and the readers never take it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/clip/clip_link.hpp"
#include "service/video/bulk.hpp"
#include "zv/base/clock.hpp"
#include "zv/clipboard/clip_walk.hpp"
#include "zv/files/fs_ops.hpp"
#include "zv/files/group.hpp"
#include "zv/files/receive_account.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/session/control_io.hpp"
#include "zv/transport/channel/stream_channel.hpp"

namespace zv::host::service::clip {

// Monotonic nanoseconds.
using MonoNs = std::uint64_t;

inline constexpr std::size_t kMaxHostGroups = 4;
inline constexpr auto kWalkBudget = std::chrono::seconds(3);
inline constexpr std::uint32_t kMaxHostJobs = 4;
inline constexpr std::uint32_t kMaxHostJobId = 65533;
inline constexpr std::uint64_t kMaxUnsentBytes = 2097152;
inline constexpr MonoNs kUnconfirmedJobNs = 10'000'000'000;
inline constexpr auto kSlotReleasePause = std::chrono::seconds(3);
inline constexpr auto kFsCallDeadline = std::chrono::seconds(5);

// The status codes the content jobs answer with.
inline constexpr std::uint32_t kPermissionDenied = 0x0024;
inline constexpr std::uint32_t kFileAccessDenied = 0x0101;
inline constexpr std::uint32_t kJobCancelled = 0x0105;
inline constexpr std::uint32_t kJobTooLarge = 0x0109;
inline constexpr std::uint32_t kJobInvalid = 0x010A;
inline constexpr std::uint32_t kFormatUnavailable = 0x0110;

// The account host files are read with: the process's own or a session user's.
using HostFilesAccount = std::shared_ptr<const ::zv::files::UserFileContext>;

// The answer of one walk to the peer.
using WalkOutcome = clipboard::ClipWalkResult;
// "Held { entries: 3, bytes: 1024 }", "TooBig(Entries)", "Empty".
std::string describe_walk_outcome(const WalkOutcome& o);

struct HostFileGroup {
  ::zv::files::ManifestBuild manifest;
  std::uint32_t tid = 0;
};

struct HostFileGroups {
  std::mutex mu;
  bool has_files = false;
  std::uint32_t current_tid = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<const HostFileGroup>> groups;
  std::uint64_t generation = 0;
};

struct WalkRequest {
  std::shared_ptr<RequestQueue> reply;
  std::vector<std::string> names;
  HostFilesAccount account;  // none: nothing is walked
  std::shared_ptr<HostFileGroups> groups;
  std::uint64_t max_bytes = 0;  // 0: no limit
  std::uint64_t generation = 0;
  std::uint32_t tid = 0;
  std::uint32_t max_entries = 0;
};

struct WalkSlot {
  std::mutex mu;
  std::optional<WalkRequest> pending;
  bool running = false;
};

// The finished cell of a job: the monotonic time its reader ended.
struct JobFinished {
  std::mutex mu;
  std::optional<MonoNs> at;
};

// The cancel cell of a job: the code it stops with (0 while it runs), and the stop that wakes
// a reader waiting for the slot or for the pacing thread.
struct JobCancel {
  std::atomic<std::uint32_t> code{0};
  std::stop_source stop;
  // The first code wins.
  void request(std::uint32_t c) {
    std::uint32_t none = 0;
    code.compare_exchange_strong(none, c);
    stop.request_stop();
  }
  std::uint32_t load() const { return code.load(); }
};

struct HostFilesJob {
  std::shared_ptr<JobCancel> cancel;
  std::shared_ptr<JobFinished> finished;
  std::uint32_t tid = 0;
  bool reader_started = false;
  bool acknowledged = false;
};

// The one channel-9 stream of the session that a reader may fill at a time: the session has
// one file transfer, so concurrent jobs send one after another. A stopped stream keeps the
// slot a while longer, so that the viewer has dealt with its reset before the next job's
// stream comes.
struct HostFilesSlot {
  std::mutex mu;
  std::condition_variable_any freed;
  // Under mu: whether a job holds the slot, its stream once open, and when a stopped
  // stream's slot is free again.
  bool held = false;
  std::shared_ptr<StreamChannelWriter> source;
  std::chrono::steady_clock::time_point free_from{};
};

// How a reader opens its stream, and the session's file transfer that the pacing thread
// writes.
struct HostFilesStreamContext {
  transport::TransportConnectionPtr connection;
  std::shared_ptr<FileTransfer> transfer;
};

// The peer's user as the hub last saw it.
struct PeerAccount {
  enum class Kind : std::uint8_t { Unset, NoUser, User };
  Kind kind = Kind::Unset;
  HostFilesAccount account;
};

// Opens the file-system access of an account: calls bounded by a deadline, under the
// session user's identity for a session user. Errors are texts.
using HostFilesAccess =
    std::function<std::expected<std::shared_ptr<::zv::files::FileSystemOps>, std::string>(
        const ::zv::files::UserFileContext&)>;
std::expected<std::shared_ptr<::zv::files::FileSystemOps>, std::string> session_user_token(
    const ::zv::files::UserFileContext& account);

struct HostFilesState {
  HostFilesAccount user_account;
  std::uint32_t max_jobs = 0;
  bool enabled = false;
  PeerAccount peer_account;
  std::optional<HostFilesStreamContext> stream_context;
  std::shared_ptr<HostFileGroups> groups = std::make_shared<HostFileGroups>();
  std::shared_ptr<WalkSlot> walk_slot = std::make_shared<WalkSlot>();
  std::unordered_map<std::uint32_t, HostFilesJob> jobs;
  std::optional<session::FrameSender> control_tx;
  std::shared_ptr<HostFilesSlot> bulk_slot = std::make_shared<HostFilesSlot>();
  // Who is logged on to a session, for the peer's user (none: the system's session table).
  ::zv::files::SessionUserSource session_users;
  // How walks and readers get their file-system access (tests may give their own).
  HostFilesAccess access = session_user_token;
  // The clock of the job table's sweeps (tests give explicit times).
  std::function<MonoNs()> now = [] { return mono_now_ns(); };
  // The walker and the readers; last, so that they are joined before the rest goes.
  runtime::EdgeThreadSet threads;
};

// The account walks and jobs use: the peer's user when known, none when the peer has no user,
// else the session's account.
HostFilesAccount chosen_account(const HostFilesState& s);

// ---- walks and groups ----
void start_host_file_walk(HostFilesState& s, std::uint32_t tid, std::vector<std::string> names,
                          std::uint32_t max_entries, std::uint64_t max_bytes,
                          std::shared_ptr<RequestQueue> reply);
// What one walk gives; the group is kept under the request's transaction.
WalkOutcome walk_and_group(::zv::files::FileSystemOps& fs, const WalkRequest& request);
void note_host_offer(HostFilesState& s, std::uint32_t tid, bool has_files);
std::optional<std::vector<std::uint8_t>> encode_file_group_frames(HostFilesState& s,
                                                                  std::uint32_t tid);
void clear_clip_files_state(HostFilesState& s);
// The session's end: the jobs are cancelled and the walker and every reader asked to stop.
void end_host_files(HostFilesState& s);
void send_walk_outcome(const std::shared_ptr<RequestQueue>& reply, std::uint32_t tid,
                       const WalkOutcome& outcome);
// The HelperFileListAnswer item of an outcome.
ipc::ClipRequest walk_outcome_item(std::uint32_t tid, const WalkOutcome& outcome);

// ---- content jobs ----
void start_host_files_job(HostFilesState& s, const proto::ClipboardFileContentsRequest& request);
bool finish_clip_files_job(HostFilesState& s, const proto::FileJobDone& done);
void sweep_host_files_jobs(HostFilesState& s, MonoNs now);
void drop_group_if_idle(HostFilesState& s, std::uint32_t tid);
void fail_host_files_job(std::uint32_t job_id, std::uint32_t code,
                         const std::optional<session::FrameSender>& control_tx);
void release_file_stream_slot(HostFilesSlot& slot, std::uint32_t code);

}  // namespace zv::host::service::clip
