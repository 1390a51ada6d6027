#pragma once
// The service side of receive jobs: a viewer announces a job with FileJobRequest on the
// control stream, the job gets a registry entry and a thread of its own ("zv-files-<id>"),
// and the Files-channel stream the viewer then opens (tagged with the job id) is routed to
// the job, whose receive driver reads it record by record. The job threads belong to the
// session's state: its end wakes them, and join_files_jobs() waits for them.
//
//   FilesSessionState state;                       // one per session, under state.mu
//   activate_files(state, features, direction, context);
//   start_file_job(state, true, message);          // from the control-stream dispatcher
//   auto route = route_files_stream(state, tag);   // for each Files stream
//   end_files_session(state);                      // the session is gone: jobs defer or drop
//   join_files_jobs(state);                        // without the lock: the job threads end
//
// Threads meet through bounded queues only: the job's event queue (4), each stream's data
// queue (16) and its verdict queue; the registry has its own lock, taken after the
// session's file-transfer lock and never held across a wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zv/base/shared_bytes.hpp"
#include "zv/control/reply.hpp"
#include "zv/files/receive_account.hpp"
#include "zv/proto/messages.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/session/control_io.hpp"

namespace zv::host::service::files {

inline constexpr const char* kFilesLog = "zv_host::service::files";

// Status codes the job layer sends as they are.
inline constexpr std::uint32_t kCodeInternal = 0x0050;
inline constexpr std::uint32_t kCodeNotSetUp = 0x0011;
inline constexpr std::uint32_t kCodeNotAllowed = 0x0024;
inline constexpr std::uint32_t kCodeWriteFailed = 0x0101;
inline constexpr std::uint32_t kCodeNoFreeName = 0x0102;
inline constexpr std::uint32_t kCodeDiskFull = 0x0103;
inline constexpr std::uint32_t kCodeDigest = 0x0104;
inline constexpr std::uint32_t kCodeCancelled = 0x0105;
inline constexpr std::uint32_t kCodeBadPath = 0x0106;
inline constexpr std::uint32_t kCodeNoReceiver = 0x0108;
inline constexpr std::uint32_t kCodeOverLimit = 0x0109;
inline constexpr std::uint32_t kCodeInvalid = 0x010A;

inline constexpr std::uint32_t kDiagnosticJob = 0xFFFF;
inline constexpr std::size_t kMaxJobs = 8;
inline constexpr std::uint32_t kMaxEntryCount = 100000;
inline constexpr std::size_t kEventQueueCapacity = 4;
inline constexpr std::size_t kDataQueueCapacity = 16;
// Capability bits: file transfer, resumable file jobs.
inline constexpr int kFeatureFiles = 18;
inline constexpr int kFeatureResume = 39;

// "0x010a".
std::string code_text(std::uint32_t code);

// The session's outgoing control messages as the jobs reach them: the control stream's
// queue until the session lets it go; afterwards every message is dropped.
class FilesOutbox {
 public:
  FilesOutbox() = default;
  explicit FilesOutbox(session::FrameSender sender) : sender_(std::move(sender)) {}
  // Queues the message as one control envelope; false when it was dropped.
  bool send(const proto::ControlMessage& message);
  void close();

