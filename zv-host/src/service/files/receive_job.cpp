/*
 * Runs one receive job on its own thread, from the answer to the request to the closing
 * FileJobDone. receive() reserves the resume folder's name, finds the download folder, checks the
 * space, marks the entry ready, accepts and enters the driver loop. The loop takes one input at a
 * time: records fill the manifest until its last page opens the writer, and later ones go to the
 * writer, with commits acknowledged to the viewer. finish() or end_job() closes the job, and an
 * empty outcome means no message. FileJob is used by the job's thread alone; other threads reach
 * it through the registry and queues.
 */
#include "service/files/receive_job.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "service/files/active_names.hpp"
#include "zv/app/log.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/proto/control.hpp"

namespace zv::host::service::files {

namespace log = app::log;
namespace zf = zv::files;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock time, for resume folders that can outlive the process, where a steady_clock value
// would mean nothing. A clock set before 1970 gives 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t unix_now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

bool link_refused(const zf::IoError& e) {
  // The link is recognised by the end of the error text alone, so this suffix has to match the
  // wording where the error is made; otherwise the viewer gets kCodeWriteFailed instead of
  // kCodeNoReceiver.
  return e.text.ends_with("in the receiver folder: not followed");
}

bool storage_full(const zf::IoError& e) {
  // ENOSPC and EDQUOT are errno values, so numbers from other error categories are not compared
  // with them.
  if (e.code.category() != std::generic_category() && e.code.category() != std::system_category())
    return false;
  return e.code.value() == ENOSPC || e.code.value() == EDQUOT;
}

// ---- the receive driver ----

struct FileJob {
  proto::FileJobRequest request;
  std::vector<std::uint8_t> resume_key;
  blake3::Digest manifest_digest{};
  zf::ReceiverRoot root;
  std::shared_ptr<const ReceiveContext> context;
  std::shared_ptr<FileJobRegistry> registry;
  std::shared_ptr<std::atomic<std::uint32_t>> cancel_code;
  JobInbox inbox;
  std::stop_token stop;  // the job thread's: the session's state is going
  std::optional<StreamLink> stream;
  // Replaced by a parser with the request's block size before the driver starts.
  zf::RecordParser parser{0};
  std::vector<proto::FileEntry> entries;
  std::uint32_t next_page = 0;
  std::uint64_t manifest_bytes = 0;
  // Empty during the manifest phase; its presence is what switches records from manifest pages to
  // file data.
  std::optional<zf::ReceiveWriter> writer;
  // The total last acknowledged, or found on resuming; it is what FileJobDone reports when the job
  // fails.
  std::uint64_t bytes_committed = 0;
  // The block the accept message told the viewer to continue from; the writer opened later has to
  // agree with it.
  std::uint64_t promised_block = 0;
};

using Outcome = std::optional<proto::FileJobDone>;

proto::FileJobDone done(const FileJob& job, bool ok, std::uint32_t code, std::uint64_t bytes) {
  proto::FileJobDone d;
  d.job_id = job.request.job_id;
  d.ok = ok;
  d.code = code;
  d.bytes_total = bytes;
  return d;
}

void send_ack(FileJob& job, const zf::CommitPoint& point, bool ok) {
  proto::FileBlockAck a;
  a.job_id = job.request.job_id;
  a.block_id = point.block;
  a.bytes_committed = point.bytes;
  a.digest_ok = ok;
  send_files_message(job.context->outbox.get(), proto::ControlMessage(a));
}

// Lets the attached stream go, with a verdict code when `code` is not 0.
void detach(FileJob& job, std::uint32_t code = 0) {
  if (!job.stream) return;
  // The verdict goes in before the queue is closed, since nothing can be sent after that. Code 0
  // closes the queue without a verdict.
  if (code != 0) (void)job.stream->verdict->try_send(code);
  job.stream->verdict->close();
  job.stream->data->close();
  job.stream.reset();
  // Clearing the flag lets route_files_stream offer the job a new stream. Once the session has
  // ended the entry is gone and there is nothing to clear.
  std::lock_guard lock(job.registry->mu);
  if (auto it = job.registry->jobs.find(job.request.job_id); it != job.registry->jobs.end())
    it->second.stream_attached = false;
}

void reset_parser(FileJob& job) {
  // The bytes of a half-received record belong to the old stream and would garble the first record
  // of the next one.
  job.parser = zf::RecordParser(job.request.block_size);
}

// Go keeps reading, Finish means the writer has everything and can be committed, and Abort ends
// the job with the code.
enum class Step : std::uint8_t { Go, Finish, Abort };
struct StepResult {
  Step step = Step::Go;
  std::uint32_t code = 0;
};
StepResult abort_with(std::uint32_t code) {
  return {Step::Abort, code};
}

void hand_marks(std::uint32_t job, std::uint64_t failed, const std::optional<std::string>& first) {
  report_mark_failures(job, failed, first);
}

// A commit now; the code of a failed one.
std::optional<std::uint32_t> commit_now(FileJob& job) {
  // An empty result means no failure, which includes the manifest phase, where there is nothing to
  // commit yet.
  if (!job.writer) return std::nullopt;
  auto r = zf::checkpoint(*job.writer, Clock::now());
  if (!r) return map_receive_error(r.error());
  // A checkpoint can succeed without a new commit point; then nothing is acknowledged.
  if (*r) {
    job.bytes_committed = (*r)->bytes;
    send_ack(job, **r, true);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> commit_rule(FileJob& job) {
  if (!job.writer) return std::nullopt;
  auto& w = *job.writer;
  // Without this an idle job would make a checkpoint every kCommitEvery for nothing.
  if (w.bytes_since_commit() == 0 && w.finished_count() == 0) return std::nullopt;
  // Bytes, finished files or age, whichever limit is reached first. The driver calls this after
  // timeouts too, so the age limit also holds while no data arrives.
  if (w.bytes_since_commit() >= kCommitBytes || w.finished_count() >= kCommitFiles ||
      Clock::now() - w.last_commit_time() >= kCommitEvery)
    return commit_now(job);
  return std::nullopt;
}

// Called once the writer is complete: a single byte left in the parser aborts the job with
// kCodeInvalid instead of finishing it.
StepResult completion_test(FileJob& job) {
  // Nothing may follow the last block.
  if (job.parser.buffered() != 0) return abort_with(kCodeInvalid);
  return {Step::Finish, 0};
}

StepResult manifest_complete(FileJob& job) {
  zf::ManifestRequest mr{job.request.entry_count, job.request.file_count, job.request.total_size,
                         job.manifest_digest};
  auto plan = zf::check_manifest(job.entries, mr);
  if (!plan) {
    const auto& e = plan.error();
    ZV_INFO(kFilesLog, "files: манифест отклонён", log::field("job", job.request.job_id),
            log::text("error", e.text()));
    switch (e.kind) {
      case zf::ManifestError::Kind::Path:
        // A path nested too deep breaks a limit and is not malformed, so it is told apart from a
        // bad path.
        return abort_with(e.path_error == zf::PathError::TooDeep ? kCodeOverLimit : kCodeBadPath);
      case zf::ManifestError::Kind::OverLimit:
        return abort_with(kCodeOverLimit);
      case zf::ManifestError::Kind::Invalid:
        return abort_with(kCodeInvalid);
      case zf::ManifestError::Kind::NoFreeName:
        return abort_with(kCodeNoFreeName);
    }
    return abort_with(kCodeInvalid);
  }
  zf::ReceivePlan rp;
  rp.root = job.root.root;
  rp.scope = job.context->owner;
  rp.resume_key = job.resume_key;
  rp.manifest = std::move(job.entries);
  rp.plan = std::move(*plan);
  rp.manifest_digest = job.manifest_digest;
  rp.block_size = job.request.block_size;
  job.entries.clear();
  auto opened = zf::open_receive_writer(job.root.fs, std::move(rp), Clock::now());
  if (!opened) return abort_with(map_receive_error(opened.error()));
  auto& [writer, outcome] = *opened;
  const bool found = outcome.tag == zf::ResumeOutcome::Tag::Resumed;
  const std::uint64_t at = found ? outcome.block : 0;
  // The viewer already sends from the promised block. If the probe found block 12 but the writer
  // now opens at 0, the blocks before 12 would never come, so the job ends here.
  if (at != job.promised_block) {
    ZV_WARN(kFilesLog,
            "files: точка продолжения изменилась после ответа (0x010A), повтор начнёт заново",
            log::field("job", job.request.job_id), log::field("promised", job.promised_block),
            log::field("at", at));
    // The writer is not in job yet, so end_job() would not see it and it has to be aborted here.
    zf::abort_job(std::move(writer));
    return abort_with(kCodeInvalid);
  }
  if (found) {
    ZV_INFO(kFilesLog, "files: продолжение", log::field("job", job.request.job_id),
            log::field("block_id", outcome.block), log::field("bytes", outcome.bytes));
    job.bytes_committed = outcome.bytes;
  }
  job.writer.emplace(std::move(writer));
  // A resumed job may already have all its data, and then no data record would come to trigger
  // this test.
  if (job.writer->complete()) return completion_test(job);
  return {};
}

StepResult manifest_record(FileJob& job, zf::FileRecord& record) {
  if (record.kind != zf::RecordKind::Manifest || record.id != job.request.job_id)
    return abort_with(kCodeInvalid);
  auto decoded = proto::decode_control_envelope(75, record.bytes.joined().span());
  if (!decoded) return abort_with(kCodeInvalid);
  auto* page = std::get_if<proto::FileManifest>(&*decoded);
  // Pages must come in order from 0: after page 0 next_page is 1, so a repeated or skipped page is
  // invalid.
  if (!page || page->job_id != job.request.job_id || page->page != job.next_page ||
      page->entries.size() > kMaxPageEntries)
    return abort_with(kCodeInvalid);
  job.manifest_bytes += record.bytes.size();
  // Both totals are checked before the page's entries are stored, which bounds the memory a
  // manifest can take however many pages it is split into.
  if (job.manifest_bytes > zf::kMaxManifestBodyBytes) return abort_with(kCodeOverLimit);
  if (job.entries.size() + page->entries.size() > zf::kMaxManifestEntries)
    return abort_with(kCodeOverLimit);
  for (auto& e : page->entries) job.entries.push_back(std::move(e));
  ++job.next_page;
  if (!page->last) return {};
  return manifest_complete(job);
}

StepResult data_record(FileJob& job, zf::FileRecord& record) {
  auto r = zf::accept_record(*job.writer, record);
  if (!r) {
    const auto& e = r.error();
    if (e.tag == zf::WriteError::Tag::FileDigestMismatch) {
      // The viewer hears of a bad digest twice: this negative ack names the block to restart from,
      // and the abort then puts kCodeDigest into FileJobDone.
      send_ack(job, zf::CommitPoint{e.restart_block, job.bytes_committed}, false);
      return abort_with(kCodeDigest);
    }
    return abort_with(map_receive_error(e));
  }
  if (job.writer->complete()) return completion_test(job);
  return {};
}

StepResult take_chunk(FileJob& job, const SharedBytes& chunk) {
  if (job.parser.healthy()) job.parser.append(chunk);
  // A chunk may hold part of a record or several of them, so records are taken out until the
  // parser needs more bytes.
  for (;;) {
    auto parsed = zf::parse_file_record(job.parser);
    if (std::holds_alternative<zf::NeedMore>(parsed)) return {};
    if (std::holds_alternative<zf::RecordError>(parsed)) return abort_with(kCodeInvalid);
    auto& record = std::get<zf::FileRecord>(parsed);
    // Chosen anew for each record, since the last manifest page and the first data record can sit
    // in the same chunk.
    StepResult s = job.writer ? data_record(job, record) : manifest_record(job, record);
    if (s.step != Step::Go) return s;
  }
}

Outcome finish(FileJob& job) {
  // commit_job takes the writer over on success and failure alike, so the moved-from one is
  // dropped and job.writer does not claim a usable writer.
  auto result = zf::commit_job(std::move(*job.writer), Clock::now());
  job.writer.reset();
  const std::uint32_t id = job.request.job_id;
  if (!result) {
    hand_marks(id, result.error().mark_failures, result.error().first_mark_error);
    const std::uint32_t code = map_receive_error(result.error().error);
    ZV_WARN(kFilesLog, "files: job прерван", log::field("job", id),
            log::text("code", code_text(code)));
    detach(job, code);
    return done(job, false, code, job.bytes_committed);
  }
  auto& s = *result;
  // The last commit is acknowledged here, before the caller sends FileJobDone.
  if (s.last_checkpoint) {
    job.bytes_committed = s.last_checkpoint->bytes;
    send_ack(job, *s.last_checkpoint, true);
  }
  ZV_INFO(kFilesLog, "files: принято", log::field("job", id), log::field("files", s.file_count),
          log::field("bytes", s.total_bytes), log::text("peer", job.context->peer));
  hand_marks(id, s.mark_failures, s.first_mark_error);
  if (s.cleanup_error)
    ZV_WARN(kFilesLog, "files: служебная папка job'а не удалена, её снимет уборка через 7 суток",
            log::field("job", id), log::text("error", *s.cleanup_error));
  if (job.context->publish) {
    // The event carries 32-bit counts, so larger ones are capped at 4294967295 instead of
    // wrapping.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    ::zv::control::FilesReceived ev;
    ev.session = job.context->session_id;
    ev.job = id;
    ev.name = s.top_name.value_or("");
    ev.items = static_cast<std::uint32_t>(std::min(s.top_entries, kMax));
    ev.files = static_cast<std::uint32_t>(std::min(s.file_count, kMax));
    ev.bytes = s.total_bytes;
    job.context->publish(ev);
  }
  detach(job);
  return done(job, true, 0, s.total_bytes);
}

enum class EndKind : std::uint8_t { Cancel, ClientEnd, SessionGone, Abort };

// The writer is suspended only when the viewer or the session went away and the job has a resume
// key; otherwise it is aborted. A gone session and a suspended job return nothing to send, and the
// other endings return a FileJobDone with ok false.
Outcome end_job(FileJob& job, EndKind kind, std::uint32_t code) {
  const std::uint32_t id = job.request.job_id;
  const bool keyed = !job.resume_key.empty();
  const bool suspend = (kind == EndKind::ClientEnd || kind == EndKind::SessionGone) && keyed;
  // An abort hands its own code to the stream; the other endings close it with kCodeCancelled.
  detach(job, kind == EndKind::Abort ? code : kCodeCancelled);
  if (job.writer) {
    if (suspend)
      zf::suspend_job(std::move(*job.writer), Clock::now());
    else
      zf::abort_job(std::move(*job.writer));
    job.writer.reset();
  }
  job.entries.clear();
  switch (kind) {
    case EndKind::Cancel:
      ZV_INFO(kFilesLog, "files: job отменён клиентом", log::field("job", id),
              log::text("code", code_text(code)));
      return done(job, false, code, job.bytes_committed);
    case EndKind::ClientEnd:
      if (suspend) {
        ZV_INFO(kFilesLog, "files: job отложен до переподключения", log::field("job", id));
        return std::nullopt;
      }
      ZV_INFO(kFilesLog, "files: job отменён клиентом (конец его сеанса)", log::field("job", id));
      return done(job, false, kCodeCancelled, job.bytes_committed);
    case EndKind::SessionGone:
      if (suspend)
        ZV_INFO(kFilesLog, "files: job отложен до переподключения", log::field("job", id));
      else
        ZV_INFO(kFilesLog, "files: job прерван концом сессии", log::field("job", id));
      return std::nullopt;
    case EndKind::Abort:
      ZV_WARN(kFilesLog, "files: job прерван", log::field("job", id),
              log::text("code", code_text(code)));
      return done(job, false, code, job.bytes_committed);
  }
  return std::nullopt;
}

struct Input {
  enum class Kind : std::uint8_t { Event, SessionGone, Item, Lost, Timeout };
  Kind kind = Kind::Timeout;
  FileJobEvent event;
  StreamItem item;
};

// Looks at the stop first, then at events, then at stream data, so a cancel is seen before data
// that was queued earlier. It sleeps only when it finds nothing in any of them.
Input next_input(FileJob& job, Clock::time_point deadline) {
  for (;;) {
    if (job.stop.stop_requested()) return Input{Input::Kind::SessionGone, {}, {}};
    auto e = job.inbox.events->try_recv();
    if (e) return Input{Input::Kind::Event, std::move(*e), {}};
    if (e.status == runtime::RecvStatus::closed) return Input{Input::Kind::SessionGone, {}, {}};
    if (job.stream) {
      auto d = job.stream->data->try_recv();
      if (d) {
        // Tells the pump that the data queue has room again.
        give(*job.stream->wake);
        if (d->kind == StreamItem::Kind::Lost) return Input{Input::Kind::Lost, {}, {}};
        return Input{Input::Kind::Item, {}, std::move(*d)};
      }
      if (d.status == runtime::RecvStatus::closed) return Input{Input::Kind::Lost, {}, {}};
    }
    // One permit can stand for several items, so after waking the loop looks at both queues again.
    // A ring that came between those looks and this wait is kept as a permit and ends the wait at
    // once.
    auto bell = job.inbox.doorbell->recv(deadline, job.stop);
    if (bell.status == runtime::RecvStatus::stopped) return Input{Input::Kind::SessionGone, {}, {}};
    if (!bell && bell.status != runtime::RecvStatus::value) {
      // One last look: an item may have come together with the deadline.
      auto e2 = job.inbox.events->try_recv();
      if (e2) return Input{Input::Kind::Event, std::move(*e2), {}};
      if (e2.status == runtime::RecvStatus::closed) return Input{Input::Kind::SessionGone, {}, {}};
      return Input{};
    }
  }
}

// A lost stream: in the data phase the written data is committed and acknowledged at once,
// so the viewer's next stream starts from the block it was told; in the manifest phase the
// collected pages go and the next stream starts with page 0 again.
std::optional<std::uint32_t> stream_lost(FileJob& job) {
  detach(job);
  reset_parser(job);
  if (job.writer) return commit_now(job);
  job.entries.clear();
  job.next_page = 0;
  job.manifest_bytes = 0;
  return std::nullopt;
}

Outcome run_receive_driver(FileJob& job) {
  const std::uint32_t id = job.request.job_id;
  for (;;) {
    // The deadline keeps an idle job turning, so that the commit rule and the user check below
    // still run.
    Input in = next_input(job, Clock::now() + kDriverWait);
    const bool attach =
        in.kind == Input::Kind::Event && in.event.kind == FileJobEvent::Kind::AttachStream;
    // An attach event carries a stream that has to be closed properly, so it is taken into
    // job.stream even when a cancel code is set. The next input then sees the code, and end_job()
    // closes that stream.
    if (!attach) {
      if (const std::uint32_t c = job.cancel_code->load(); c != 0)
        return end_job(job, EndKind::Cancel, c);
    }
    StepResult step;
    switch (in.kind) {
      case Input::Kind::SessionGone:
        return end_job(job, EndKind::SessionGone, 0);
      case Input::Kind::Event:
        switch (in.event.kind) {
          case FileJobEvent::Kind::AttachStream:
            // A second stream while one is attached ends the job: the newcomer is closed here and
            // the first one by end_job().
            if (job.stream) {
              (void)in.event.stream.verdict->try_send(kCodeInvalid);
              in.event.stream.verdict->close();
              return end_job(job, EndKind::Abort, kCodeInvalid);
            }
            job.stream = std::move(in.event.stream);
            break;
          case FileJobEvent::Kind::Cancel:
            return end_job(job, EndKind::Cancel, in.event.code);
          case FileJobEvent::Kind::CancelAtClientEnd:
            return end_job(job, EndKind::ClientEnd, 0);
          case FileJobEvent::Kind::Abort:
            return end_job(job, EndKind::Abort, in.event.code);
        }
        break;
      case Input::Kind::Item:
        if (in.item.kind == StreamItem::Kind::End) {
          // An end is valid only between records and after the manifest. The job then commits and
          // waits for a further stream, because a complete writer would already have led to
          // finish().
          const bool consumed = job.parser.healthy() && job.parser.buffered() == 0;
          if (!consumed || !job.writer) return end_job(job, EndKind::Abort, kCodeInvalid);
          detach(job);
          reset_parser(job);
          if (auto c = commit_now(job)) return end_job(job, EndKind::Abort, *c);
          break;
        }
        step = take_chunk(job, in.item.bytes);
        if (step.step == Step::Abort) return end_job(job, EndKind::Abort, step.code);
        if (step.step == Step::Finish) return finish(job);
        break;
      case Input::Kind::Lost:
        if (auto c = stream_lost(job)) return end_job(job, EndKind::Abort, *c);
        break;
      case Input::Kind::Timeout:
        break;
    }
    if (auto c = commit_rule(job)) return end_job(job, EndKind::Abort, *c);
    // Checked after each input, so that files do not keep landing in the folder of a user who is
    // no longer the session's. It is an abort, so even a job with a resume key is not suspended.
    if (!zf::session_user_unchanged(*job.context->account, job.root, Clock::now())) {
      ZV_WARN(kFilesLog, "files: пользователь сеанса сменился (0x0108)", log::field("job", id));
      return end_job(job, EndKind::Abort, kCodeNoReceiver);
    }
  }
}

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

// The job's own entry leaves the registry; whether it was there and ready.
std::optional<bool> remove_own_entry(FileJobRegistry& registry, std::uint32_t id,
                                     std::uint64_t generation) {
  std::lock_guard lock(registry.mu);
  auto it = registry.jobs.find(id);
  // The generation protects a newer job that was registered under the same id after this one lost
  // its entry.
  if (it == registry.jobs.end() || it->second.generation != generation) return std::nullopt;
  const bool ready = it->second.ready;
  registry.jobs.erase(it);
  return ready;
}

// A stream routed to the job after its driver returned waits in the event queue: it is
// closed with 0x0105 (the job has ended) so that its pump does not wait for a verdict.
void refuse_queued_streams(const JobInbox& inbox) {
  // Closed before draining: from here on attach_files_stream cannot send, so no stream slips in
  // behind the loop.
  inbox.events->close();
  while (auto e = inbox.events->try_recv()) {
    if (e->kind != FileJobEvent::Kind::AttachStream || !e->stream.verdict) continue;
    (void)e->stream.verdict->try_send(kCodeCancelled);
    e->stream.verdict->close();
  }
}

struct PartName {
  std::optional<std::string> name;
  // Runs on each way out, exceptions included. run_receiver_job holds the PartName outside
  // receive(), so the writer inside is destroyed before the name becomes free for another job.
  ~PartName() {
    if (name) release_part_name(*name);
  }
};

void receive(ReceiveJobStart& s, PartName& part) {
  const auto started = Clock::now();
  const auto& r = s.request;
  const std::uint32_t id = r.job_id;
  auto* outbox = s.context->outbox.get();
  std::vector<std::uint8_t> key;
  {
    std::lock_guard lock(s.registry->mu);
    auto it = s.registry->jobs.find(id);
    // The entry is gone when the session ended before this thread got here; nobody is left to
    // answer.
    if (it == s.registry->jobs.end() || it->second.generation != s.generation) return;
    key = it->second.resume_key;
  }
  const auto refuse = [&](std::uint32_t code) {
    ZV_INFO(kFilesLog, "files: job отклонён", log::field("job", id),
            log::text("code", code_text(code)), log::field("answer_ms", ms_since(started)));
    (void)remove_own_entry(*s.registry, id, s.generation);
    // Sent after the entry has left the registry, so the viewer can use the id again as soon as it
    // reads the refusal.
    refuse_file_job(outbox, id, code);
  };
  if (!key.empty()) {
    auto name = zf::part_folder_name(s.context->owner, key);
    // A job of an earlier connection may still be closing the same folder, so its name is waited
    // for, up to kReserveWait or the stop.
    if (reserve_part_name(name, kReserveWait, s.stop)) {
      part.name = std::move(name);
    } else {
      ZV_WARN(kFilesLog, "files: папка продолжения занята, job пойдёт без продолжения",
              log::field("job", id));
      // Another job holds the folder, so without the key this one neither probes for a resume
      // point nor can be suspended later.
      key.clear();
    }
  }
  auto root = zf::user_downloads_dir(*s.context->account, Clock::now());
  if (!root) {
    ZV_WARN(kFilesLog, "files: получателя нет (0x0108)", log::text("reason", root.error()));
    return refuse(kCodeNoReceiver);
  }
  if (auto made = zf::make_receiver_folder(*root); !made) {
    ZV_WARN(kFilesLog, "files: папка «Загрузки/Corvane» недоступна (0x0108)",
            log::text("error", made.error().message()));
    return refuse(kCodeNoReceiver);
  }
  blake3::Digest digest{};
  std::copy_n(r.manifest_blake3.begin(), std::min<std::size_t>(32, r.manifest_blake3.size()),
              digest.begin());
  std::optional<zf::ResumePoint> point;
  if (!key.empty() && r.manifest_blake3.size() == 32)
    point = zf::probe_resume(*root->fs, root->root, s.context->owner, key, digest, r.block_size,
                             unix_now_ns());
  // Committed bytes need no more room: with 1000 in total and 400 committed, 600 are needed. A
  // commit point beyond the total gives 0 instead of wrapping.
  const std::uint64_t need =
      point ? (r.total_size > point->commit_bytes ? r.total_size - point->commit_bytes : 0)
            : r.total_size;
  auto free = root->fs->free_space(root->root);
  // Neither an error nor a missing figure refuses the job; a disk that is really full then shows
  // up as a write error.
  if (!free) {
    ZV_DEBUG(kFilesLog, "files: свободное место не известно",
             log::text("error", free.error().message()));
  } else if (*free) {
    // Capped at the largest value, because a wrapped sum would be small and would pass the
    // comparison below.
    const std::uint64_t want = need > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceMargin
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : need + kFreeSpaceMargin;
    if (**free < want) {
      ZV_WARN(kFilesLog, "files: мало места (0x0103)", log::field("free", **free),
              log::field("need", need));
      return refuse(kCodeDiskFull);
    }
  }
  {
    std::lock_guard lock(s.registry->mu);
    auto it = s.registry->jobs.find(id);
    if (it == s.registry->jobs.end() || it->second.generation != s.generation) return;
    // Set before the accept is sent: the viewer may open its stream on reading it, and
    // route_files_stream refuses a job that is not ready.
    it->second.ready = true;
  }
  proto::FileJobAccept a;
  a.job_id = id;
  a.accepted = true;
  a.block_size = r.block_size;
  if (point) {
    const std::uint64_t b = point->commit_block;
    // Turns blocks into bytes: block 3 at 65536 bytes each gives 196608. A product that does not
    // fit 64 bits is capped.
    a.resume_offset = b != 0 && b > std::numeric_limits<std::uint64_t>::max() / r.block_size
                          ? std::numeric_limits<std::uint64_t>::max()
                          : b * r.block_size;
  }
  send_files_message(outbox, proto::ControlMessage(a));
  ZV_INFO(kFilesLog, "files: job принят", log::field("job", id), log::field("files", r.file_count),
          log::field("entries", r.entry_count), log::field("bytes", r.total_size),
          log::field("resume_block", point ? point->commit_block : 0),
          log::field("resume_asked", !key.empty()), log::field("answer_ms", ms_since(started)));

  // Old folders are swept only after the accept, so a slow folder does not delay the answer. A
  // stream attached meanwhile waits in the event queue.
  const auto sweep_start = Clock::now();
  const std::size_t swept =
      zf::sweep_part_folders(*root->fs, root->root, unix_now_ns(), zf::kResumeMaxAgeSeconds, 0);
  if (swept > 0)
    ZV_INFO(kFilesLog, "files: удалены служебные папки старше 7 суток", log::field("swept", swept));
  if (Clock::now() - sweep_start >= std::chrono::seconds(3))
    ZV_WARN(kFilesLog, "files: уборка .zvpart брошена по сроку (папка не своя, TCC?) — приём идёт");

  FileJob job;
  job.request = r;
  job.resume_key = key;
  job.manifest_digest = digest;
  // Moved only now, because the sweep above still reads it.
  job.root = std::move(*root);
  job.context = s.context;
  job.registry = s.registry;
  job.cancel_code = s.cancel_code;
  job.inbox = s.inbox;
  job.stop = s.stop;
  job.parser = zf::RecordParser(r.block_size);
  job.promised_block = point ? point->commit_block : 0;
  Outcome outcome = run_receive_driver(job);
  (void)remove_own_entry(*s.registry, id, s.generation);
  // With the entry removed no further stream is routed here, so what is left in the queue is
  // refused, and the final message goes out last.
  refuse_queued_streams(s.inbox);
  if (outcome) send_files_message(outbox, proto::ControlMessage(*outcome));
}

}  // namespace

bool reserve_part_name(const std::string& name, std::chrono::milliseconds wait,
                       std::stop_token stop) {
  return register_active_name_when_free(name, wait, std::move(stop));
}

void release_part_name(const std::string& name) {
  unregister_active_name(name);
}

// Gives the status code for a writer's error and also logs the I/O and folder cases, so mapping
// one error twice would log it twice.
std::uint32_t map_receive_error(const zf::WriteError& e) {
  using T = zf::WriteError::Tag;
  switch (e.tag) {
    case T::Io: {
      const bool link = link_refused(e.io);
      if (link)
        ZV_WARN(kFilesLog, "files: ссылка или чужой объект в папке приёма, приём отклонён (0x0108)",
                log::text("error", e.text()));
      else
        ZV_WARN(kFilesLog, "files: ошибка записи", log::text("error", e.text()));
      // Tested before the link, so a full disk or quota is reported as such whatever the error
      // text says.
      if (storage_full(e.io)) return kCodeDiskFull;
      return link ? kCodeNoReceiver : kCodeWriteFailed;
    }
    case T::PartFolderNotFolder:
      ZV_WARN(kFilesLog, "files: .zvpart — не папка (ссылка?), приём отклонён (0x0108)");
      return kCodeNoReceiver;
    case T::JobFolderNotFolder:
      ZV_WARN(kFilesLog,
              "files: папка job'а в .zvpart — ссылка, ссылка убрана, приём отклонён (0x0108), "
              "повтор начнёт заново");
      return kCodeNoReceiver;
    case T::ReceiverRoot:
      return kCodeNoReceiver;
    case T::NoFreeName:
      return kCodeNoFreeName;
    case T::Protocol:
      return kCodeInvalid;
    case T::FileDigestMismatch:
      return kCodeDigest;
    case T::BadGeometry:
      // kCodeInvalid - 1 is 0x0109, the value of kCodeOverLimit, so sizes that overflow are
      // reported as over the limit.
      return e.overflow ? kCodeInvalid - 1 : kCodeInvalid;
  }
  return kCodeInvalid;
}

void report_mark_failures(std::uint32_t job, std::uint64_t failed,
                          const std::optional<std::string>& first_error) {
  if (!first_error) return;
  ZV_WARN(kFilesLog, "files: отметка «из интернета» не поставлена", log::field("job", job),
          log::field("failed", failed), log::text("error", *first_error));
}

void run_receiver_job(ReceiveJobStart start) {
  const std::uint32_t id = start.request.job_id;
  // Nothing may escape from here: run_counted() lowers the count of running threads only after the
  // body has returned.
  try {
    PartName part;
    receive(start, part);
  } catch (...) {
    auto ready = remove_own_entry(*start.registry, id, start.generation);
    // Without an entry of this generation, the session has ended or the job has already taken it
    // out, and no message is sent.
    if (!ready) return;
    refuse_queued_streams(start.inbox);
    ZV_ERROR(kFilesLog, "files: поток job'а упал (0x0050)", log::field("job", id));
    auto* outbox = start.context ? start.context->outbox.get() : nullptr;
    // Shows how far the job got: until it is ready the viewer waits for an accept or a refusal,
    // afterwards for a FileJobDone.
    if (*ready) {
      proto::FileJobDone d;
      d.job_id = id;
      d.code = kCodeInternal;
      send_files_message(outbox, proto::ControlMessage(d));
    } else {
      refuse_file_job(outbox, id, kCodeInternal);
    }
  }
}

}  // namespace zv::host::service::files
