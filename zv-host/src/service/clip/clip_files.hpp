#pragma once
// Files copied on the viewer and pasted on the host, the hub's side. The viewer's file group
// of a transaction is collected from the pages of its channel-8 stream and kept as the
// session's current group; a paste on the host asks for one file's bytes (the peer's
// HubFileContentsRequest), which makes a clipboard files job: the viewer is asked for the file
// and answers with a channel-9 stream tagged with the job id, whose records are checked one
// by one and passed to the peer in pieces of at most 1 MiB — never more than 7 MiB ahead of
// what the paste has read. A job ends once, with a status code the viewer (FileJobDone) and
// the peer (HelperFilesJobEnd) both learn; a stream that never comes, data that stops and a
// paste that stops reading each cost at most the deadline (60 s).
//
//   expect_client_file_group(s, tid, true, total);      // the viewer's format list offers files
//   auto page = accept_client_file_group_page(files, tid, std::move(p));   // channel-8 reader
//   auto started = start_clip_files_job(s, job, tid, file, offset);        // the peer asks
//   auto back = spawn_clip_stream_task(s, std::move(stream));              // a channel-9 stream
//
// Every operation that takes a `ClipSession&` expects its mutex held; the state has its own
// lock, never held across a wait or a queue put.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/clip/clip_link.hpp"
#include "service/connection/session_connection.hpp"
#include "zv/files/clip_group.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_io.hpp"

namespace zv::host::service::clip {

struct ClipSession;

inline constexpr std::uint32_t kMaxClipFilesJobs = 4;
inline constexpr std::uint32_t kMaxClipFilesJobId = 0xFFFE;
inline constexpr std::uint64_t kClipFilesWindow = 7340032;
inline constexpr std::size_t kClipFilesPiece = 1048576;
inline constexpr auto kClipFilesDeadline = std::chrono::seconds(60);
inline constexpr auto kPasteWaitStep = std::chrono::milliseconds(100);

// What the job table entry, the receive task and the hub share of one job.
struct ClipFilesJobStatus {
  std::atomic<std::uint64_t> produced{0};
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint32_t> code{0};
  // The paste read on (or the job ended): the receive task looks again.
  std::shared_ptr<runtime::Channel<std::uint8_t>> progress =
      std::make_shared<runtime::Channel<std::uint8_t>>(1);
  // The job ended elsewhere, or its stream came: the task that waits for it stops waiting.
  std::shared_ptr<runtime::Channel<std::uint8_t>> ended =
      std::make_shared<runtime::Channel<std::uint8_t>>(1);
  std::shared_ptr<runtime::Channel<std::uint8_t>> attached =
      std::make_shared<runtime::Channel<std::uint8_t>>(1);

  // The first end's code wins.
  bool set_code(std::uint32_t c) noexcept {
    std::uint32_t none = 0;
    return code.compare_exchange_strong(none, c);
  }
  void wake() {
    (void)progress->try_send(0);
    (void)ended->try_send(0);
  }
};

struct ClipFilesJob {
  std::optional<::zv::files::ClipFilesPlan> plan;  // taken when the stream attaches
  std::shared_ptr<ClipFilesJobStatus> status;
  std::uint64_t serial = 0;
  std::uint32_t tid = 0;
  bool stream_attached = false;
  // What the job's ends send with.
  std::shared_ptr<RequestQueue> requests;
  std::optional<session::FrameSender> control_tx;
};

struct ClipFilesState {
  std::mutex mu;
  bool files_allowed = false;
  struct Expected {
    bool present = false;
    std::uint32_t tid = 0;
    std::uint64_t total = 0;
  } expected;
  std::optional<::zv::files::ClientFileGroupPlan> pending;
  std::optional<std::pair<std::uint32_t, std::shared_ptr<const std::vector<proto::FileEntry>>>>
      current;
  std::map<std::uint32_t, ClipFilesJob> jobs;
  std::uint64_t serial = 0;
  // How long a stream may take to come, its data to arrive, the paste to read on.
  std::chrono::steady_clock::duration deadline = kClipFilesDeadline;
};

// ---- called by the hub (ClipSession mutex held) ----
std::expected<void, std::uint32_t> start_clip_files_job(ClipSession& s, std::uint32_t job_id,
                                                        std::uint32_t tid, std::uint32_t file_idx,
                                                        std::uint64_t offset);
void note_paste_progress(ClipSession& s, std::uint32_t job_id, std::uint64_t offset);
void fail_clip_files_job_on_paste(ClipSession& s, std::uint32_t job_id);
void end_clip_files_job(ClipSession& s, std::uint32_t job_id, bool failed, std::uint32_t code,
                        bool notify_viewer);
void expect_client_file_group(ClipSession& s, std::uint32_t tid, bool offered, std::uint64_t total);
void reset_client_files(ClipSession& s);
void clear_clip_session_state(ClipSession& s, bool notify_viewer);
void set_clip_files_allowed(ClipSession& s, bool allowed);
bool clip_files_allowed(const ClipSession& s);

// ---- called by others ----
// The stream acceptor's channel-9 stream: none when it is a clipboard files job's (its receive
// task runs), else the stream back for the file transfers.
SessionStreamPtr spawn_clip_stream_task(ClipSession& s, SessionStreamPtr stream);
// The viewer's FileCancel: true when it ended a clipboard files job.
bool take_clip_files_job(ClipSession& s, const proto::FileCancel& cancel);
// The channel-8 reader's group pages (no ClipSession lock needed): the page to forward, or the
// code the stream is stopped with.
std::expected<proto::ClipboardFileGroup, std::uint32_t> accept_client_file_group_page(
    ClipFilesState& files, std::uint32_t tid, proto::ClipboardFileGroup page);
void drop_pending_file_group(ClipFilesState& files, RequestQueue& requests, std::uint32_t tid);

}  // namespace zv::host::service::clip
