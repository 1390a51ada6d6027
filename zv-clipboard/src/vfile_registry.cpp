#include "zv/clipboard/vfile_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace zv::clipboard {

std::string_view vfile_error_name(VfileError e) noexcept {
  switch (e) {
    case VfileError::Network:
      return "network";
    case VfileError::DataError:
      return "data_error";
    case VfileError::NotFound:
      return "not_found";
    case VfileError::AccessDenied:
      return "access_denied";
    case VfileError::Cancelled:
      return "cancelled";
  }
  return "network";
}

std::uint32_t vfile_error_code(VfileError e) noexcept {
  switch (e) {
    case VfileError::Network:
      return 0x8007003B;
    case VfileError::DataError:
      return 0x80070017;
    case VfileError::NotFound:
      return 0x80070002;
    case VfileError::AccessDenied:
      return 0x80070005;
    case VfileError::Cancelled:
      return 0x800704C7;
  }
  return 0x8007003B;
}

VfileError vfile_error_of_status(std::uint32_t status) noexcept {
  switch (status) {
    case kVfileStatusNotFound:
      return VfileError::NotFound;
    case kVfileStatusAccessDenied:
      return VfileError::AccessDenied;
    case kVfileStatusDataError:
      return VfileError::DataError;
    default:
      return VfileError::Network;
  }
}

namespace {

class SteadyClock final : public VfileClock {
 public:
  MonoNs now() override {
    return static_cast<MonoNs>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  MonoNs deadline) override {
    const MonoNs t = now();
    if (deadline <= t) return;
    cv.wait_for(lock, std::chrono::nanoseconds(deadline - t));
  }
};

}  // namespace

std::shared_ptr<VfileClock> steady_vfile_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// ---- VfileFeed ----

void VfileFeed::wake() {
  cv_.notify_all();
}

VfileFeedStatus VfileFeed::status() {
  std::lock_guard lock(mu_);
  return status_;
}
std::uint64_t VfileFeed::buffered() {
  std::lock_guard lock(mu_);
  return buffered_;
}
bool VfileFeed::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}
bool VfileFeed::reader_attached() {
  std::lock_guard lock(mu_);
  return reader_attached_;
}
std::optional<MonoNs> VfileFeed::idle_since() {
  std::lock_guard lock(mu_);
  return idle_since_;
}

std::expected<void, std::error_code> push_vfile_chunk(VfileFeed& feed, std::uint32_t file_index,
                                                      std::uint64_t offset, Bytes bytes) {
  {
    std::lock_guard lock(feed.mu_);
    if (feed.closed_) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    if (bytes.empty()) return {};
    feed.buffered_ += bytes.size();
    feed.queue_.push_back({false, file_index, offset, std::move(bytes), 0});
  }
  feed.wake();
  return {};
}

void push_vfile_end(VfileFeed& feed, std::uint32_t file_index) {
  {
    std::lock_guard lock(feed.mu_);
    feed.queue_.push_back({true, file_index, 0, {}, 0});
  }
  feed.wake();
}

void finish_vfile_feed(VfileFeed& feed, std::uint32_t status, bool cancelled) {
  {
    std::lock_guard lock(feed.mu_);
    if (cancelled) feed.cancelled_ = true;
    if (feed.status_ == VfileFeedStatus::Running) {
      feed.status_ = status == 0 ? VfileFeedStatus::Done : VfileFeedStatus::Failed;
      feed.code_ = status;
    }
  }
  feed.wake();
}

bool vfile_stream_stalled(VfileFeed& feed) {
  std::lock_guard lock(feed.mu_);
  if (feed.closed_) return true;
  if (feed.reader_attached_ || feed.status_ != VfileFeedStatus::Running || !feed.idle_since_)
    return false;
  const MonoNs now = feed.clock_->now();
  return now >= *feed.idle_since_ && (now - *feed.idle_since_) / kNsPerSec >= 60;
}

void set_vfile_resume_notifier(VfileFeed& feed, std::function<void()> notifier) {
  std::lock_guard lock(feed.notifier_mu_);
  feed.notifier_ = std::move(notifier);
}

