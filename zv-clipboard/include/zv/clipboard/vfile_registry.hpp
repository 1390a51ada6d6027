#pragma once
// The peer's copied files on the host clipboard, fetched only when a program pastes them.
//
// A `VfileRegistry` is the shared state behind one offered file group: the group's entries
// (fetched from the peer on first use), the reader ids of the stream objects that read it,
// and the content jobs those readers are bound to. Each content job delivers its bytes into a
// `VfileFeed`, an ordered queue of chunks and end-of-file markers with the job's final status.
// Everything that goes to the peer passes through `VfileSource`, which the clipboard
// integration implements.
//
// Locks: the registry lock may be held while a feed's lock is taken, never the reverse; no
// source call and no retirement of a binding happens under the registry lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zv/clipboard/clip_types.hpp"

namespace zv::clipboard {

using Bytes = std::vector<std::uint8_t>;

// The result of every failing virtual-file read, one byte.
enum class VfileError : std::uint8_t {
  Network = 0,
  DataError = 1,
  NotFound = 2,
  AccessDenied = 3,
  Cancelled = 4,
};
std::string_view vfile_error_name(VfileError e) noexcept;
// The result code a reading program is given for the error.
std::uint32_t vfile_error_code(VfileError e) noexcept;
// A content job's 16-bit status code as an error kind.
VfileError vfile_error_of_status(std::uint32_t status) noexcept;

inline constexpr std::uint32_t kVfileStatusNotFound = 0x0100;
inline constexpr std::uint32_t kVfileStatusAccessDenied = 0x0101;
inline constexpr std::uint32_t kVfileStatusDataError = 0x0104;
inline constexpr std::uint32_t kVfileStatusGroupTimeout = 0x0105;

inline constexpr MonoNs kVfileReadTimeoutNs = 60 * kNsPerSec;
inline constexpr MonoNs kVfileGroupTimeoutNs = 30 * kNsPerSec;
inline constexpr MonoNs kVfileStallNs = 60 * kNsPerSec;
inline constexpr std::uint64_t kVfileResumeThreshold = 7340032;
// The budget of one wait step while the group is awaited on the clipboard thread.
inline constexpr MonoNs kVfileWaitStepNs = 10 * kNsPerMs;

// One entry of a peer file group, as the peer sent it.
struct VfileInfo {
  std::string path;              // relative to the group's root, "/"-separated
  std::uint64_t size = 0;        // not used for directories
  std::uint64_t mtime_ns = 0;    // since 1970-01-01 UTC; 0 is unknown
  std::uint32_t attributes = 0;  // bit 0 read-only, bit 1 hidden
  bool directory = false;
  bool operator==(const VfileInfo&) const = default;
};
using VfileGroup = std::vector<VfileInfo>;
using VfileGroupRef = std::shared_ptr<const VfileGroup>;

// The time of the registry and its feeds; a test drives its own.
class VfileClock {
 public:
  virtual ~VfileClock() = default;
  virtual MonoNs now() = 0;
  // Waits on `cv` (which `lock` holds) until woken or `deadline` (of this clock) comes; may
  // return early.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonoNs deadline) = 0;
};
std::shared_ptr<VfileClock> steady_vfile_clock();

// ---- the incoming contents of one content job ----

enum class VfileFeedStatus : std::uint8_t { Running, Done, Failed };

class VfileFeed {
 public:
  explicit VfileFeed(std::shared_ptr<VfileClock> clock) : clock_(std::move(clock)) {}

 private:
  struct Item {
    bool end = false;
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    Bytes bytes;
    std::uint64_t consumed = 0;
  };
  friend std::expected<void, std::error_code> push_vfile_chunk(VfileFeed&, std::uint32_t,
                                                               std::uint64_t, Bytes);
  friend void push_vfile_end(VfileFeed&, std::uint32_t);
  friend void finish_vfile_feed(VfileFeed&, std::uint32_t, bool);
  friend bool vfile_stream_stalled(VfileFeed&);
  friend std::expected<std::size_t, VfileError> read_vfile_feed(VfileFeed&, std::uint64_t,
                                                                std::uint64_t, std::uint64_t,
                                                                std::span<std::uint8_t>, MonoNs,
                                                                Bytes*);
  friend void close_vfile_feed(VfileFeed&);
  friend void notify_vfile_resume(VfileFeed&);
  friend void set_vfile_resume_notifier(VfileFeed&, std::function<void()>);
  friend class VfileRegistry;

 public:
  // What a test or the integration may look at.
  VfileFeedStatus status();
  std::uint64_t buffered();
  bool closed();
  bool reader_attached();
  std::optional<MonoNs> idle_since();

 private:
  void wake();

