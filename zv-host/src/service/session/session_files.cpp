#include "service/session/session_files.hpp"

#include "service/files/receive_job.hpp"
#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {

namespace log = app::log;
using namespace runtime::operators;
using files::kFilesLog;
using files::StreamItem;

// The job's verdict: the code to close the stream with, or none to release it as it is.
void apply_verdict(SessionStream& stream, const runtime::RecvResult<std::uint32_t>& v) {
  if (v && v.item && *v.item != 0) stream.close_with(*v.item);
}

}  // namespace

runtime::Task<void> pump_files_stream(SessionStreamPtr stream, files::StreamLink link,
                                      std::function<bool()> connection_closed) {
  std::optional<StreamItem> held;
  bool reading = true;
  for (;;) {
    if (!held && reading) {
      auto next = co_await (link.verdict->async_receive() || stream->receive());
      if (next.index() == 0) {
        apply_verdict(*stream, std::get<0>(next));
        co_return;
      }
      auto& chunk = std::get<1>(next);
      if (chunk) {
        held = StreamItem{StreamItem::Kind::Data, std::move(*chunk)};
      } else {
        // An end that the viewer did not make in order (a reset, or the connection gone)
        // is a lost stream.
        const bool lost = stream->failure() || (connection_closed && connection_closed());
        held = StreamItem{lost ? StreamItem::Kind::Lost : StreamItem::Kind::End, {}};
        reading = false;
      }
    }
    if (held) {
      auto sent = link.data->try_send(std::move(*held));
      if (sent) {
        held.reset();
        files::give(*link.doorbell);
        continue;
      }
      if (sent.status == runtime::SendStatus::closed) {
        held.reset();
        reading = false;
        continue;
      }
      // Full: the stream is read no further until the job has taken an item.
      auto woke = co_await (link.verdict->async_receive() || link.wake->async_receive());
      if (woke.index() == 0) {
        apply_verdict(*stream, std::get<0>(woke));
        co_return;
      }
      continue;
    }
    auto v = co_await link.verdict->async_receive();
    apply_verdict(*stream, v);
    co_return;
  }
}

void run_files_stream(files::FilesSessionState& state, SessionStreamPtr stream,
                      runtime::TaskScope& scope, std::function<bool()> connection_closed) {
  using K = files::FilesRoute::Kind;
  const auto tag = stream->tag();
  const auto route = files::route_files_stream(state, tag);
  switch (route.kind) {
    case K::Refuse:
      ZV_DEBUG(kFilesLog, "files: стрим канала 9 закрыт", log::field("code", route.code));
      stream->close_with(route.code);
      return;
    case K::Diagnostic:
      ZV_DEBUG(kFilesLog, "files: диагностический стрим 9/0xFFFF закрыт");
      return;
    case K::AlreadyAttached:
      stream->close_with(files::kCodeInvalid);
      files::deliver_job_event(
          *state.registry, *tag,
          files::FileJobEvent{files::FileJobEvent::Kind::Abort, files::kCodeInvalid, {}});
      return;
    case K::Attach: {
      auto [code, link] = files::attach_files_stream(state, *tag);
      if (code != 0) {
        stream->close_with(code);
        return;
      }
      if (!scope.spawn(pump_files_stream(std::move(stream), std::move(link),
                                         std::move(connection_closed)))) {
        link.data->close();
        files::give(*link.doorbell);
      }
      return;
    }
  }
}

std::shared_ptr<const zv::files::UserFileContext> process_receive_account(ReceiveFor who) {
  return std::make_shared<const zv::files::UserFileContext>(zv::files::resolve_receive_account(
      who == ReceiveFor::ConsoleSessionUser, {}, platform::system_session_table()));
}

SessionFiles::SessionFiles(SessionFilesSetup setup, runtime::TaskScope& scope)
    : setup_(std::move(setup)), scope_(scope) {
  state_.outbox = std::make_shared<files::FilesOutbox>(setup_.outgoing);
  setup_.outgoing = {};
  state_.job_body = files::run_receiver_job;
}

SessionFiles::~SessionFiles() {
  end();
  join();
}

void SessionFiles::publish_params(std::uint64_t features, std::uint32_t direction) {
  std::lock_guard lock(state_.mu);
  if (ended_) return;
  std::shared_ptr<files::ReceiveContext> context;
  if (setup_.account) {
    context = std::make_shared<files::ReceiveContext>();
    context->account = setup_.account;
    context->owner = setup_.owner;
    context->peer = setup_.peer;
    context->session_id = setup_.session_id;
    context->publish = setup_.publish;
  }
  const bool to_host = (direction & 1) != 0;
  files::activate_files(state_, features, to_host, std::move(context));
}

bool SessionFiles::control_message(bool session_active, const proto::ControlMessage& message) {
  std::lock_guard lock(state_.mu);
  if (ended_) return false;
  return files::start_file_job(state_, session_active, message);
}

void SessionFiles::end() {
  std::lock_guard lock(state_.mu);
  if (ended_) return;
  ended_ = true;
  files::end_files_session(state_);
}

void SessionFiles::join() {
  files::join_files_jobs(state_);
}

void SessionFiles::clipboard_stream(SessionStreamPtr) {}

SessionStreamPtr SessionFiles::claim_files_stream(SessionStreamPtr stream) {
  return stream;
}

void SessionFiles::files_stream(SessionStreamPtr stream) {
  std::lock_guard lock(state_.mu);
  if (ended_) return;
  run_files_stream(state_, std::move(stream), scope_, setup_.connection_closed);
}

}  // namespace zv::host::service