void notify_vfile_resume(VfileFeed& feed) {
  std::lock_guard lock(feed.notifier_mu_);
  if (feed.notifier_) feed.notifier_();
}

std::expected<std::size_t, VfileError> read_vfile_feed(VfileFeed& feed, std::uint64_t file_index,
                                                       std::uint64_t offset, std::uint64_t size,
                                                       std::span<std::uint8_t> buffer,
                                                       MonoNs timeout, Bytes* take) {
  const MonoNs start = feed.clock_->now();
  const MonoNs deadline = timeout > std::numeric_limits<MonoNs>::max() - start
                              ? std::numeric_limits<MonoNs>::max()
                              : start + timeout;
  std::unique_lock lock(feed.mu_);
  for (;;) {
    while (!feed.queue_.empty() && feed.queue_.front().file < file_index) {
      const auto& h = feed.queue_.front();
      if (!h.end) feed.buffered_ -= h.bytes.size() - h.consumed;
      feed.queue_.pop_front();
    }
    if (!feed.queue_.empty()) {
      auto& h = feed.queue_.front();
      if (h.end || h.file > file_index || h.offset + h.consumed != offset)
        return std::unexpected(VfileError::Network);
      const std::uint64_t left = h.bytes.size() - h.consumed;
      // Bytes past the size the group announced would lengthen the file the program writes.
      if (offset >= size || left > size - offset) return std::unexpected(VfileError::Network);
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const bool short_of_end = offset + k < size;
      const bool end_behind =
          feed.queue_.size() > 1 && feed.queue_[1].end && feed.queue_[1].file == file_index;
      if (short_of_end || end_behind) {
        if (take && h.consumed == 0 && k == h.bytes.size()) {
          *take = std::move(h.bytes);
          h.bytes.clear();
        } else {
          if (take) take->clear();
          std::memcpy(buffer.data(), h.bytes.data() + h.consumed, k);
        }
        h.consumed += k;
        const std::uint64_t before = feed.buffered_;
        feed.buffered_ -= k;
        const std::uint64_t after = feed.buffered_;
        if (h.consumed >= h.bytes.size()) feed.queue_.pop_front();
        lock.unlock();
        if (before >= kVfileResumeThreshold && after < kVfileResumeThreshold) {
          notify_vfile_resume(feed);
        }
        return k;
      }
    }
    switch (feed.status_) {
      case VfileFeedStatus::Running:
        // A closed feed takes no more bytes: nothing this read waits for can come.
        if (feed.closed_) return std::unexpected(VfileError::Network);
        if (feed.clock_->now() >= deadline) return std::unexpected(VfileError::Network);
        feed.clock_->wait_until(feed.cv_, lock, deadline);
        continue;
      case VfileFeedStatus::Done:
        return std::unexpected(VfileError::Network);
      case VfileFeedStatus::Failed:
        return std::unexpected(feed.cancelled_ ? VfileError::Cancelled
                                               : vfile_error_of_status(feed.code_));
    }
  }
}

void close_vfile_feed(VfileFeed& feed) {
  {
    std::lock_guard lock(feed.mu_);
    feed.closed_ = true;
    feed.queue_.clear();
    feed.buffered_ = 0;
  }
  feed.wake();
  notify_vfile_resume(feed);
}

// ---- VfileRegistry ----

