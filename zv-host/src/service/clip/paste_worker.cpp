#include "service/clip/paste_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "service/clip/host_files.hpp"
#include "zv/app/log.hpp"
#include "zv/files/fs_ops.hpp"
#include "zv/files/group.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/wire_path.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kPasteLog = "zv_host::clip_paste";
namespace log = app::log;
namespace cb = clipboard;

// How long a progress report may wait for room in the hub queue; one that does not get it
// is followed by the next.
constexpr auto kReportRoomWait = std::chrono::seconds(1);

ipc::ClipMessage hub_item(std::uint8_t kind, std::uint32_t job) {
  ipc::ClipMessage m;
  m.head.kind = kind;
  m.head.w1 = job;
  return m;
}

}  // namespace

cb::VfileGroup vfile_group_of(const std::vector<proto::FileEntry>& entries) {
  cb::VfileGroup g;
  g.reserve(entries.size());
  for (const auto& e : entries)
    g.push_back({e.relative_path, e.is_dir ? 0 : e.size, e.mtime_unix_ns, e.attributes, e.is_dir});
  return g;
}

PasteWorker::PasteWorker(std::shared_ptr<HubQueue> messages, std::shared_ptr<cb::VfileClock> clock)
    : messages_(std::move(messages)), clock_(clock ? std::move(clock) : cb::steady_vfile_clock()) {}

PasteWorker::~PasteWorker() {
  close_paste_worker();
  std::vector<runtime::EdgeThread> pastes;
  {
    std::lock_guard lock(test_mu_);
    pastes.swap(test_pastes_);
  }
  for (auto& t : pastes)
    if (t.joinable()) t.join();
}

void PasteWorker::wake_group_waiters() {
  ++group_signal_;
  group_cv_.notify_all();
}

PasteWorker::Polled PasteWorker::poll_file_group(std::uint32_t tid) {
  if (group_ && group_tid_ == tid) return {Poll::Ready, group_files_, 0};
  if (group_failed_ && failed_tid_ == tid) return {Poll::Failed, nullptr, failed_code_};
  if (closed_ || !offer_active_ || offer_tid_ != tid)
    return {Poll::Failed, nullptr, kFormatUnavailable};
  if (!collecting_ || collect_tid_ != tid) {
    collecting_.emplace();
    collect_tid_ = tid;
    fetch_list_.push_back(tid);
  }
  return {Poll::Pending, nullptr, 0};
}

std::expected<cb::VfileGroupRef, std::uint32_t> PasteWorker::fetch_group(std::uint32_t tid,
                                                                         cb::MonoNs timeout) {
  const cb::MonoNs start = clock_->now();
  const cb::MonoNs deadline = timeout > std::numeric_limits<cb::MonoNs>::max() - start
                                  ? std::numeric_limits<cb::MonoNs>::max()
                                  : start + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto p = poll_file_group(tid);
    if (p.kind == Poll::Ready) return p.group;
    if (p.kind == Poll::Failed) return std::unexpected(p.code);
    if (clock_->now() >= deadline) return std::unexpected(kJobCancelled);
    const std::uint64_t seen = group_signal_;
    while (group_signal_ == seen && clock_->now() < deadline)
      clock_->wait_until(group_cv_, lock, deadline);
  }
}

std::expected<std::optional<cb::VfileGroupRef>, std::uint32_t> PasteWorker::poll_group(
    std::uint32_t tid) {
  std::lock_guard lock(mu_);
  const auto p = poll_file_group(tid);
  if (p.kind == Poll::Failed) return std::unexpected(p.code);
  if (p.kind == Poll::Pending) return std::optional<cb::VfileGroupRef>();
  return std::optional<cb::VfileGroupRef>(p.group);
}

