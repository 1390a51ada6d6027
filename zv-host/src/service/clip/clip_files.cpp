#include "service/clip/clip_files.hpp"

#include <fmt/format.h>

#include <limits>

#include "service/clip/clip_hub.hpp"
#include "service/clip/clip_streams.hpp"
#include "zv/app/log.hpp"
#include "zv/files/records.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kClipRxLog = "zv_host::service::clip_rx";
namespace log = app::log;
namespace files = ::zv::files;
using std::chrono::steady_clock;

// A job as it leaves the table, with what its end needs.
struct EndedJob {
  std::uint32_t id = 0;
  ClipFilesJob job;
};

ClipFilesState& state_of(ClipSession& s) {
  return *s.shared->client_files;
}

ipc::ClipRequest request_item(std::uint8_t kind) {
  ipc::ClipRequest r;
  r.head.kind = kind;
  return r;
}

void send_file_job_done(const std::optional<session::FrameSender>& control_tx, std::uint32_t job_id,
                        bool failed, std::uint32_t code) {
  proto::FileJobDone done;
  done.job_id = job_id;
  done.ok = !failed;
  done.code = failed ? code : 0;
  send_to_viewer_direct(control_tx, done);
}

void send_job_end_to_helper(RequestQueue* requests, std::uint32_t job_id, bool failed,
                            std::uint32_t code, bool cancel) {
  auto r = request_item(helper::kFilesJobEnd);
  r.head.b = cancel ? 1 : 0;
  r.head.w1 = job_id;
  r.head.w2 = failed ? code : 0;
  if (!requests || !requests->try_send(std::move(r)))
    ZV_WARN(kClipRxLog, "clipboard: конец job'а помощнику не ушёл", log::field("job", job_id));
}

// Every end that goes through here writes the job's FILES line.
void close_clip_files_job(EndedJob e, bool failed, std::uint32_t code, bool notify) {
  auto& st = *e.job.status;
  (void)st.set_code(failed ? code : kJobCancelled);
  st.wake();
  (void)e.job.status->attached->try_send(0);
  ZV_INFO(kClipRxLog, fmt::format("FILES job={} state={} source=clipboard tid={} code={:#06x}",
                                  e.id, failed ? "failed" : "done", e.job.tid, failed ? code : 0));
  if (notify) send_file_job_done(e.job.control_tx, e.id, failed, code);
  send_job_end_to_helper(e.job.requests.get(), e.id, failed, code, false);
}

std::optional<EndedJob> take_job(ClipFilesState& f, std::uint32_t job_id) {
  std::lock_guard lock(f.mu);
  auto it = f.jobs.find(job_id);
  if (it == f.jobs.end()) return std::nullopt;
  EndedJob e{job_id, std::move(it->second)};
  f.jobs.erase(it);
  return e;
}

// Ends the job only when the table still holds this status (a newer job of the same id is
// left alone).
void end_clip_files_job_if_current(ClipFilesState& f, std::uint32_t job_id,
                                   const std::shared_ptr<ClipFilesJobStatus>& status, bool failed,
                                   std::uint32_t code) {
  std::optional<EndedJob> e;
  {
    std::lock_guard lock(f.mu);
    auto it = f.jobs.find(job_id);
    if (it == f.jobs.end() || it->second.status != status) return;
    e = EndedJob{job_id, std::move(it->second)};
    f.jobs.erase(it);
  }
  close_clip_files_job(std::move(*e), failed, code, true);
}

runtime::Task<void> watch_clip_files_stream(std::shared_ptr<ClipFilesState> f, std::uint32_t job_id,
                                            std::uint64_t serial,
                                            std::shared_ptr<ClipFilesJobStatus> status,
                                            steady_clock::duration deadline) {
  using namespace runtime::operators;
  auto woken = co_await (status->attached->async_receive() || runtime::timer(deadline));
  if (woken.index() == 0) co_return;
  std::optional<EndedJob> e;
  {
    std::lock_guard lock(f->mu);
    auto it = f->jobs.find(job_id);
    if (it == f->jobs.end() || it->second.serial != serial || it->second.stream_attached) co_return;
    e = EndedJob{job_id, std::move(it->second)};
    f->jobs.erase(it);
  }
  ZV_INFO(kClipRxLog, fmt::format("FILES job={} — стрим содержимого не открыт за срок", job_id));
  close_clip_files_job(std::move(*e), true, kJobCancelled, true);
}

struct ReceiveJob {
  std::shared_ptr<ClipFilesState> files;
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<ClipFilesJobStatus> status;
  files::ClipFilesPlan plan;
  std::uint32_t job_id = 0;
};