namespace {

std::optional<std::uint64_t> last_regular(const VfileGroup& g) {
  for (std::size_t i = g.size(); i-- > 0;) {
    if (!g[i].directory && g[i].size != 0) return i;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> next_regular(const VfileGroup& g, std::uint64_t after) {
  for (std::uint64_t i = after + 1; i < g.size(); ++i) {
    if (!g[i].directory && g[i].size != 0) return i;
  }
  return std::nullopt;
}

bool delivered(const VfileRegistry::Binding& b, const VfileGroup* g) {
  return g && b.file_index < g->size() && b.position == (*g)[b.file_index].size;
}

bool delivered_last(const VfileRegistry::Binding& b, const VfileGroup* g) {
  if (!delivered(b, g)) return false;
  const auto last = last_regular(*g);
  return last && *last == b.file_index;
}

}  // namespace

VfileRegistry::VfileRegistry(std::uint32_t group_id, std::shared_ptr<VfileSource> source,
                             MonoNs read_timeout, MonoNs group_timeout,
                             std::shared_ptr<VfileClock> clock)
    : group_id_(group_id),
      source_(std::move(source)),
      read_timeout_(read_timeout),
      group_timeout_(group_timeout),
      clock_(clock ? std::move(clock) : steady_vfile_clock()) {}

VfileRegistry::~VfileRegistry() {
  clear_vfile_registry();
}

std::shared_ptr<VfileRegistry> new_vfile_registry(std::uint32_t group_id,
                                                  std::shared_ptr<VfileSource> source,
                                                  MonoNs read_timeout, MonoNs group_timeout,
                                                  std::shared_ptr<VfileClock> clock) {
  return std::make_shared<VfileRegistry>(group_id, std::move(source), read_timeout, group_timeout,
                                         std::move(clock));
}

VfileGroupRef VfileRegistry::cached_group() {
  std::lock_guard lock(mu_);
  return group_;
}

std::expected<VfileGroupRef, VfileError> VfileRegistry::current_vfile_group() {
  {
    std::lock_guard lock(mu_);
    if (group_) return group_;
  }
  auto g = source_->fetch_group(group_id_, group_timeout_);
  if (!g || !*g) return std::unexpected(VfileError::Network);
  std::lock_guard lock(mu_);
  group_ = *g;
  return group_;
}

std::expected<VfileGroupRef, VfileError> VfileRegistry::wait_vfile_group(
    const std::function<bool(MonoNs)>& step) {
  const MonoNs deadline = clock_->now() + group_timeout_;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (group_) return group_;
    }
    auto g = source_->poll_group(group_id_);
    if (!g) return std::unexpected(VfileError::Network);
    if (*g && **g) {
      std::lock_guard lock(mu_);
      group_ = **g;
      return group_;
    }
    if (clock_->now() >= deadline) return std::unexpected(VfileError::Network);
    if (!step || !step(kVfileWaitStepNs)) return std::unexpected(VfileError::Network);
  }
}

std::uint64_t VfileRegistry::next_vfile_request_id() {
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++reader_counter_;
  live_readers_.insert(id);
  return id;
}

void VfileRegistry::close_vfile_reader(std::uint64_t reader) {
  std::vector<Binding> removed;
  {
    std::lock_guard lock(mu_);
    live_readers_.erase(reader);
    const MonoNs now = clock_->now();
    std::vector<Binding> kept;
    for (auto& b : bindings_) {
      if (b.owned && b.reader == reader) {
        b.owned = false;
        {
          std::lock_guard fl(b.feed->mu_);
          b.feed->reader_attached_ = false;
          b.feed->idle_since_ = now;
        }
        if (b.reads_in_progress == 0 && !delivered(b, group_.get())) {
          removed.push_back(std::move(b));
          continue;
        }
      }
      kept.push_back(std::move(b));
    }
    bindings_ = std::move(kept);
  }
  for (auto& b : removed) retire_vfile_binding(b);
}

