#pragma once
// The paste worker: what a program on the host that pastes the viewer's files talks to. The
// engine's virtual files ask it for the file group of an offer and for the bytes of a file
// (it is their `VfileSource`); it asks the hub through the link's hub queue — the group by a
// fetch the clipboard thread turns into a request to the viewer, each file's bytes by a
// content job with an even id (2, 4, … 65534) — and feeds what the hub sends back into the
// feeds the paste reads, reporting how far the paste has read (every 20 ms or 262143 bytes
// while it reads, once a second while it stands) and when it has gone away.
//
//   auto worker = std::make_shared<PasteWorker>(link->messages);
//   window->set_file_source(worker);          // the engine's paste source
//   worker->note_peer_files(tid, true);       // the engine put the viewer's files up
//   worker->handle_paste_item(std::move(r));  // kinds 19, 20, 22, 23, 24 from the hub
//   worker->paste_worker_tick(now);           // every engine step
//   worker->close_paste_worker();             // the engine is gone
//
// One mutex guards the state; it is never held while a feed is pushed, the hub queue is sent
// to, or a caller waits. A feed's lock is only ever taken after it.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/clip/clip_link.hpp"
#include "zv/clipboard/vfile_registry.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service::clip {

inline constexpr std::size_t kPasteGroupEntries = 10000;
inline constexpr std::uint32_t kFirstPasteJob = 2;
inline constexpr std::uint32_t kLastPasteJob = 65534;
inline constexpr clipboard::MonoNs kPasteReportNs = 20 * clipboard::kNsPerMs;
inline constexpr clipboard::MonoNs kPasteKeepAliveNs = clipboard::kNsPerSec;
inline constexpr std::uint64_t kPasteReportBytes = 262143;
inline constexpr std::size_t kTestPastePiece = 262144;
inline constexpr std::string_view kTestPasteVariable = "ZV_TEST_HOST_CLIPBOARD_FILES_DIR";

// The viewer's file group of one transaction as the hub sent it.
using PasteEntries = std::shared_ptr<const std::vector<proto::FileEntry>>;

class PasteWorker final : public clipboard::VfileSource {
 public:
  explicit PasteWorker(std::shared_ptr<HubQueue> messages,
                       std::shared_ptr<clipboard::VfileClock> clock = nullptr);
  PasteWorker(const PasteWorker&) = delete;
  PasteWorker& operator=(const PasteWorker&) = delete;
  // Closes the worker and waits for its test pastes.
  ~PasteWorker() override;

  // ---- the engine's side (any thread) ----
  std::expected<clipboard::VfileGroupRef, std::uint32_t> fetch_group(
      std::uint32_t tid, clipboard::MonoNs timeout) override;
  std::expected<std::optional<clipboard::VfileGroupRef>, std::uint32_t> poll_group(
      std::uint32_t tid) override;
  std::expected<std::uint32_t, std::uint32_t> request_contents(
      std::uint32_t tid, std::uint32_t file_index, std::uint64_t offset,
      std::shared_ptr<clipboard::VfileFeed> feed, bool cancel_previous,
      std::uint32_t previous_job) override;
  void cancel_contents(std::uint32_t job_id) override;

  // ---- the clipboard thread's side ----
  // The hub's items of kinds 19, 20, 22, 23 and 24; others are dropped.
  void handle_paste_item(ipc::ClipRequest item);
  // The engine put the viewer's files of `tid` on the clipboard (active) or took them off.
  void note_peer_files(std::uint32_t tid, bool active);
  void fail_file_group(std::uint32_t tid, std::uint32_t code);
  // The transactions whose group a paste waits for and the viewer has yet to be asked for.
  std::vector<std::uint32_t> take_fetch_list();
  void paste_worker_tick(clipboard::MonoNs now);
  // Every job ends (a reader sees 0x0105), every group wait returns; nothing starts again.
  void close_paste_worker();

  // The test paste of `tid` into `folder`/<tid>, on a thread of its own.
  void start_test_paste(const std::filesystem::path& folder, std::uint32_t tid);

  // What a test looks at.
  std::vector<std::uint32_t> job_ids();
  std::uint32_t last_job_id();

 private:
  struct ContentsJob {
    std::uint64_t delivered = 0;
    std::uint64_t reported = 0;
    std::shared_ptr<clipboard::VfileFeed> feed;
    clipboard::MonoNs report_time = 0;
  };
  enum class Poll : std::uint8_t { Ready, Failed, Pending };
  struct Polled {
    Poll kind = Poll::Pending;
    clipboard::VfileGroupRef group;
    std::uint32_t code = 0;
  };

  Polled poll_file_group(std::uint32_t tid);   // mu_ held
  void wake_group_waiters();                   // mu_ held
  std::optional<std::uint32_t> next_job_id();  // mu_ held
  void end_contents_job(std::uint32_t job_id);
  void send_now(ipc::ClipMessage m);

  const std::shared_ptr<HubQueue> messages_;
  const std::shared_ptr<clipboard::VfileClock> clock_;
  std::mutex mu_;
  std::condition_variable group_cv_;
  std::uint64_t group_signal_ = 0;
  bool offer_active_ = false;
  std::uint32_t offer_tid_ = 0;
  std::vector<std::uint32_t> fetch_list_;
  std::uint32_t collect_tid_ = 0;
  std::optional<std::vector<proto::FileEntry>> collecting_;
  std::uint32_t group_tid_ = 0;
  PasteEntries group_;
  clipboard::VfileGroupRef group_files_;
  bool group_failed_ = false;
  std::uint32_t failed_tid_ = 0;
  std::uint32_t failed_code_ = 0;
  std::map<std::uint32_t, ContentsJob> jobs_;
  std::uint32_t last_job_id_ = 0;
  bool closed_ = false;

  std::mutex test_mu_;
  std::vector<runtime::EdgeThread> test_pastes_;
};

// The entries of a group as the virtual files show them.
clipboard::VfileGroup vfile_group_of(const std::vector<proto::FileEntry>& entries);

// Pastes the group of `tid` as a pasting program would, into `folder`/<tid> through a
// RootedFs on it, reading each file in pieces of 256 KiB; why it failed, or nothing.
std::optional<std::string> run_test_paste(const std::filesystem::path& folder,
                                          std::shared_ptr<clipboard::VfileSource> source,
                                          std::uint32_t tid);

// The worker in the link's slot (none while no engine pastes files).
std::shared_ptr<PasteWorker> paste_worker_of(ClipLinkState& link);
// Puts `worker` in the slot (none empties it) and closes the one it replaces.
void install_paste_worker(ClipLinkState& link, std::shared_ptr<PasteWorker> worker);
// Hands a file-paste item (kinds 19, 20, 22, 23, 24) to the worker in the slot; dropped when
// the slot is empty. The helper process routes these items here instead of to its thread.
void deliver_to_paste_worker(ClipLinkState& link, ipc::ClipRequest item);
// Whether an item of the request queue is one of the file-paste kinds.
bool is_paste_item(std::uint8_t kind) noexcept;

}  // namespace zv::host::service::clip
