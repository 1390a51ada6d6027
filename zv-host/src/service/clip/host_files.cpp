#include "service/clip/host_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/files/deadline_fs.hpp"
#include "zv/files/records.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kFilesLog = "zv_host::service::clip_files";
constexpr std::string_view kWalkAnswerLog = "zv_host::service::clipboard";
namespace lg = app::log;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string code_text(std::uint32_t code) {
  return fmt::format("{:#06x}", code);
}

void send_cancel(const std::optional<session::FrameSender>& control_tx, std::uint32_t job_id,
                 std::uint32_t code) {
  if (!control_tx) return;
  proto::FileCancel cancel;
  cancel.job_id = job_id;
  cancel.reason = 1;
  cancel.keep_offset = 0;
  cancel.code = code;
  auto bytes = proto::encode_control_envelope(cancel);
  if (!bytes) return;
  (void)control_tx->push(SharedBytes(std::move(*bytes)));
}

void refuse_request(const HostFilesState& s, const proto::ClipboardFileContentsRequest& r,
                    std::uint32_t code) {
  ZV_INFO(kFilesLog, "clipboard: файлы — запрос содержимого отклонён", lg::field("job", r.job_id),
          lg::field("tid", r.transaction_id), lg::text("code", code_text(code)));
  send_cancel(s.control_tx, r.job_id, code);
}

// ---- the walk ----