std::optional<std::uint32_t> PasteWorker::next_job_id() {
  for (std::uint32_t tried = 0; tried < (kLastPasteJob / 2); ++tried) {
    const std::uint32_t candidate = last_job_id_ < kFirstPasteJob || last_job_id_ >= kLastPasteJob
                                        ? kFirstPasteJob
                                        : last_job_id_ + 2;
    last_job_id_ = candidate;
    if (!jobs_.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<std::uint32_t, std::uint32_t> PasteWorker::request_contents(
    std::uint32_t tid, std::uint32_t file_index, std::uint64_t offset,
    std::shared_ptr<cb::VfileFeed> feed, bool cancel_previous, std::uint32_t previous_job) {
  if (cancel_previous) end_contents_job(previous_job);
  std::uint32_t job = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !group_ || group_tid_ != tid) return std::unexpected(kFormatUnavailable);
    if (!::zv::files::resolve_group_file(*group_, {file_index, offset, 0}))
      return std::unexpected(kJobInvalid);
    auto id = next_job_id();
    if (!id) return std::unexpected(kFormatUnavailable);
    job = *id;
    jobs_.emplace(job, ContentsJob{0, 0, std::move(feed), clock_->now()});
  }
  auto r = hub_item(hub::kFileContentsRequest, job);
  r.head.w2 = tid;
  r.head.w3 = file_index;
  r.extra_u64 = offset;
  if (!messages_->try_send(std::move(r))) {
    std::lock_guard lock(mu_);
    jobs_.erase(job);
    return std::unexpected(kFormatUnavailable);
  }
  ZV_INFO(kPasteLog,
          fmt::format("FILES job={} state=receiving source=clipboard tid={} (помощник)", job, tid));
  return job;
}

void PasteWorker::cancel_contents(std::uint32_t job_id) {
  end_contents_job(job_id);
}

void PasteWorker::end_contents_job(std::uint32_t job_id) {
  {
    std::lock_guard lock(mu_);
    if (jobs_.erase(job_id) == 0) return;
  }
  (void)messages_->try_send(hub_item(hub::kPasteDropped, job_id));
}

void PasteWorker::handle_paste_item(ipc::ClipRequest item) {
  switch (item.head.kind) {
    case helper::kFileGroupPage: {
      auto* page =
          item.envelope ? std::get_if<proto::ClipboardFileGroup>(&*item.envelope) : nullptr;
      if (!page) return;
      const std::uint32_t t = item.head.w1;
      std::optional<std::size_t> received;
      {
        std::lock_guard lock(mu_);
        if (!collecting_ || collect_tid_ != t) return;
        if (collecting_->size() + page->entries.size() <= kPasteGroupEntries) {
          std::move(page->entries.begin(), page->entries.end(), std::back_inserter(*collecting_));
          if (page->last) {
            auto entries =
                std::make_shared<const std::vector<proto::FileEntry>>(std::move(*collecting_));
            collecting_.reset();
            group_files_ = std::make_shared<const cb::VfileGroup>(vfile_group_of(*entries));
            group_ = std::move(entries);
            group_tid_ = t;
            received = group_->size();
          }
        } else {
          collecting_.reset();
          group_failed_ = true;
          failed_tid_ = t;
          failed_code_ = kJobInvalid;
        }
        wake_group_waiters();
      }
      if (received)
        ZV_INFO(kPasteLog, "clipboard: файлы клиента — состав группы получен", log::field("tid", t),
                log::field("entries", *received));
      return;
    }
    case helper::kTransferFailed:
      fail_file_group(item.head.w1, item.head.w2);
      return;
    case helper::kFileBytes: {
      const std::uint32_t j = item.head.w1;
      std::shared_ptr<cb::VfileFeed> feed;
      {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(j);
        if (it == jobs_.end()) return;
        it->second.delivered += item.data.size();
        feed = it->second.feed;
      }
      if (!cb::push_vfile_chunk(*feed, item.head.w2, item.extra_u64, std::move(item.data)))
        end_contents_job(j);
      return;
    }
    case helper::kFileEnd: {
      std::shared_ptr<cb::VfileFeed> feed;
      {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(item.head.w1);
        if (it == jobs_.end()) return;
        feed = it->second.feed;
      }
      cb::push_vfile_end(*feed, item.head.w2);
      return;
    }
    case helper::kFilesJobEnd: {
      std::shared_ptr<cb::VfileFeed> feed;
      {
        std::lock_guard lock(mu_);
        auto it = jobs_.find(item.head.w1);
        if (it == jobs_.end()) return;
        feed = std::move(it->second.feed);
        jobs_.erase(it);
      }
      cb::finish_vfile_feed(*feed, item.head.w2, item.head.b != 0);
      return;
    }
    default:
      return;
  }
}

void PasteWorker::note_peer_files(std::uint32_t tid, bool active) {
  std::lock_guard lock(mu_);
  offer_active_ = active;
  offer_tid_ = tid;
  if (group_ && group_tid_ != tid) {
    group_.reset();
    group_files_.reset();
  }
  collecting_.reset();
  group_failed_ = false;
  wake_group_waiters();
}

void PasteWorker::fail_file_group(std::uint32_t tid, std::uint32_t code) {
  {
    std::lock_guard lock(mu_);
    if (collecting_ && collect_tid_ == tid) collecting_.reset();
    if (offer_active_ && offer_tid_ == tid) {
      group_failed_ = true;
      failed_tid_ = tid;
      failed_code_ = code;
    }
    wake_group_waiters();
  }
  ZV_INFO(kPasteLog, "clipboard: файлы клиента — состав группы не получен", log::field("tid", tid),
          log::text("code", fmt::format("{:#06x}", code)));
}

std::vector<std::uint32_t> PasteWorker::take_fetch_list() {
  std::lock_guard lock(mu_);
  return std::exchange(fetch_list_, {});
}

void PasteWorker::paste_worker_tick(cb::MonoNs now) {
  std::vector<ipc::ClipMessage> dropped, reports;
  {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto& j = it->second;
      if (cb::vfile_stream_stalled(*j.feed)) {
        dropped.push_back(hub_item(hub::kPasteDropped, it->first));
        it = jobs_.erase(it);
        continue;
      }
      const std::uint64_t held = j.feed->buffered();
      const std::uint64_t consumed = j.delivered > held ? j.delivered - held : 0;
      const std::optional<cb::MonoNs> elapsed =
          now > j.report_time ? std::optional(now - j.report_time) : std::nullopt;
      const bool due = consumed <= j.reported ? elapsed && *elapsed >= kPasteKeepAliveNs
                                              : consumed - j.reported > kPasteReportBytes ||
                                                    (elapsed && *elapsed >= kPasteReportNs);
      if (due) {
        j.reported = consumed;
        j.report_time = now;
        auto r = hub_item(hub::kPasteProgress, it->first);
        r.extra_u64 = consumed;
        reports.push_back(std::move(r));
      }
      ++it;
    }
  }
  for (auto& d : dropped) (void)messages_->try_send(std::move(d));
  for (auto& r : reports)
    (void)messages_->send(std::move(r), std::chrono::steady_clock::now() + kReportRoomWait);
}