 private:
  std::mutex mu_;
  std::optional<session::FrameSender> sender_;
};

// Sends FileJobAccept with accepted false and the code.
void refuse_file_job(FilesOutbox* outbox, std::uint32_t job_id, std::uint32_t code);
void send_files_message(FilesOutbox* outbox, const proto::ControlMessage& message);

// A single-permit notification: a give while nobody waits stays for the next wait.
using Signal = runtime::Channel<std::monostate>;
inline void give(Signal& s) {
  (void)s.try_send(std::monostate{});
}

struct StreamItem {
  enum class Kind : std::uint8_t { Data, End, Lost };
  Kind kind = Kind::Data;
  SharedBytes bytes;
};
using DataQueue = runtime::Channel<StreamItem>;
using VerdictQueue = runtime::Channel<std::uint32_t>;

// One attached stream as the job sees it. `doorbell` is the job's own: the pump gives it
// after every item, so the driver waits on one thing.
struct StreamLink {
  std::shared_ptr<DataQueue> data;
  std::shared_ptr<Signal> wake;  // driver → pump, after each item taken
  std::shared_ptr<VerdictQueue> verdict;
  std::shared_ptr<Signal> doorbell;
};

struct FileJobEvent {
  enum class Kind : std::uint8_t { AttachStream, Cancel, CancelAtClientEnd, Abort };
  Kind kind = Kind::Cancel;
  std::uint32_t code = 0;
  StreamLink stream;  // AttachStream
};
using EventQueue = runtime::Channel<FileJobEvent>;

// The receiving side of one session, shared by its jobs.
struct ReceiveContext {
  std::shared_ptr<const zv::files::UserFileContext> account;
  bool resume_allowed = false;
  std::vector<std::uint8_t> owner;  // the viewer's key fingerprint, or nothing
  std::string peer;
  std::uint64_t session_id = 0;
  std::shared_ptr<FilesOutbox> outbox;
  // The control hub's event broadcast; empty without a hub.
  std::function<void(const ::zv::control::FilesReceived&)> publish;
};

struct FileJobEntry {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<Signal> doorbell;
  std::vector<std::uint8_t> resume_key;
  std::shared_ptr<std::atomic<std::uint32_t>> cancel_code;
  std::uint64_t generation = 0;
  bool ready = false;
  bool stream_attached = false;
};

struct FileJobRegistry {
  std::mutex mu;
  std::unordered_map<std::uint32_t, FileJobEntry> jobs;
};

// The job's event queue and doorbell as its driver holds them.
struct JobInbox {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<Signal> doorbell;
};

// What a job thread is given.
struct ReceiveJobStart {
  proto::FileJobRequest request;
  std::shared_ptr<const ReceiveContext> context;
  std::shared_ptr<FileJobRegistry> registry;
  JobInbox inbox;
  std::shared_ptr<std::atomic<std::uint32_t>> cancel_code;
  std::uint64_t generation = 0;
  // The job thread's stop: the session's state is going, every wait ends.
  std::stop_token stop;
};

// Job bodies still running in this process (for tests).
std::size_t running_job_threads();
bool wait_job_threads_idle(std::chrono::milliseconds limit);

struct FilesSessionState {
  std::mutex mu;  // the session's file-transfer lock
  std::shared_ptr<FilesOutbox> outbox;
  std::shared_ptr<const ReceiveContext> receive;
  std::shared_ptr<FileJobRegistry> registry = std::make_shared<FileJobRegistry>();
  bool active = false;
  bool negotiated = false;
  bool to_host = false;
  // The body of each job thread (the receiver job).
  std::function<void(ReceiveJobStart)> job_body;
  // The job threads ("zv-files-<id>"); last, so that they are joined before the rest goes.
  runtime::EdgeThreadSet threads;
};

// The session became active: `features` are the negotiated capability bits and `to_host`
// whether the viewer may send files to the host.
void activate_files(FilesSessionState& state, std::uint64_t features, bool to_host,
                    std::shared_ptr<ReceiveContext> context);

// The file-job messages (types 64 to 75) of an active session; false for anything else.
bool start_file_job(FilesSessionState& state, bool session_active,
                    const proto::ControlMessage& message);

void deliver_job_event(FileJobRegistry& registry, std::uint32_t job_id, FileJobEvent event);

struct FilesRoute {
  enum class Kind : std::uint8_t { Attach, Refuse, AlreadyAttached, Diagnostic };
  Kind kind = Kind::Refuse;
  std::uint32_t code = 0;  // Refuse
};
// `tag`: the job id the stream's preamble carries; none is a stream of the wrong format.
FilesRoute route_files_stream(FilesSessionState& state, std::optional<std::uint16_t> tag);

// Attaches a routed stream to job `job_id`: 0 and the link for the pump, or the code to
// close the stream with.
std::pair<std::uint32_t, StreamLink> attach_files_stream(FilesSessionState& state,
                                                         std::uint32_t job_id);

// The session has ended: every entry leaves the registry and each job learns it (its thread
// is asked to stop too); waits for nothing.
void end_files_session(FilesSessionState& state);
// Waits for every job thread of the session to end. Called without the session's lock (the
// jobs never take it, but the session's tasks do and should not wait that long).
void join_files_jobs(FilesSessionState& state);

}  // namespace zv::host::service::files
