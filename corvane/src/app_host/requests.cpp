#include "corvane/app_host/requests.hpp"

#include "app_host/core.hpp"
#include "zv/runtime/channel_async.hpp"

namespace corvane::app_host {

namespace ctl = zv::control;

namespace {

UiMessage line_failure_message(const CtlLineFailure& failure) {
  if (failure.kind == CtlLineFailure::Kind::Text) return UiMessage::text(failure.text);
  if (!failure.error.empty()) return UiMessage::key(failure.text, {{"error", failure.error}});
  return UiMessage::key(failure.text);
}

// The entry of one request in the child's table, gone with the wait whatever ends it (an
// answer, the time limit, the task's cancellation).
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<AppHostChild> child, std::uint32_t id,
               std::shared_ptr<ReplySlot> slot)
      : child_(std::move(child)), id_(id), slot_(std::move(slot)) {
    std::shared_ptr<ReplySlot> dropped;
    {
      std::lock_guard lock(child_->pending_mutex);
      auto& entry = child_->pending[id_];
      dropped = std::move(entry);
      entry = slot_;
    }
    if (dropped) dropped->close();
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    std::lock_guard lock(child_->pending_mutex);
    auto it = child_->pending.find(id_);
    if (it != child_->pending.end() && it->second == slot_) child_->pending.erase(it);
  }

 private:
  std::shared_ptr<AppHostChild> child_;
  std::uint32_t id_;
  std::shared_ptr<ReplySlot> slot_;
};

}  // namespace

zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> request_app_host(const AppHost& host,
                                                                         ctl::Request request) {
  const std::shared_ptr<AppHost::Core> core = host.core();
  std::shared_ptr<AppHostChild> child;
  {
    std::lock_guard lock(core->mutex);
    if (core->status.state == AppHostState::running) child = core->child;
  }
  if (!child) co_return std::unexpected(UiMessage::key("apphost.not_running"));

  const std::uint32_t id = child->input.take_id();
  std::visit([id](auto& r) { r.id = id; }, request);
  auto slot = std::make_shared<ReplySlot>(1);
  const PendingEntry entry(child, id, slot);
  // A pipe the child does not read could block the write: it goes to the blocking pool.
  auto written =
      co_await zv::runtime::run_blocking([&] { return write_ctl_line(request, child->input); });
  if (!written) co_return std::unexpected(line_failure_message(written.error()));

  auto got = co_await zv::runtime::wait_at_most(core->timings.reply_timeout, slot->async_receive());
  if (!got) co_return std::unexpected(UiMessage::key("apphost.no_answer"));
  if (!*got) co_return std::unexpected(UiMessage::key("apphost.finished"));
  co_return std::move(**got);
}

zv::runtime::Task<std::expected<AppHostView, UiMessage>> app_host_refresh(const AppHost& host) {
  auto reply = co_await request_app_host(host, ctl::GetStatus{});
  // The reader has applied whatever came; the reply itself is not needed here.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return host.view();
}

zv::runtime::Task<std::expected<AppHostView, UiMessage>> app_host_disconnect(
    const AppHost& host, std::uint64_t session) {
  auto reply = co_await request_app_host(host, ctl::DisconnectClient{0, session});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (std::holds_alternative<ctl::Disconnected>(*reply)) co_return host.view();
  if (const auto* error = std::get_if<ctl::ErrorRecord>(&*reply))
    co_return std::unexpected(UiMessage::key(
        "apphost.host_error", {{"code", std::string(ctl::variant_name(error->code))}}));
  co_return std::unexpected(UiMessage::key("apphost.unexpected"));
}

std::size_t waiting_requests(const AppHost& host) {
  std::shared_ptr<AppHostChild> child;
  {
    std::lock_guard lock(host.core()->mutex);
    child = host.core()->child;
  }
  if (!child) return 0;
  std::lock_guard lock(child->pending_mutex);
  return child->pending.size();
}

}  // namespace corvane::app_host