void PasteWorker::close_paste_worker() {
  std::map<std::uint32_t, ContentsJob> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    group_.reset();
    group_files_.reset();
    collecting_.reset();
    offer_active_ = false;
    taken.swap(jobs_);
    wake_group_waiters();
  }
  for (auto& [id, j] : taken) cb::finish_vfile_feed(*j.feed, kJobCancelled, false);
}

std::vector<std::uint32_t> PasteWorker::job_ids() {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, j] : jobs_) ids.push_back(id);
  return ids;
}

std::uint32_t PasteWorker::last_job_id() {
  std::lock_guard lock(mu_);
  return last_job_id_;
}

void PasteWorker::start_test_paste(const std::filesystem::path& folder, std::uint32_t tid) {
  // The thread is joined before the worker goes (its destructor), so it may use the worker
  // without owning it.
  std::shared_ptr<cb::VfileSource> self(std::shared_ptr<void>(), this);
  auto t = runtime::EdgeThread::start({.name = "zv-clip-test-paste"}, [folder, self, tid] {
    (void)run_test_paste(folder, self, tid);
  });
  if (!t) {
    ZV_WARN(kPasteLog, "clipboard: поток тестовой вставки не запустился",
            log::text("error", t.error().message()));
    return;
  }
  std::lock_guard lock(test_mu_);
  test_pastes_.push_back(std::move(*t));
}