void run_host_file_walk(HostFilesAccess access, WalkRequest request, bool superseded) {
  if (superseded) {
    ZV_DEBUG(kFilesLog, "clipboard: файлы — обход заменён более новой копией",
             lg::field("tid", request.tid));
    send_walk_outcome(request.reply, request.tid, WalkOutcome::empty());
    return;
  }
  const auto started = steady_clock::now();
  WalkOutcome outcome = WalkOutcome::empty();
  if (request.account) {
    auto fs = access(*request.account);
    if (!fs) {
      ZV_WARN(kFilesLog, "clipboard: файлы — нет пользователя для обхода",
              lg::field("tid", request.tid), lg::text("error", fs.error()));
    } else {
      outcome = walk_and_group(**fs, request);
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started).count();
  ZV_INFO(kFilesLog, "clipboard: файлы — обход", lg::field("tid", request.tid),
          lg::text("outcome", describe_walk_outcome(outcome)), lg::field("ms", ms));
  send_walk_outcome(request.reply, request.tid, outcome);
}

// ---- the reader ----

struct HostFilesReader {
  std::shared_ptr<const HostFileGroup> group;
  ::zv::files::ResolvedRange plan;
  HostFilesAccount account;
  HostFilesAccess access;
  HostFilesStreamContext context;
  std::optional<session::FrameSender> control_tx;
  std::shared_ptr<HostFilesSlot> slot;
  std::shared_ptr<JobCancel> cancel;
  std::shared_ptr<JobFinished> finished;
  std::uint32_t job_id = 0;
};

// Takes the slot once no other job holds it and a stopped stream's pause is over; false when
// the job is cancelled first.
bool take_file_stream_slot(HostFilesSlot& slot, const std::stop_token& stop) {
  std::unique_lock lock(slot.mu);
  for (;;) {
    if (stop.stop_requested()) return false;
    if (slot.held) {
      slot.freed.wait(lock, stop, [&] { return !slot.held; });
    } else if (steady_clock::now() < slot.free_from) {
      slot.freed.wait_until(lock, stop, slot.free_from, [&] { return slot.held; });
    } else {
      slot.held = true;
      return true;
    }
  }
}

// Empties the slot without stopping anything: the job's stream, if any, is finished once its
// last handle goes.
void leave_file_stream_slot(HostFilesSlot& slot) {
  {
    std::lock_guard lock(slot.mu);
    slot.source.reset();
    slot.held = false;
  }
  slot.freed.notify_all();
}

void run_host_files_reader(HostFilesReader r) {
  auto end_step = [&] {
    std::lock_guard lock(r.finished->mu);
    r.finished->at = mono_now_ns();
  };
  auto fs = r.access(*r.account);
  if (!fs) {
    ZV_WARN(kFilesLog, "clipboard: файлы — нет пользователя для чтения", lg::field("job", r.job_id),
            lg::text("error", fs.error()));
    fail_host_files_job(r.job_id, kFileAccessDenied, r.control_tx);
    return end_step();
  }
  auto sources =
      ::zv::files::build_file_group_entries(r.group->manifest.entries, r.group->manifest.sources);
  auto reader = ::zv::files::open_block_reader(
      *fs, std::move(sources),
      ::zv::files::BlockJob{r.plan.plan.total_blocks, r.plan.first_block, r.plan.end_block});
  if (!reader) {
    fail_host_files_job(r.job_id,
                        static_cast<std::uint32_t>(::zv::files::files_status_code(reader.error())),
                        r.control_tx);
    return end_step();
  }
  // The slot first, then the stream: a job that waits holds none of the viewer's stream
  // credit, which the jobs before it need to finish.
  const std::stop_token stop = r.cancel->stop.get_token();
  if (!take_file_stream_slot(*r.slot, stop)) return end_step();
  std::optional<transport::StreamChannel> opened;
  if (r.context.connection && r.context.transfer) {
    transport::StreamChannelOptions options;
    options.stop = stop;
    auto o = transport::open_stream_channel(*r.context.connection, transport::Channel::Files,
                                            static_cast<std::uint16_t>(r.job_id), options);
    if (o) opened = std::move(*o);
  }
  if (!opened) {
    leave_file_stream_slot(*r.slot);
    ZV_WARN(kFilesLog, "clipboard: файлы — стрим канала 9 не открылся", lg::field("job", r.job_id));
    fail_host_files_job(r.job_id, kJobCancelled, r.control_tx);
    return end_step();
  }
  auto writer = std::make_shared<StreamChannelWriter>(std::move(*opened));
  {
    std::lock_guard lock(r.slot->mu);
    r.slot->source = writer;
  }
  FileTransfer& t = *r.context.transfer;
  const std::int64_t kind = r.job_id;
  // The session's file transfer is the job's from here, unless the diagnostic bulk generator
  // holds it for its run.
  bool generator = false;
  {
    std::lock_guard lock(t.mu);
    generator = t.kind == FileTransfer::kGenerator;
  }
  if (generator) {
    ZV_WARN(kFilesLog, "clipboard: файлы — канал 9 занят диагностическим bulk",
            lg::field("job", r.job_id));
    fail_host_files_job(r.job_id, kJobCancelled, r.control_tx);
    release_file_stream_slot(*r.slot, kJobCancelled);
    return end_step();
  }
  begin_file_transfer(t, kind, writer);
  std::uint64_t pushed = 0;
  // Waits until the pacing thread has written all but `left` bytes of what was pushed; the
  // code the job stops with when it is cancelled, its stream stopped or its transfer replaced.
  auto wait_for_pacer = [&](std::uint64_t left) -> std::uint32_t {
    std::unique_lock lock(t.mu);
    t.changed.wait(lock, stop,
                   [&] { return t.kind != kind || t.stopped || sat_sub(pushed, t.bytes) <= left; });
    if (stop.stop_requested()) return r.cancel->load();
    if (t.kind != kind || t.stopped) return kJobCancelled;
    return 0;
  };
  // Every early end: the transfer given up, the stream stopped with the code, the slot held
  // for its pause.
  auto stop_job = [&](std::uint32_t code, std::string_view reason) {
    fail_file_transfer(t, std::string(reason));
    end_file_transfer_of(t, kind);
    release_file_stream_slot(*r.slot, code);
    end_step();
  };
  for (;;) {
    if (const auto code = wait_for_pacer(kMaxUnsentBytes); code != 0)
      return stop_job(code, "job остановлен");
    auto next = ::zv::files::next_file_record(*reader);
    if (!next) {
      const auto code = static_cast<std::uint32_t>(::zv::files::files_status_code(next.error()));
      fail_host_files_job(r.job_id, code, r.control_tx);
      return stop_job(code, "чтение файла не удалось");
    }
    if (!*next) break;
    std::vector<std::uint8_t> encoded;
    if (!::zv::files::encode_file_record(**next, encoded)) {
      fail_host_files_job(r.job_id, kJobInvalid, r.control_tx);
      return stop_job(kJobInvalid, "запись не закодирована");
    }
    pushed += encoded.size();
    push_file_data(t, SharedBytes(std::move(encoded)));
  }
  // Everything pushed: once the pacing thread has written it all to the stream, the stream is
  // finished (what it still queues goes out first).
  if (const auto code = wait_for_pacer(0); code != 0) return stop_job(code, "job остановлен");
  std::uint64_t chunks = 0;
  {
    std::lock_guard lock(t.mu);
    chunks = t.packets;
  }
  end_file_transfer_of(t, kind);
  ZV_INFO(kFilesLog, "clipboard: файлы — job передан через пейсер", lg::field("job", r.job_id),
          lg::field("bytes", pushed), lg::field("chunks", chunks));
  leave_file_stream_slot(*r.slot);
  writer.reset();
  end_step();
}

}  // namespace

