/*
 * Turns each accepted file-job request from the control stream into a registry entry and a counted
 * thread, then links the viewer's streams to that job. Later cancels and streams reach the job as
 * events on its queue, each followed by a ring of its doorbell. The registry mutex guards the
 * entries only; the other fields of FilesSessionState are used without locking, so the caller
 * holds state.mu, except around join_files_jobs.
 */
#include "service/files/file_jobs.hpp"

#include <fmt/format.h>

#include <condition_variable>

#include "zv/app/log.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service::files {

namespace log = app::log;

std::string code_text(std::uint32_t code) {
  return fmt::format("0x{:04x}", code);
}

// Encoding happens before the lock, so jobs contend only for the push. A message that cannot be
// encoded, a closed outbox and a push that is not queued all give false.
bool FilesOutbox::send(const proto::ControlMessage& message) {
  auto frame = proto::encode_control_envelope(message);
  if (!frame) return false;
  std::lock_guard lock(mu_);
  if (!sender_) return false;
  return sender_->push(SharedBytes(std::move(*frame))) == session::FrameSender::Push::Queued;
}

void FilesOutbox::close() {
  // Declared before the lock, so it is destroyed after the unlock and the sender's destructor does
  // not run under mu_.
  std::optional<session::FrameSender> gone;
  std::lock_guard lock(mu_);
  gone = std::move(sender_);
  // Moving out of an optional leaves it engaged, and send() tests just that, so this reset is what
  // makes later messages drop.
  sender_.reset();
}

void send_files_message(FilesOutbox* outbox, const proto::ControlMessage& message) {
  if (outbox) (void)outbox->send(message);
}

void refuse_file_job(FilesOutbox* outbox, std::uint32_t job_id, std::uint32_t code) {
  proto::FileJobAccept a;
  a.job_id = job_id;
  a.accepted = false;
  a.code = code;
  send_files_message(outbox, proto::ControlMessage(a));
}