std::optional<std::string> run_test_paste(const std::filesystem::path& folder,
                                          std::shared_ptr<cb::VfileSource> source,
                                          std::uint32_t tid) {
  namespace files = ::zv::files;
  auto registry = cb::new_vfile_registry(tid, std::move(source), cb::kVfileReadTimeoutNs,
                                         cb::kVfileGroupTimeoutNs);
  registry->add_vfile_user();
  std::optional<std::string> error;
  std::size_t entries = 0;
  [&] {
    auto group = registry->current_vfile_group();
    if (!group) {
      error = fmt::format("group: {}", cb::vfile_error_name(group.error()));
      return;
    }
    entries = (*group)->size();
    const std::filesystem::path target = folder / std::to_string(tid);
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) {
      error = fmt::format("folder: {}", ec.message());
      return;
    }
    auto fsys = files::make_rooted_fs(target);
    std::vector<std::uint8_t> piece(kTestPastePiece);
    for (std::size_t i = 0; i < (*group)->size(); ++i) {
      const auto& e = (**group)[i];
      auto names = files::join_checked_path(e.path, true);
      if (files::check_wire_path(e.path) || !names || names->empty()) {
        error = "bad path";
        return;
      }
      std::filesystem::path p = target;
      for (std::size_t c = 0; c + 1 < names->size(); ++c) {
        p /= (*names)[c];
        if (auto r = fsys->create_folder(p); !r && r.error().kind != files::IoKind::AlreadyExists) {
          error = fmt::format("{} at entry {}", r.error().message(), i);
          return;
        }
      }
      p /= names->back();
      if (e.directory) {
        if (auto r = fsys->create_folder(p); !r && r.error().kind != files::IoKind::AlreadyExists) {
          error = fmt::format("{} at entry {}", r.error().message(), i);
          return;
        }
        continue;
      }
      auto w = fsys->create_new_file(p);
      if (!w && w.error().kind == files::IoKind::AlreadyExists) w = fsys->open_resume(p, 0);
      if (!w) {
        error = fmt::format("{} at entry {}", w.error().message(), i);
        return;
      }
      const std::uint64_t reader = registry->next_vfile_request_id();
      std::uint64_t offset = 0;
      for (;;) {
        auto n = registry->read_vfile_chunk(reader, i, offset, piece);
        if (!n) {
          registry->close_vfile_reader(reader);
          error = fmt::format("{} at entry {}", cb::vfile_error_name(n.error()), i);
          return;
        }
        if (*n == 0) break;
        if (auto r = w->write_all(std::span<const std::uint8_t>(piece).first(*n)); !r) {
          registry->close_vfile_reader(reader);
          error = fmt::format("{} at entry {}", r.error().message(), i);
          return;
        }
        offset += *n;
      }
      registry->close_vfile_reader(reader);
    }
  }();
  registry->release_vfile_group(!error);
  registry->clear_vfile_registry();
  if (error) {
    ZV_WARN(kPasteLog, "clipboard: файлы (тест) вставлены на хосте", log::field("tid", tid),
            log::field("ok", false), log::text("error", *error));
  } else {
    ZV_INFO(kPasteLog, "clipboard: файлы (тест) вставлены на хосте", log::field("tid", tid),
            log::field("entries", entries), log::field("ok", true));
  }
  return error;
}

bool is_paste_item(std::uint8_t kind) noexcept {
  switch (kind) {
    case helper::kFileGroupPage:
    case helper::kTransferFailed:
    case helper::kFileBytes:
    case helper::kFileEnd:
    case helper::kFilesJobEnd:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<PasteWorker> paste_worker_of(ClipLinkState& link) {
  std::lock_guard lock(link.paste_mu);
  return link.paste_worker;
}

void install_paste_worker(ClipLinkState& link, std::shared_ptr<PasteWorker> worker) {
  std::lock_guard lock(link.paste_mu);
  auto old = std::exchange(link.paste_worker, std::move(worker));
  if (old) old->close_paste_worker();
}

void deliver_to_paste_worker(ClipLinkState& link, ipc::ClipRequest item) {
  if (auto w = paste_worker_of(link)) w->handle_paste_item(std::move(item));
}

}  // namespace zv::host::service::clip