// One verified action: the bytes to the peer in pieces of at most 1 MiB, or the end of a
// file; the code the job fails with when it could not.
runtime::Task<std::optional<std::uint32_t>> forward_action(
    std::shared_ptr<RequestQueue> requests, std::shared_ptr<ClipFilesJobStatus> status,
    std::uint32_t job_id, files::ClipFilesAction action) {
  if (auto* w = std::get_if<files::ClipWrite>(&action)) {
    if (w->target > std::numeric_limits<std::uint32_t>::max()) co_return kJobInvalid;
    for (std::size_t at = 0; at < w->bytes.size(); at += kClipFilesPiece) {
      const std::size_t n = std::min(kClipFilesPiece, w->bytes.size() - at);
      auto r = request_item(helper::kFileBytes);
      r.head.w1 = job_id;
      r.head.w2 = static_cast<std::uint32_t>(w->target);
      r.extra_u64 = w->offset + at;
      r.data = w->bytes.slice(at, n).to_vector();
      if (auto sent = co_await queue_file_piece_within(requests, std::move(r), status); !sent)
        co_return sent.error();
      status->produced.fetch_add(n);
    }
    co_return std::nullopt;
  }
  const auto& done = std::get<files::ClipDone>(action);
  if (done.target > std::numeric_limits<std::uint32_t>::max()) co_return kJobInvalid;
  auto r = request_item(helper::kFileEnd);
  r.head.w1 = job_id;
  r.head.w2 = static_cast<std::uint32_t>(done.target);
  if (auto sent = co_await queue_file_piece_within(requests, std::move(r), status); !sent)
    co_return sent.error();
  co_return std::nullopt;
}

// The records of one job's stream, turned into pieces for the peer.
runtime::Task<void> run_clip_files_receive(std::shared_ptr<ClipFilesState> files_state,
                                           std::shared_ptr<RequestQueue> requests,
                                           std::shared_ptr<ClipFilesJobStatus> status_ptr,
                                           files::ClipFilesPlan plan, std::uint32_t job_id,
                                           SessionStreamPtr stream) {
  using namespace runtime::operators;
  files::RecordParser parser(static_cast<std::uint32_t>(kClipFilesPiece));
  files::ClipFilesVerifier verifier(std::move(plan));
  const auto deadline = files_state->deadline;
  auto& status = *status_ptr;
  steady_clock::duration paste_wait{};
  std::optional<std::uint32_t> failure;

  for (;;) {
    if (const auto c = status.code.load()) {
      // Ended elsewhere (a cancel, the paste gave up, the session's state cleared).
      stream->stop(c);
      co_return;
    }
    const bool complete = verifier.finished() && parser.buffered() == 0;
    const std::uint64_t produced = status.produced.load();
    const std::uint64_t consumed = std::min(status.consumed.load(), produced);
    if (produced - consumed < kClipFilesWindow) {
      auto next =
          co_await (stream->receive() || status.ended->async_receive() || runtime::timer(deadline));
      if (next.index() == 1) continue;
      if (next.index() == 2) {
        if (complete) break;
        ZV_INFO(kClipRxLog, fmt::format("FILES job={} — нет байт содержимого за срок", job_id));
        failure = kJobCancelled;
        break;
      }
      auto& chunk = std::get<0>(next);
      if (!chunk) {
        if (!complete) failure = kJobInvalid;
        break;
      }
      parser.append(chunk->span());
      for (;;) {
        auto step = files::parse_file_record(parser);
        if (std::holds_alternative<files::NeedMore>(step)) {
          paste_wait = {};
          break;
        }
        if (std::holds_alternative<files::RecordError>(step)) {
          failure = kJobInvalid;
          break;
        }
        auto checked = verifier.check(std::get<files::FileRecord>(std::move(step)));
        if (!checked) {
          failure = static_cast<std::uint32_t>(checked.error());
          break;
        }
        if (!*checked) continue;
        if (auto f = co_await forward_action(requests, status_ptr, job_id, std::move(**checked))) {
          failure = *f;
          break;
        }
      }
      if (failure) break;
      continue;
    }
    // The paste is 7 MiB or more behind: wait for it to read on.
    if (paste_wait >= deadline) {
      ZV_INFO(kClipRxLog, fmt::format("FILES job={} — вставка не читает за срок", job_id));
      failure = kJobCancelled;
      break;
    }
    (void)co_await (status.progress->async_receive() || runtime::timer(kPasteWaitStep));
    paste_wait += kPasteWaitStep;
  }
  if (!failure) {
    end_clip_files_job_if_current(*files_state, job_id, status_ptr, false, 0);
    co_return;
  }
  stream->stop(*failure);
  if (status.code.load() == 0)
    end_clip_files_job_if_current(*files_state, job_id, status_ptr, true, *failure);
}

}  // namespace