std::string describe_walk_outcome(const WalkOutcome& o) {
  switch (o.kind) {
    case WalkOutcome::Kind::Held:
      return fmt::format("Held {{ entries: {}, bytes: {} }}", o.entries, o.bytes);
    case WalkOutcome::Kind::TooBig:
      return fmt::format("TooBig({})", clipboard::name_of(o.limit));
    case WalkOutcome::Kind::Empty:
      break;
  }
  return "Empty";
}

std::expected<std::shared_ptr<::zv::files::FileSystemOps>, std::string> session_user_token(
    const ::zv::files::UserFileContext& c) {
  if (c.kind == ::zv::files::UserFileContext::Kind::OwnAccount)
    return ::zv::files::DeadlineFs::create(::zv::files::make_plain_fs(), kFsCallDeadline);
  std::optional<platform::SessionId> fresh = c.session_source ? c.session_source() : std::nullopt;
  std::optional<platform::SessionId> id;
  {
    std::scoped_lock lock(c.last_session->mutex);
    if (fresh) c.last_session->id = fresh;
    id = c.last_session->id;
  }
  if (!id) return std::unexpected(std::string(::zv::files::kNoSessionYet));
  if (!c.user_source) return std::unexpected(std::string("нет источника пользователя сеанса"));
  auto user = c.user_source(*id);
  if (!user)
    return std::unexpected("токен пользователя сеанса " + std::to_string(*id) + ": " +
                           user.error());
  return ::zv::files::DeadlineFs::create(
      ::zv::files::make_impersonating_fs(user->identity(), ::zv::files::make_plain_fs()),
      kFsCallDeadline);
}

HostFilesAccount chosen_account(const HostFilesState& s) {
  switch (s.peer_account.kind) {
    case PeerAccount::Kind::User:
      return s.peer_account.account;
    case PeerAccount::Kind::NoUser:
      return nullptr;
    case PeerAccount::Kind::Unset:
      break;
  }
  return s.user_account;
}

// ---------------------------------------------------------------------------------------
// Walks and groups.

void start_host_file_walk(HostFilesState& s, std::uint32_t tid, std::vector<std::string> names,
                          std::uint32_t max_entries, std::uint64_t max_bytes,
                          std::shared_ptr<RequestQueue> reply) {
  HostFilesAccount account = s.enabled ? chosen_account(s) : nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.groups->mu);
    generation = s.groups->generation;
  }
  WalkRequest request{
      std::move(reply), std::move(names), std::move(account), s.groups, max_bytes, generation, tid,
      max_entries};
  std::optional<WalkRequest> superseded;
  std::optional<WalkRequest> for_thread;
  {
    std::lock_guard lock(s.walk_slot->mu);
    if (s.walk_slot->running) {
      superseded = std::move(s.walk_slot->pending);
      s.walk_slot->pending = std::move(request);
    } else {
      s.walk_slot->running = true;
      for_thread = std::move(request);
    }
  }
  if (superseded) run_host_file_walk(s.access, std::move(*superseded), true);
  if (!for_thread) return;
  auto slot = s.walk_slot;
  // A walk that has begun runs to its end (its budget bounds it); once the thread is asked
  // to stop, a request still waiting is answered as replaced.
  auto thread = s.threads.start(
      runtime::EdgeThreadOptions{.name = "zv-clip-walk"},
      [slot, access = s.access, first = std::move(*for_thread)](std::stop_token stop) mutable {
        run_host_file_walk(access, std::move(first), stop.stop_requested());
        for (;;) {
          std::optional<WalkRequest> next;
          {
            std::lock_guard lock(slot->mu);
            if (!slot->pending) {
              slot->running = false;
              return;
            }
            next = std::move(slot->pending);
            slot->pending.reset();
          }
          run_host_file_walk(access, std::move(*next), stop.stop_requested());
        }
      });
  if (thread) return;
  ZV_WARN(kFilesLog, "clipboard: поток обхода не запустился",
          lg::text("error", thread.error().message()));
  std::optional<WalkRequest> left;
  {
    std::lock_guard lock(s.walk_slot->mu);
    s.walk_slot->running = false;
    left = std::move(s.walk_slot->pending);
    s.walk_slot->pending.reset();
  }
  if (left) run_host_file_walk(s.access, std::move(*left), true);
}