  std::shared_ptr<VfileClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  VfileFeedStatus status_ = VfileFeedStatus::Running;
  std::uint32_t code_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
  bool reader_attached_ = true;
  std::optional<MonoNs> idle_since_;
  std::uint64_t buffered_ = 0;
  std::mutex notifier_mu_;
  std::function<void()> notifier_;
};

// Producer side, called by the integration for each message of a job.
// A closed feed refuses bytes with broken_pipe (the job is then cancelled); empty chunks are
// accepted and not queued.
std::expected<void, std::error_code> push_vfile_chunk(VfileFeed& feed, std::uint32_t file_index,
                                                      std::uint64_t offset, Bytes bytes);
void push_vfile_end(VfileFeed& feed, std::uint32_t file_index);
// The job ended: done with code 0, failed otherwise; the first call decides.
void finish_vfile_feed(VfileFeed& feed, std::uint32_t status, bool cancelled);
// True when the job should be cancelled: the feed is closed, or nobody has read it for 60 s
// while the job runs.
bool vfile_stream_stalled(VfileFeed& feed);
// Called when the buffered bytes fall below the resume threshold and when the feed closes.
void set_vfile_resume_notifier(VfileFeed& feed, std::function<void()> notifier);
void notify_vfile_resume(VfileFeed& feed);

// Host side.
// Bytes of file `file_index` at `offset` (of a file of `size` bytes): at most one chunk's
// worth, waiting at most `timeout` for them. With `take`, a whole unread chunk that fits the
// buffer is moved there instead of being copied into the buffer.
std::expected<std::size_t, VfileError> read_vfile_feed(VfileFeed& feed, std::uint64_t file_index,
                                                       std::uint64_t offset, std::uint64_t size,
                                                       std::span<std::uint8_t> buffer,
                                                       MonoNs timeout, Bytes* take = nullptr);
void close_vfile_feed(VfileFeed& feed);

// ---- the peer's side, implemented by the integration ----

struct VfileGroupPending {};

class VfileSource {
 public:
  virtual ~VfileSource() = default;
  // Waits until the group has arrived or `timeout` has passed; a failure is a status code.
  virtual std::expected<VfileGroupRef, std::uint32_t> fetch_group(std::uint32_t group_id,
                                                                  MonoNs timeout) = 0;
  // Does not wait: the group, none while it is pending, or a failure.
  virtual std::expected<std::optional<VfileGroupRef>, std::uint32_t> poll_group(
      std::uint32_t group_id) = 0;
  // Starts a content job delivering file `file_index` from `offset` (and, when the peer goes
  // on, the following files) into `feed`; with `cancel_previous` the job `previous_job` is
  // cancelled in the same step. The job id, or a status code.
  virtual std::expected<std::uint32_t, std::uint32_t> request_contents(
      std::uint32_t group_id, std::uint32_t file_index, std::uint64_t offset,
      std::shared_ptr<VfileFeed> feed, bool cancel_previous, std::uint32_t previous_job) = 0;
  virtual void cancel_contents(std::uint32_t job_id) = 0;
};

// ---- the registry of one offered group ----

class VfileRegistry {
 public:
  struct Binding {
    bool owned = false;
    std::uint64_t reader = 0;
    MonoNs last_use = 0;
    std::shared_ptr<VfileFeed> feed;
    std::uint64_t file_index = 0;
    std::uint64_t position = 0;
    std::uint32_t job_id = 0;
    std::uint32_t reads_in_progress = 0;
  };
  // A look at one binding, for tests and logs.
  struct BindingView {
    bool owned = false;
    std::uint64_t reader = 0;
    std::uint64_t file_index = 0;
    std::uint64_t position = 0;
    std::uint32_t job_id = 0;
    std::uint32_t reads_in_progress = 0;
    bool operator==(const BindingView&) const = default;
  };

  VfileRegistry(std::uint32_t group_id, std::shared_ptr<VfileSource> source, MonoNs read_timeout,
                MonoNs group_timeout, std::shared_ptr<VfileClock> clock);
  VfileRegistry(const VfileRegistry&) = delete;
  VfileRegistry& operator=(const VfileRegistry&) = delete;
  // The end of the registry's life: every binding as `clear_vfile_registry` leaves it.
  ~VfileRegistry();

  std::uint32_t group_id() const noexcept { return group_id_; }
  VfileClock& clock() noexcept { return *clock_; }

  // The cached group, else a blocking fetch of at most the group timeout.
  std::expected<VfileGroupRef, VfileError> current_vfile_group();
  // The same for a thread that must keep serving: `step` is called with a budget of 10 ms
  // between polls and answers whether to go on waiting.
  std::expected<VfileGroupRef, VfileError> wait_vfile_group(
      const std::function<bool(MonoNs budget)>& step);
  // The group if it is cached, without fetching it.
  VfileGroupRef cached_group();

  std::uint64_t next_vfile_request_id();
  void close_vfile_reader(std::uint64_t reader);
  std::expected<std::pair<std::uint32_t, std::shared_ptr<VfileFeed>>, VfileError> bind_vfile_feed(
      std::uint64_t reader, const VfileGroup& group, std::uint64_t file_index,
      std::uint64_t offset);
  std::expected<std::size_t, VfileError> finish_vfile_read(
      std::uint32_t job_id, std::expected<std::size_t, VfileError> result);
  void release_vfile_group(bool success);
  void clear_vfile_registry();
  // One read of a stream object: 0 bytes at the end of the file (`take` as in
  // `read_vfile_feed`).
  std::expected<std::size_t, VfileError> read_vfile_chunk(std::uint64_t reader,
                                                          std::uint64_t file_index,
                                                          std::uint64_t offset,
                                                          std::span<std::uint8_t> buffer,
                                                          Bytes* take = nullptr);

  // A paste starts (`release_vfile_group` ends it).
  void add_vfile_user();
  std::uint32_t users();
  bool cancelled();
  std::vector<BindingView> bindings();

 private:
  void retire_vfile_binding(Binding& b);

  const std::uint32_t group_id_;
  const std::shared_ptr<VfileSource> source_;
  const MonoNs read_timeout_;
  const MonoNs group_timeout_;
  const std::shared_ptr<VfileClock> clock_;

  std::mutex mu_;
  std::vector<Binding> bindings_;
  std::unordered_set<std::uint64_t> live_readers_;
  VfileGroupRef group_;
  std::uint64_t reader_counter_ = 0;
  std::uint32_t users_ = 0;
  bool cancelled_ = false;
};

std::shared_ptr<VfileRegistry> new_vfile_registry(std::uint32_t group_id,
                                                  std::shared_ptr<VfileSource> source,
                                                  MonoNs read_timeout, MonoNs group_timeout,
                                                  std::shared_ptr<VfileClock> clock = nullptr);

}  // namespace zv::clipboard