bool clip_files_allowed(const ClipSession& s) {
  auto& f = *s.shared->client_files;
  std::lock_guard lock(f.mu);
  return f.files_allowed;
}

void set_clip_files_allowed(ClipSession& s, bool allowed) {
  auto& f = state_of(s);
  std::lock_guard lock(f.mu);
  f.files_allowed = allowed;
}

std::expected<void, std::uint32_t> start_clip_files_job(ClipSession& s, std::uint32_t job_id,
                                                        std::uint32_t tid, std::uint32_t file_idx,
                                                        std::uint64_t offset) {
  auto& f = state_of(s);
  std::shared_ptr<ClipFilesJobStatus> status;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(f.mu);
    if (!f.files_allowed) return std::unexpected(kFormatUnavailable);
    if (job_id % 2 != 0 || job_id < 2 || job_id > kMaxClipFilesJobId)
      return std::unexpected(kJobInvalid);
    if (f.jobs.contains(job_id)) return std::unexpected(kJobInvalid);
    if (f.jobs.size() >= kMaxClipFilesJobs) return std::unexpected(kJobTooLarge);
    if (!f.current || f.current->first != tid) return std::unexpected(kFormatUnavailable);
    auto range = files::resolve_group_file(*f.current->second, {file_idx, offset, 0});
    if (!range) return std::unexpected(static_cast<std::uint32_t>(range.error()));
    serial = ++f.serial;
    status = std::make_shared<ClipFilesJobStatus>();
    ClipFilesJob job;
    job.plan = files::clip_files_plan(*range);
    job.status = status;
    job.serial = serial;
    job.tid = tid;
    job.requests = s.link->requests;
    job.control_tx = s.shared->control_tx;
    f.jobs.emplace(job_id, std::move(job));
  }
  if (s.shared->streams && s.shared->streams->scope)
    (void)s.shared->streams->scope->spawn(
        watch_clip_files_stream(s.shared->client_files, job_id, serial, status, f.deadline));
  ZV_INFO(kClipRxLog,
          fmt::format("FILES job={} state=receiving source=clipboard tid={} (хост)", job_id, tid));
  return {};
}

void note_paste_progress(ClipSession& s, std::uint32_t job_id, std::uint64_t offset) {
  auto& f = state_of(s);
  std::shared_ptr<ClipFilesJobStatus> status;
  {
    std::lock_guard lock(f.mu);
    auto it = f.jobs.find(job_id);
    if (it == f.jobs.end()) return;
    status = it->second.status;
  }
  const std::uint64_t want = std::min(offset, status->produced.load());
  std::uint64_t seen = status->consumed.load();
  while (seen < want && !status->consumed.compare_exchange_weak(seen, want)) {
  }
  (void)status->progress->try_send(0);
}

void fail_clip_files_job_on_paste(ClipSession& s, std::uint32_t job_id) {
  auto e = take_job(state_of(s), job_id);
  if (!e) return;
  (void)e->job.status->set_code(kJobCancelled);
  e->job.status->wake();
  (void)e->job.status->attached->try_send(0);
  ZV_INFO(kClipRxLog, fmt::format("FILES job={} state=failed source=clipboard tid={} code=0x0105 "
                                  "(вставка бросила)",
                                  job_id, e->job.tid));
  send_file_job_done(e->job.control_tx, job_id, true, kJobCancelled);
}

void end_clip_files_job(ClipSession& s, std::uint32_t job_id, bool failed, std::uint32_t code,
                        bool notify_viewer) {
  if (auto e = take_job(state_of(s), job_id))
    close_clip_files_job(std::move(*e), failed, code, notify_viewer);
}

void expect_client_file_group(ClipSession& s, std::uint32_t tid, bool offered,
                              std::uint64_t total) {
  auto& f = state_of(s);
  std::lock_guard lock(f.mu);
  if (!f.files_allowed) return;
  f.expected = {offered, tid, total};
  if (f.pending && f.pending->transaction_id != tid) f.pending.reset();
  if (f.current && f.current->first != tid) f.current.reset();
}

void reset_client_files(ClipSession& s) {
  auto& f = state_of(s);
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(f.mu);
    f.expected.present = false;
    f.pending.reset();
    f.current.reset();
    for (const auto& [id, j] : f.jobs) ids.push_back(id);
  }
  for (const auto id : ids) end_clip_files_job(s, id, true, kFormatUnavailable, true);
}