namespace {

struct ThreadCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
ThreadCount& thread_count() {
  static ThreadCount c;
  return c;
}

// Counts the body while it runs.
void run_counted(const std::function<void(ReceiveJobStart)>& body, ReceiveJobStart start) {
  auto& c = thread_count();
  {
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  body(std::move(start));
  std::lock_guard lock(c.mu);
  --c.running;
  c.cv.notify_all();
}

// Shared by all sessions of the process, so a job can tell its own entry from a later one with the
// same job id.
std::atomic<std::uint64_t> g_generation{0};

void log_refusal(std::uint32_t job, std::uint32_t code) {
  ZV_INFO(kFilesLog, "files: job отклонён", log::field("job", job),
          log::text("code", code_text(code)));
}

// Clearing the lowest set bit of a power of two leaves nothing: 65536 & 65535 is 0, while 98304 &
// 98303 is 65536. Zero would pass that test too, hence the separate check.
bool is_power_of_two(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

void handle_request(FilesSessionState& state, const proto::FileJobRequest& r) {
  FilesOutbox* outbox = state.outbox.get();
  const auto refuse = [&](std::uint32_t code) {
    log_refusal(r.job_id, code);
    refuse_file_job(outbox, r.job_id, code);
  };
  if (!state.negotiated || !state.to_host) return refuse(kCodeNotAllowed);
  std::vector<std::uint8_t> key;
  {
    std::unique_lock lock(state.registry->mu);
    // The job id must be odd and below 0xFFFF: 7 passes, 8 does not, and 0xFFFF stays free for
    // kDiagnosticJob, which arrives in the same 16-bit stream tag.
    const bool bad = !r.to_host || r.compression != 2 || !is_power_of_two(r.block_size) ||
                     r.block_size < 65536 || r.block_size > 4194304 || r.source < 1 ||
                     r.source > 3 || r.manifest_blake3.size() != 32 || r.job_id % 2 == 0 ||
                     r.job_id >= 0xFFFF;
    if (bad || state.registry->jobs.contains(r.job_id)) {
      // Released first, so that logging and sending do not run under the registry lock.
      lock.unlock();
      return refuse(kCodeInvalid);
    }
    if (!r.resume_key.empty() && r.resume_key.size() != 16) {
      lock.unlock();
      return refuse(kCodeInvalid);
    }
    // Where resuming is not allowed the key is ignored and the job runs without one. Two jobs of
    // one session with the same key would share a part folder, so the second is refused.
    if (state.receive && state.receive->resume_allowed && !r.resume_key.empty()) {
      key.assign(r.resume_key.begin(), r.resume_key.end());
      for (const auto& [id, e] : state.registry->jobs) {
        if (!e.resume_key.empty() && e.resume_key == key) {
          lock.unlock();
          return refuse(kCodeInvalid);
        }
      }
    }
    if (state.registry->jobs.size() >= kMaxJobs || r.entry_count > kMaxEntryCount) {
      lock.unlock();
      return refuse(kCodeOverLimit);
    }
  }
  if (!state.receive) return refuse_file_job(outbox, r.job_id, kCodeNoReceiver);

  FileJobEntry entry;
  entry.events = std::make_shared<EventQueue>(kEventQueueCapacity);
  entry.doorbell = std::make_shared<Signal>(1);
  entry.resume_key = key;
  entry.cancel_code = std::make_shared<std::atomic<std::uint32_t>>(0);
  entry.generation = g_generation.fetch_add(1) + 1;
  ReceiveJobStart start{r,
                        state.receive,
                        state.registry,
                        {entry.events, entry.doorbell},
                        entry.cancel_code,
                        entry.generation};
  {
    // The entry goes in before the thread starts, because run_receiver_job looks itself up by id
    // and generation and gives no answer when it finds nothing.
    std::lock_guard lock(state.registry->mu);
    state.registry->jobs.emplace(r.job_id, std::move(entry));
  }
  std::string error = "no job body";
  bool started = false;
  if (auto body = state.job_body) {
    auto thread = state.threads.start(
        {.name = fmt::format("zv-files-{}", r.job_id)},
        [body = std::move(body), start = std::move(start)](std::stop_token stop) mutable {
          start.stop = std::move(stop);
          run_counted(body, std::move(start));
        });
    started = thread.has_value();
    if (!thread) error = thread.error().message();
  }
  if (!started) {
    ZV_WARN(kFilesLog, "files: поток job'а не запущен", log::field("job", r.job_id),
            log::text("error", error));
    {
      std::lock_guard lock(state.registry->mu);
      state.registry->jobs.erase(r.job_id);
    }
    refuse_file_job(outbox, r.job_id, kCodeNoReceiver);
  }
}

}  // namespace

std::size_t running_job_threads() {
  auto& c = thread_count();
  std::lock_guard lock(c.mu);
  return c.running;
}

bool wait_job_threads_idle(std::chrono::milliseconds limit) {
  auto& c = thread_count();
  std::unique_lock lock(c.mu);
  return c.cv.wait_for(lock, limit, [&] { return c.running == 0; });
}

void activate_files(FilesSessionState& state, std::uint64_t features, bool to_host,
                    std::shared_ptr<ReceiveContext> context) {
  state.active = true;
  state.negotiated = ((features >> kFeatureFiles) & 1) != 0;
  state.to_host = to_host;
  if (context) {
    // Set while the context is still mutable, since state.receive holds it as const.
    context->resume_allowed = ((features >> kFeatureResume) & 1) != 0;
    if (!context->outbox) context->outbox = state.outbox;
    state.receive = std::move(context);
  }
}

void deliver_job_event(FileJobRegistry& registry, std::uint32_t job_id, FileJobEvent event) {
  std::lock_guard lock(registry.mu);
  auto it = registry.jobs.find(job_id);
  if (it == registry.jobs.end()) return;
  if (event.kind == FileJobEvent::Kind::Cancel) {
    // The code is stored apart from the queue, so a cancel still reaches the driver when the queue
    // is full and the event is dropped. Exchanging only against 0 keeps the first cancel's code.
    std::uint32_t none = 0;
    it->second.cancel_code->compare_exchange_strong(none, event.code);
  }
  (void)it->second.events->try_send(std::move(event));
  give(*it->second.doorbell);
}

bool start_file_job(FilesSessionState& state, bool session_active,
                    const proto::ControlMessage& message) {
  if (!session_active || !state.active) return false;
  if (const auto* r = std::get_if<proto::FileJobRequest>(&message)) {
    handle_request(state, *r);
    return true;
  }
  if (const auto* c = std::get_if<proto::FileCancel>(&message)) {
    FileJobEvent e;
    // Reason 2 lets a job with a resume key be put aside instead of dropped. It leaves cancel_code
    // alone, because a code there would make the driver end the job as a plain cancel.
    if (c->reason == 2) {
      e.kind = FileJobEvent::Kind::CancelAtClientEnd;
    } else {
      e.kind = FileJobEvent::Kind::Cancel;
      // In cancel_code 0 means not cancelled, so a zero from the viewer is replaced.
      e.code = c->code != 0 ? c->code : kCodeCancelled;
    }
    deliver_job_event(*state.registry, c->job_id, std::move(e));
    return true;
  }
  if (const auto* c = std::get_if<proto::FileControl>(&message)) {
    if (c->op == 2)
      deliver_job_event(*state.registry, c->job_id,
                        FileJobEvent{FileJobEvent::Kind::Cancel, kCodeCancelled, {}});
    return true;
  }
  return std::holds_alternative<proto::FileJobAccept>(message) ||
         std::holds_alternative<proto::FileDigest>(message) ||
         std::holds_alternative<proto::FileResumeRequest>(message) ||
         std::holds_alternative<proto::FileBlockAck>(message) ||
         std::holds_alternative<proto::FileJobDone>(message) ||
         std::holds_alternative<proto::FileDirListRequest>(message) ||
         std::holds_alternative<proto::FileDirListResponse>(message) ||
         std::holds_alternative<proto::FileProgress>(message) ||
         std::holds_alternative<proto::FileManifest>(message);
}

FilesRoute route_files_stream(FilesSessionState& state, std::optional<std::uint16_t> tag) {
  using K = FilesRoute::Kind;
  if (!tag) return {K::Refuse, state.active && state.negotiated ? kCodeNotAllowed : kCodeNotSetUp};
  // Answered before the session checks, so a diagnostic stream does not depend on negotiated file
  // transfer.
  if (*tag == kDiagnosticJob) return {K::Diagnostic, 0};
  if (!state.negotiated || !state.active) return {K::Refuse, kCodeNotSetUp};
  if (!state.to_host) return {K::Refuse, kCodeNotAllowed};
  std::lock_guard lock(state.registry->mu);
  auto it = state.registry->jobs.find(*tag);
  if (it == state.registry->jobs.end() || !it->second.ready) return {K::Refuse, kCodeNotAllowed};
  if (it->second.stream_attached) return {K::AlreadyAttached, 0};
  return {K::Attach, 0};
}

std::pair<std::uint32_t, StreamLink> attach_files_stream(FilesSessionState& state,
                                                         std::uint32_t job_id) {
  StreamLink link;
  link.data = std::make_shared<DataQueue>(kDataQueueCapacity);
  link.wake = std::make_shared<Signal>(1);
  link.verdict = std::make_shared<VerdictQueue>(4);
  // The lock covers both the send and the flag. The driver may take the event at once, but its
  // detach() needs this lock to clear stream_attached, so the clear cannot come before the set.
  std::lock_guard lock(state.registry->mu);
  auto it = state.registry->jobs.find(job_id);
  if (it == state.registry->jobs.end()) return {kCodeNotAllowed, {}};
  link.doorbell = it->second.doorbell;
  FileJobEvent e{FileJobEvent::Kind::AttachStream, 0, link};
  if (!it->second.events->try_send(std::move(e))) return {kCodeCancelled, {}};
  it->second.stream_attached = true;
  give(*it->second.doorbell);
  return {0, std::move(link)};
}

void end_files_session(FilesSessionState& state) {
  std::unordered_map<std::uint32_t, FileJobEntry> gone;
  {
    std::lock_guard lock(state.registry->mu);
    // Swapped out so that the queues are closed and the doorbells rung without the registry lock.
    // A job that ends later finds no entry of its own and leaves the registry alone.
    gone.swap(state.registry->jobs);
  }
  for (auto& [id, e] : gone) {
    e.events->close();
    give(*e.doorbell);
  }
  state.threads.request_stop();
  if (state.outbox) state.outbox->close();
}

void join_files_jobs(FilesSessionState& state) {
  state.threads.stop_and_join();
}

}  // namespace zv::host::service::files