std::expected<std::pair<std::uint32_t, std::shared_ptr<VfileFeed>>, VfileError>
VfileRegistry::bind_vfile_feed(std::uint64_t reader, const VfileGroup& group,
                               std::uint64_t file_index, std::uint64_t offset) {
  std::vector<Binding> evicted;
  {
    std::unique_lock lock(mu_);
    const MonoNs now = clock_->now();
    const VfileGroup* g = &group;
    // 1. Bindings whose job is over. A job that ended because the transfer was cancelled
    // cancels the group, whether or not a read was waiting on it at that moment: otherwise
    // the next read would start the cancelled transfer again.
    bool job_cancelled = false;
    std::erase_if(bindings_, [&](Binding& b) {
      if (b.reads_in_progress != 0) return false;
      std::lock_guard fl(b.feed->mu_);
      const bool failed = b.feed->status_ == VfileFeedStatus::Failed;
      if (failed && b.feed->cancelled_) job_cancelled = true;
      return failed || (b.feed->status_ == VfileFeedStatus::Done && delivered_last(b, g));
    });
    if (job_cancelled) {
      cancelled_ = true;
      return std::unexpected(VfileError::Cancelled);
    }
    // 2. Reuse, 3. continuation.
    Binding* taken = nullptr;
    for (auto& b : bindings_) {
      if (b.file_index == file_index && b.position == offset && (!b.owned || b.reader == reader)) {
        taken = &b;
        break;
      }
    }
    if (!taken && offset == 0) {
      for (auto& b : bindings_) {
        if (!delivered(b, g)) continue;
        const auto next = next_regular(*g, b.file_index);
        if (next && *next == file_index) {
          taken = &b;
          break;
        }
      }
    }
    if (taken) {
      taken->file_index = file_index;
      taken->position = offset;
      taken->owned = true;
      taken->reader = reader;
      ++taken->reads_in_progress;
      {
        std::lock_guard fl(taken->feed->mu_);
        taken->feed->reader_attached_ = true;
        taken->feed->idle_since_.reset();
      }
      return std::pair{taken->job_id, taken->feed};
    }
    // 5. Which bindings stay.
    std::vector<Binding> staying;
    for (auto& b : bindings_) {
      const bool mine = b.owned && b.reader == reader;
      const bool keep = (b.owned && live_readers_.contains(b.reader)) ||
                        (!b.owned && users_ > 1 && delivered(b, g));
      const bool stays = mine ? (b.reads_in_progress > 0 || delivered_last(b, g))
                              : (b.reads_in_progress > 0 || keep || delivered_last(b, g));
      (stays ? staying : evicted).push_back(std::move(b));
    }
    // 6. At most three idle old bindings next to the new one.
    std::stable_sort(staying.begin(), staying.end(),
                     [](const Binding& a, const Binding& b) { return a.last_use < b.last_use; });
    while (staying.size() >= 4) {
      auto idle =
          std::ranges::find_if(staying, [](const Binding& b) { return b.reads_in_progress == 0; });
      if (idle == staying.end()) break;
      evicted.push_back(std::move(*idle));
      staying.erase(idle);
    }
    bindings_ = std::move(staying);
    (void)now;
  }
  // 7. Retire the evicted ones; the last one's job is cancelled with the new request.
  std::stable_sort(evicted.begin(), evicted.end(), [&](const Binding& a, const Binding& b) {
    const bool am = a.owned && a.reader == reader;
    const bool bm = b.owned && b.reader == reader;
    if (am != bm) return !am;
    return a.last_use < b.last_use;
  });
  bool cancel_previous = false;
  std::uint32_t previous = 0;
  if (!evicted.empty()) {
    for (std::size_t i = 0; i + 1 < evicted.size(); ++i) retire_vfile_binding(evicted[i]);
    auto& last = evicted.back();
    bool running = false;
    {
      std::lock_guard fl(last.feed->mu_);
      running = last.feed->status_ == VfileFeedStatus::Running;
    }
    close_vfile_feed(*last.feed);
    if (running) {
      cancel_previous = true;
      previous = last.job_id;
    }
    evicted.clear();
  }
  // 8. Job requests carry 32-bit file indexes.
  if (file_index > std::numeric_limits<std::uint32_t>::max()) {
    if (cancel_previous) source_->cancel_contents(previous);
    return std::unexpected(VfileError::NotFound);
  }
  auto feed = std::make_shared<VfileFeed>(clock_);
  auto job = source_->request_contents(group_id_, static_cast<std::uint32_t>(file_index), offset,
                                       feed, cancel_previous, previous);
  if (!job) return std::unexpected(vfile_error_of_status(job.error()));
  std::lock_guard lock(mu_);
  bindings_.push_back(Binding{true, reader, clock_->now(), feed, file_index, offset, *job, 1});
  return std::pair{*job, feed};
}