void clear_clip_session_state(ClipSession& s, bool notify_viewer) {
  auto& f = state_of(s);
  std::map<std::uint32_t, ClipFilesJob> taken;
  {
    std::lock_guard lock(f.mu);
    f.expected.present = false;
    f.pending.reset();
    f.current.reset();
    taken.swap(f.jobs);
  }
  for (auto& [id, j] : taken) {
    (void)j.status->set_code(kJobCancelled);
    j.status->wake();
    (void)j.status->attached->try_send(0);
    if (notify_viewer) send_file_job_done(j.control_tx, id, true, kJobCancelled);
  }
}

SessionStreamPtr spawn_clip_stream_task(ClipSession& s, SessionStreamPtr stream) {
  const auto tag = stream->tag();
  if (!tag) return stream;
  auto& f = state_of(s);
  ReceiveJob j;
  {
    std::lock_guard lock(f.mu);
    auto it = f.jobs.find(*tag);
    if (it == f.jobs.end() || it->second.stream_attached || !it->second.plan) return stream;
    it->second.stream_attached = true;
    j = ReceiveJob{s.shared->client_files, it->second.requests, it->second.status,
                   std::move(*it->second.plan), *tag};
    it->second.plan.reset();
  }
  (void)j.status->attached->try_send(0);
  auto* scope = s.shared->streams ? s.shared->streams->scope : nullptr;
  const auto job_id = j.job_id;
  auto status = j.status;
  if (!scope ||
      !scope->spawn(run_clip_files_receive(std::move(j.files), std::move(j.requests), j.status,
                                           std::move(j.plan), job_id, std::move(stream)))) {
    // Nothing can read it: the job is over.
    end_clip_files_job_if_current(f, job_id, status, true, kJobCancelled);
  }
  return nullptr;
}

bool take_clip_files_job(ClipSession& s, const proto::FileCancel& cancel) {
  auto e = take_job(state_of(s), cancel.job_id);
  if (!e) return false;
  const std::uint32_t c = cancel.code != 0 ? cancel.code : kJobCancelled;
  (void)e->job.status->set_code(c);
  e->job.status->wake();
  (void)e->job.status->attached->try_send(0);
  ZV_INFO(kClipRxLog, fmt::format("FILES job={} state=failed source=clipboard tid={} code={:#06x}",
                                  cancel.job_id, e->job.tid, c));
  send_job_end_to_helper(e->job.requests.get(), cancel.job_id, true, c, cancel.reason == 0);
  return true;
}

std::expected<proto::ClipboardFileGroup, std::uint32_t> accept_client_file_group_page(
    ClipFilesState& f, std::uint32_t tid, proto::ClipboardFileGroup page) {
  std::optional<std::size_t> accepted;
  std::expected<proto::ClipboardFileGroup, std::uint32_t> out = page;
  {
    std::lock_guard lock(f.mu);
    if (!f.files_allowed || !f.expected.present || f.expected.tid != tid)
      return std::unexpected(kFormatUnavailable);
    if (!f.pending || f.pending->transaction_id != tid) {
      if (f.current && f.current->first == tid) return std::unexpected(kFormatUnavailable);
      f.pending = files::ClientFileGroupPlan{.entry_limit = files::kClipGroupEntryLimit,
                                             .expected_bytes = f.expected.total,
                                             .transaction_id = tid};
    }
    auto step = files::plan_client_file_group(*f.pending, std::move(page));
    if (!step) {
      f.pending.reset();
      return std::unexpected(static_cast<std::uint32_t>(step.error()));
    }
    if (*step) {
      auto entries = files::group_result_or_missing(std::move(*f.pending));
      f.pending.reset();
      auto list = std::make_shared<const std::vector<proto::FileEntry>>(
          entries ? std::move(*entries) : std::vector<proto::FileEntry>{});
      accepted = list->size();
      f.current.emplace(tid, std::move(list));
    }
  }
  if (accepted)
    ZV_INFO(kClipRxLog, "clipboard: файлы клиента — состав группы принят", log::field("tid", tid),
            log::field("entries", *accepted));
  return out;
}

void drop_pending_file_group(ClipFilesState& f, RequestQueue& requests, std::uint32_t tid) {
  {
    std::lock_guard lock(f.mu);
    if (!f.pending || f.pending->transaction_id != tid) return;
    f.pending.reset();
  }
  auto r = request_item(helper::kTransferFailed);
  r.head.w1 = tid;
  r.head.w2 = kJobInvalid;
  (void)requests.try_send(std::move(r));
}

}  // namespace zv::host::service::clip