WalkOutcome walk_and_group(::zv::files::FileSystemOps& fs, const WalkRequest& request) {
  const auto deadline = steady_clock::now() + kWalkBudget;
  std::vector<::zv::files::CopiedItem> items;
  items.reserve(request.names.size());
  for (const auto& n : request.names)
    items.push_back(::zv::files::CopiedItem{::zv::files::Path(n), 0});
  auto built = ::zv::files::build_manifest(fs, items, request.max_entries, deadline);
  if (!built) {
    const auto& e = built.error();
    if (e.kind == ::zv::files::WalkError::Kind::TimedOut)
      return WalkOutcome::too_big(clipboard::ClipWalkLimit::Time);
    if (e.kind == ::zv::files::WalkError::Kind::Limit) {
      if (e.text == ::zv::files::kMoreEntriesThanLimit)
        return WalkOutcome::too_big(clipboard::ClipWalkLimit::Entries);
      if (e.text == ::zv::files::kBodiesOver16MiB)
        return WalkOutcome::too_big(clipboard::ClipWalkLimit::List);
      return WalkOutcome::too_big(clipboard::ClipWalkLimit::Bytes);
    }
    return WalkOutcome::empty();
  }
  if (built->entries.empty()) return WalkOutcome::empty();
  if (request.max_bytes != 0 && built->total_bytes > request.max_bytes)
    return WalkOutcome::too_big(clipboard::ClipWalkLimit::Bytes);
  const auto outcome = WalkOutcome::held(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(built->entries.size(), 0xFFFFFFFFu)),
      built->total_bytes);
  if (!built->skipped.empty()) {
    ZV_INFO(kFilesLog, "clipboard: файлы — записи пропущены", lg::field("tid", request.tid),
            lg::field("skipped", built->skipped.size()));
  }
  auto& g = *request.groups;
  std::lock_guard lock(g.mu);
  if (g.generation != request.generation) {
    ZV_INFO(kFilesLog, "clipboard: файлы — обход до смены помощника выброшен",
            lg::field("tid", request.tid));
    return WalkOutcome::empty();
  }
  auto group = std::make_shared<HostFileGroup>();
  group->manifest = std::move(*built);
  group->tid = request.tid;
  g.groups[request.tid] = std::move(group);
  if (g.groups.size() > kMaxHostGroups) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, _] : g.groups) ids.push_back(id);
    std::ranges::sort(ids);
    for (const auto id : ids) {
      if (g.groups.size() <= kMaxHostGroups) break;
      if (id == request.tid || (g.has_files && id == g.current_tid)) continue;
      g.groups.erase(id);
    }
  }
  return outcome;
}

ipc::ClipRequest walk_outcome_item(std::uint32_t tid, const WalkOutcome& outcome) {
  ipc::ClipRequest r;
  r.head.kind = helper::kFileListAnswer;
  r.head.b = static_cast<std::uint8_t>(outcome.kind);
  r.head.w1 = tid;
  switch (outcome.kind) {
    case WalkOutcome::Kind::Held:
      r.head.w2 = outcome.entries;
      r.extra_u64 = outcome.bytes;
      break;
    case WalkOutcome::Kind::TooBig:
      r.head.w2 = static_cast<std::uint32_t>(outcome.limit) + 1;
      break;
    case WalkOutcome::Kind::Empty:
      break;
  }
  return r;
}

void send_walk_outcome(const std::shared_ptr<RequestQueue>& reply, std::uint32_t tid,
                       const WalkOutcome& outcome) {
  if (reply) {
    // Waits up to a second for room; the item stays here unless it was sent.
    if (reply->send(walk_outcome_item(tid, outcome), steady_clock::now() + 1s)) return;
  }
  ZV_WARN(kWalkAnswerLog, "clipboard: итог обхода агенту не ушёл", lg::field("tid", tid));
}