std::expected<std::size_t, VfileError> VfileRegistry::finish_vfile_read(
    std::uint32_t job_id, std::expected<std::size_t, VfileError> result) {
  std::optional<Binding> removed;
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(bindings_, [&](const Binding& b) { return b.job_id == job_id; });
    if (it == bindings_.end()) {
      if (!result && result.error() == VfileError::Cancelled) cancelled_ = true;
      return result;
    }
    if (it->reads_in_progress > 0) --it->reads_in_progress;
    it->last_use = clock_->now();
    if (result) {
      it->position += *result;
      return result;
    }
    removed = std::move(*it);
    bindings_.erase(it);
    if (result.error() == VfileError::Cancelled) cancelled_ = true;
  }
  retire_vfile_binding(*removed);
  return result;
}

void VfileRegistry::retire_vfile_binding(Binding& b) {
  if (!b.feed) return;
  bool running = false;
  {
    std::lock_guard fl(b.feed->mu_);
    running = b.feed->status_ == VfileFeedStatus::Running;
  }
  close_vfile_feed(*b.feed);
  if (running) source_->cancel_contents(b.job_id);
  b.feed.reset();
}

void VfileRegistry::release_vfile_group(bool success) {
  std::vector<Binding> retired;
  {
    std::lock_guard lock(mu_);
    const std::uint32_t before = users_;
    if (users_ > 0) --users_;
    const VfileGroup* g = group_.get();
    std::vector<Binding> staying;
    for (auto& b : bindings_) {
      const bool stays = b.reads_in_progress > 0 || (b.owned && live_readers_.contains(b.reader)) ||
                         (success && delivered_last(b, g)) ||
                         (before >= 2 && !b.owned && delivered(b, g));
      (stays ? staying : retired).push_back(std::move(b));
    }
    bindings_ = std::move(staying);
  }
  for (auto& b : retired) retire_vfile_binding(b);
}

void VfileRegistry::clear_vfile_registry() {
  std::vector<Binding> all;
  VfileGroupRef g;
  {
    std::lock_guard lock(mu_);
    all = std::move(bindings_);
    bindings_.clear();
    g = group_;
  }
  for (auto& b : all) {
    if (delivered_last(b, g.get())) {
      b.feed.reset();
    } else {
      retire_vfile_binding(b);
    }
  }
}

std::expected<std::size_t, VfileError> VfileRegistry::read_vfile_chunk(
    std::uint64_t reader, std::uint64_t file_index, std::uint64_t offset,
    std::span<std::uint8_t> buffer, Bytes* take) {
  if (cancelled()) return std::unexpected(VfileError::Cancelled);
  auto group = current_vfile_group();
  if (!group) return std::unexpected(group.error());
  const VfileGroup& g = **group;
  if (file_index >= g.size() || g[file_index].directory)
    return std::unexpected(VfileError::NotFound);
  const std::uint64_t size = g[file_index].size;
  if (offset >= size || buffer.empty()) return 0;
  auto bound = bind_vfile_feed(reader, g, file_index, offset);
  if (!bound) return std::unexpected(bound.error());
  auto r = read_vfile_feed(*bound->second, file_index, offset, size, buffer, read_timeout_, take);
  return finish_vfile_read(bound->first, r);
}

void VfileRegistry::add_vfile_user() {
  std::lock_guard lock(mu_);
  ++users_;
}

std::uint32_t VfileRegistry::users() {
  std::lock_guard lock(mu_);
  return users_;
}

bool VfileRegistry::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::vector<VfileRegistry::BindingView> VfileRegistry::bindings() {
  std::lock_guard lock(mu_);
  std::vector<BindingView> v;
  for (const auto& b : bindings_) {
    v.push_back({b.owned, b.reader, b.file_index, b.position, b.job_id, b.reads_in_progress});
  }
  return v;
}

}  // namespace zv::clipboard