void note_host_offer(HostFilesState& s, std::uint32_t tid, bool has_files) {
  sweep_host_files_jobs(s, s.now());
  std::vector<std::uint32_t> busy;
  for (const auto& [id, job] : s.jobs)
    if (!job.acknowledged) busy.push_back(job.tid);
  std::lock_guard lock(s.groups->mu);
  s.groups->has_files = has_files;
  s.groups->current_tid = tid;
  std::erase_if(s.groups->groups, [&](const auto& kv) {
    const auto id = kv.first;
    if (has_files && id == tid) return false;
    if (std::ranges::find(busy, id) != busy.end()) return false;
    return id <= tid;
  });
}

std::optional<std::vector<std::uint8_t>> encode_file_group_frames(HostFilesState& s,
                                                                  std::uint32_t tid) {
  std::lock_guard lock(s.groups->mu);
  if (!s.groups->has_files || s.groups->current_tid != tid) return std::nullopt;
  auto it = s.groups->groups.find(tid);
  if (it == s.groups->groups.end()) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (auto& page : ::zv::files::group_pages(tid, it->second->manifest.entries)) {
    auto bytes = proto::encode_control_envelope(page);
    if (!bytes) return std::nullopt;
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

void clear_clip_files_state(HostFilesState& s) {
  for (auto& [id, job] : s.jobs) job.cancel->request(kJobCancelled);
  s.jobs.clear();
  std::lock_guard lock(s.groups->mu);
  s.groups->groups.clear();
  s.groups->has_files = false;
  ++s.groups->generation;
}

void end_host_files(HostFilesState& s) {
  clear_clip_files_state(s);
  s.threads.request_stop();
}

// ---------------------------------------------------------------------------------------
// Content jobs.

void start_host_files_job(HostFilesState& s, const proto::ClipboardFileContentsRequest& r) {
  sweep_host_files_jobs(s, s.now());
  if (!s.enabled) return refuse_request(s, r, kPermissionDenied);
  auto live_group = [&]() -> std::shared_ptr<const HostFileGroup> {
    std::lock_guard lock(s.groups->mu);
    bool live = s.groups->has_files && s.groups->current_tid == r.transaction_id;
    for (const auto& [id, job] : s.jobs)
      if (job.tid == r.transaction_id && !job.acknowledged) live = true;
    if (!live) return nullptr;
    auto it = s.groups->groups.find(r.transaction_id);
    return it == s.groups->groups.end() ? nullptr : it->second;
  };
  auto group = live_group();
  if (!group) return refuse_request(s, r, kFormatUnavailable);
  const ::zv::files::GroupFileRequest want{r.file_idx, r.offset, r.length};
  if (r.group_id != 1) return refuse_request(s, r, kJobInvalid);
  auto plan = ::zv::files::resolve_group_file(group->manifest.entries, want);
  if (!plan) return refuse_request(s, r, static_cast<std::uint32_t>(plan.error()));
  if (r.job_id % 2 == 0 || r.job_id > kMaxHostJobId) return refuse_request(s, r, kJobInvalid);
  if (s.jobs.contains(r.job_id)) return refuse_request(s, r, kJobInvalid);
  const std::uint32_t m = s.max_jobs == 0 || s.max_jobs > kMaxHostJobs ? kMaxHostJobs : s.max_jobs;
  if (s.jobs.size() >= m) return refuse_request(s, r, kJobTooLarge);
  // The group is looked up once more: a clearing in between leaves nothing to read. The viewer
  // still gets an answer, so that it does not wait for data that never comes.
  {
    std::lock_guard lock(s.groups->mu);
    auto it = s.groups->groups.find(r.transaction_id);
    group = it == s.groups->groups.end() ? nullptr : it->second;
  }
  if (!group) return refuse_request(s, r, kFormatUnavailable);
  plan = ::zv::files::resolve_group_file(group->manifest.entries, want);
  if (!plan) return refuse_request(s, r, static_cast<std::uint32_t>(plan.error()));
  const auto line = fmt::format("FILES job={} state=sending source=clipboard tid={} blocks={}..{}",
                                r.job_id, r.transaction_id, plan->first_block, plan->end_block);
  const auto account = chosen_account(s);
  // Without what the reader needs no data could ever be sent: the job is refused at once
  // instead of being registered as sending.
  if (!s.stream_context || !s.control_tx) {
    fail_host_files_job(r.job_id, kJobCancelled, s.control_tx);
    return;
  }
  if (!account) {
    fail_host_files_job(r.job_id, kFileAccessDenied, s.control_tx);
    return;
  }
  HostFilesJob job{std::make_shared<JobCancel>(), std::make_shared<JobFinished>(), r.transaction_id,
                   true, false};
  HostFilesReader reader{
      group,        std::move(*plan), account,    s.access,     *s.stream_context,
      s.control_tx, s.bulk_slot,      job.cancel, job.finished, r.job_id};
  // The thread's stop cancels the job: every wait of the reader ends on its cancel.
  auto thread = s.threads.start(
      runtime::EdgeThreadOptions{.name = fmt::format("zv-clip-job-{}", r.job_id)},
      [reader = std::move(reader)](std::stop_token stop) mutable {
        std::stop_callback cancel(stop, [c = reader.cancel] { c->request(kJobCancelled); });
        run_host_files_reader(std::move(reader));
      });
  if (!thread) {
    ZV_WARN(kFilesLog, "clipboard: поток job'а не запустился",
            lg::text("error", thread.error().message()));
    fail_host_files_job(r.job_id, kJobCancelled, s.control_tx);
    return;
  }
  ZV_INFO(kFilesLog, line);
  s.jobs.emplace(r.job_id, std::move(job));
}

bool finish_clip_files_job(HostFilesState& s, const proto::FileJobDone& done) {
  auto it = s.jobs.find(done.job_id);
  if (it == s.jobs.end()) return false;
  auto& job = it->second;
  if (job.acknowledged) return true;
  const auto tid = job.tid;
  bool finished = false;
  {
    std::lock_guard lock(job.finished->mu);
    finished = job.finished->at.has_value();
  }
  if (!finished) {
    job.cancel->request(kJobCancelled);
    if (job.reader_started) {
      job.acknowledged = true;
    } else {
      s.jobs.erase(it);
    }
  } else {
    s.jobs.erase(it);
  }
  ZV_INFO(kFilesLog, fmt::format("FILES job={} state={} source=clipboard code={:#06x}", done.job_id,
                                 done.ok ? "done" : "failed", done.code));
  drop_group_if_idle(s, tid);
  return true;
}

void sweep_host_files_jobs(HostFilesState& s, MonoNs now) {
  auto finished_at = [](const HostFilesJob& j) {
    std::lock_guard lock(j.finished->mu);
    return j.finished->at;
  };
  std::erase_if(s.jobs, [&](const auto& kv) {
    return kv.second.acknowledged && finished_at(kv.second).has_value();
  });
  std::vector<std::uint32_t> expired;
  for (const auto& [id, job] : s.jobs) {
    if (job.acknowledged) continue;
    const auto at = finished_at(job);
    if (at && now >= *at + kUnconfirmedJobNs) expired.push_back(id);
  }
  std::ranges::sort(expired);
  for (const auto id : expired) {
    ZV_INFO(kFilesLog,
            fmt::format("FILES job={} state=failed source=clipboard code=0x0105 (нет FileJobDone)",
                        id));
    const auto tid = s.jobs[id].tid;
    s.jobs.erase(id);
    drop_group_if_idle(s, tid);
  }
}

void drop_group_if_idle(HostFilesState& s, std::uint32_t tid) {
  for (const auto& [id, job] : s.jobs)
    if (job.tid == tid && !job.acknowledged) return;
  std::lock_guard lock(s.groups->mu);
  if (s.groups->has_files && s.groups->current_tid == tid) return;
  s.groups->groups.erase(tid);
}

void fail_host_files_job(std::uint32_t job_id, std::uint32_t code,
                         const std::optional<session::FrameSender>& control_tx) {
  ZV_INFO(kFilesLog,
          fmt::format("FILES job={} state=failed source=clipboard code={:#06x}", job_id, code));
  send_cancel(control_tx, job_id, code);
}

void release_file_stream_slot(HostFilesSlot& slot, std::uint32_t code) {
  {
    std::lock_guard lock(slot.mu);
    if (slot.source) {
      transport::reset_stream_channel(slot.source->channel(), code);
      slot.source.reset();
      slot.free_from = steady_clock::now() + kSlotReleasePause;
    }
    slot.held = false;
  }
  slot.freed.notify_all();
}

}  // namespace zv::host::service::clip
