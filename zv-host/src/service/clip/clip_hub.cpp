#include "service/clip/clip_hub.hpp"

#include <algorithm>
#include <chrono>

#include "service/clip/clip_streams.hpp"
#include "service/clip/session_user.hpp"
#include "zv/app/log.hpp"
#include "zv/clipboard/clip_frame.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kHubLog = "zv_host::service::clipboard";
namespace log = app::log;
constexpr auto kPumpWait = std::chrono::milliseconds(50);

ipc::ClipRequest item_of(std::uint8_t kind) {
  ipc::ClipRequest r;
  r.head.kind = kind;
  return r;
}

proto::Error error_message(std::uint32_t code) {
  proto::Error e;
  e.code = code;
  return e;
}

std::string_view format_list_eff(std::uint8_t d) {
  return (d & kToClient) != 0 ? "to_client" : "off";
}
std::string_view data_request_eff(std::uint8_t d) {
  return (d & kToHost) != 0 ? "to_host" : "off";
}

// Drains the hub queue without waiting; request errors are still answered.
void drain_hub_queue(ClipSession& s, bool answer_errors) {
  for (;;) {
    auto m = s.link->messages->try_recv();
    if (!m) return;
    if (answer_errors && m->head.kind == hub::kRequestError) answer_oldest_request(s, m->head.w2);
  }
}

void stop_inbound_readers(ClipSession& s, std::uint32_t code) {
  decltype(s.shared->inbound.bindings) taken;
  {
    std::lock_guard lock(s.shared->inbound.b);
    taken.swap(s.shared->inbound.bindings);
  }
  for (auto& [key, v] : taken) send_stop_code(v.second, code);
}

void empty_slot_locked(ClipShared& sh, std::optional<std::uint32_t> only_tid) {
  if (!sh.streams || !sh.streams->slot) return;
  auto& slot = *sh.streams->slot;
  if (!slot.item) return;
  if (only_tid && (slot.item->marker != (*only_tid & 0xFFFF))) return;
  settle_clipboard_item(slot, false);
}

}  // namespace

ClipSession::ClipSession(std::shared_ptr<ClipLinkState> l, std::uint8_t configured)
    : link(std::move(l)), configured_direction(configured) {}

// ---------------------------------------------------------------------------------------
// The hub thread.

ClipboardHub::ClipboardHub(std::shared_ptr<std::atomic<bool>> stop, runtime::EdgeThread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

ClipboardHub::~ClipboardHub() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<ClipboardHub> spawn_clipboard_hub(std::shared_ptr<ClipSession> session) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HubQueue> queue;
  {
    std::lock_guard lock(session->mu);
    queue = session->link->messages;
  }
  auto thread = runtime::EdgeThread::start(
      runtime::EdgeThreadOptions{.name = "zv-clipboard-hub"}, [session, stop, queue] {
        while (!stop->load()) {
          auto m = queue->recv(kPumpWait);
          if (m.status == runtime::RecvStatus::closed) return;
          std::lock_guard lock(session->mu);
          const bool changed = check_clip_peer(*session);
          if (!m) continue;
          if (changed) {
            if (m->head.kind == hub::kRequestError) {
              ipc::ClipMessage e;
              e.head.kind = hub::kRequestError;
              e.head.w2 = m->head.w2;
              handle_peer_message(*session, e);
            } else {
              ZV_DEBUG(kHubLog, "clipboard: сообщение прежнего помощника выброшено");
            }
            continue;
          }
          handle_peer_message(*session, *m);
        }
      });
  if (!thread) {
    ZV_ERROR(kHubLog, "clipboard: насос хаба не запустился",
             log::text("error", thread.error().message()));
    return std::nullopt;
  }
  return ClipboardHub(std::move(stop), std::move(*thread));
}

// ---------------------------------------------------------------------------------------
// Lifecycle.

bool check_clip_peer(ClipSession& s) {
  if (!s.link->supervised || s.link->version.load() == s.seen_version) return false;
  ClipHelperStatus snap;
  {
    std::lock_guard lock(s.link->status_mu);
    snap = s.link->status;
  }
  s.seen_version = snap.version;
  drain_hub_queue(s, true);
  // Another user behind the peer: nothing copied by the former one is served any more, and
  // the files are read only as the new one.
  if (snap.user_sid) {
    auto user = std::make_pair(*snap.user_sid, snap.session_id);
    if (s.peer_user != user) {
      clear_clip_files_state(s.host_files);
      auto users = s.host_files.session_users
                       ? s.host_files.session_users
                       : ::zv::files::table_user_source(platform::system_session_table());
      s.host_files.peer_account = {
          PeerAccount::Kind::User,
          new_session_user_account(snap.session_id, *snap.user_sid, std::move(users))};
      s.peer_user = std::move(user);
    }
  } else {
    clear_clip_files_state(s.host_files);
    s.host_files.peer_account = {PeerAccount::Kind::NoUser, nullptr};
    s.peer_user.reset();
  }
  // The viewer's files jobs were the old peer's pastes.
  clear_clip_session_state(s, s.started);
  if (snap.connected) {
    s.no_peer = false;
    s.peer_unavailable = false;
    s.unavailable_warned = false;
    restart_clip_session(s, "clipboard: помощник буфера подключён — сессия буфера начата заново");
  } else {
    if (s.started && s.direction != 0 && !s.no_peer) {
      ZV_WARN(kHubLog,
              "clipboard: помощника буфера нет — буфер сессии выключен, запросы получают 0x0110",
              log::text("outcome", "no_helper"), log::text("reason", snap.text));
    }
    s.no_peer = true;
    if (s.collection) {
      auto c = std::move(*s.collection);
      s.collection.reset();
      reply_clip_error(s, c, "no_helper", false);
    }
  }
  return true;
}

ipc::ClipRequest session_start_item(const ClipSession& s) {
  auto r = item_of(helper::kSessionStart);
  r.head.b = s.direction;
  r.head.c = static_cast<std::uint16_t>((s.paused ? 1 : 0) | (clip_files_allowed(s) ? 2 : 0));
  r.head.w1 = s.after_tid;
  r.head.w2 = s.format_limit;
  r.head.w3 = s.formats;
  if (s.max_file_entries != 0) {
    r.extra_u32 = s.max_file_entries;
    r.extra_u64 = s.max_file_bytes;
  }
  return r;
}

bool start_clip_session(ClipSession& s, bool supported, std::uint8_t direction,
                        std::uint32_t format_limit, bool paused) {
  drain_hub_queue(s, false);
  s.pending_requests.clear();
  const bool changed = check_clip_peer(s);
  s.started = true;
  s.clipboard_supported = supported;
  s.direction = direction;
  s.format_limit = format_limit;
  if (direction == 0) {
    s.paused = false;
    return changed;
  }
  s.paused = paused;
  if (paused) ZV_INFO(kHubLog, "clipboard: сессия начата на паузе («Буфер: выкл» клиента)");
  if (s.no_peer && s.link->supervised) {
    std::string reason;
    {
      std::lock_guard lock(s.link->status_mu);
      reason = s.link->status.text;
    }
    ZV_WARN(kHubLog,
            "clipboard: помощника буфера нет — буфер сессии выключен, запросы получают 0x0110",
            log::text("outcome", "no_helper"), log::text("reason", reason));
  }
  (void)queue_to_clip_helper(*s.link->requests, session_start_item(s));
  return changed;
}

void restart_clip_session(ClipSession& s, std::string_view reason) {
  if (!s.started || s.direction == 0) return;
  ZV_INFO(kHubLog, reason, log::field("after_tid", s.after_tid));
  (void)queue_to_clip_helper(*s.link->requests, session_start_item(s));
}

void stop_clip_session(ClipSession& s) {
  if (!s.started) return;
  if (s.direction != 0) (void)queue_to_clip_helper(*s.link->requests, item_of(helper::kSessionEnd));
  send_clip_reset(s, false);
  s.pending_requests.clear();
  stop_inbound_readers(s, kRefused);
  s.started = false;
  s.direction = 0;
  s.paused = false;
  s.formats = 0;
  s.max_file_entries = 0;
  s.max_file_bytes = 0;
  end_host_files(s.host_files);
  s.host_files.user_account.reset();
  s.host_files.max_jobs = 0;
  s.host_files.enabled = false;
  clear_clip_session_state(s, false);
  set_clip_files_allowed(s, false);
}

// ---------------------------------------------------------------------------------------
// Send paths.

bool queue_to_clip_helper(RequestQueue& requests, ipc::ClipRequest item) {
  if (requests.try_send(std::move(item))) return true;
  ZV_WARN(kHubLog, "clipboard: очередь службы → агента полна — сообщение выброшено");
  return false;
}

namespace {

std::optional<std::vector<std::uint8_t>> encode(const proto::ControlMessage& m) {
  auto bytes = proto::encode_control_envelope(m);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Bytes that give their length back to the budget when the control stream lets them go.
struct BudgetedBytes {
  BudgetedBytes(std::vector<std::uint8_t> b, std::shared_ptr<std::atomic<std::uint64_t>> c)
      : bytes(std::move(b)), budget(std::move(c)) {}
  BudgetedBytes(const BudgetedBytes&) = delete;
  BudgetedBytes& operator=(const BudgetedBytes&) = delete;
  ~BudgetedBytes() { budget->fetch_sub(bytes.size()); }
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> budget;
};

}  // namespace

bool send_to_viewer_budgeted(ClipSession& s, const proto::ControlMessage& message) {
  auto& sh = *s.shared;
  if (!sh.control_tx) return true;
  auto bytes = encode(message);
  if (!bytes) return true;
  const std::uint64_t n = bytes->size();
  if (sh.control_budget->load() + n > kViewerBudget) {
    if (!s.budget_warned) {
      s.budget_warned = true;
      ZV_WARN(kHubLog,
              "clipboard: очередь control буфера полна — сообщения помощника выбрасываются",
              log::field("bytes", n));
    }
    return false;
  }
  s.budget_warned = false;
  sh.control_budget->fetch_add(n);
  auto holder = std::make_shared<BudgetedBytes>(std::move(*bytes), sh.control_budget);
  std::shared_ptr<std::uint8_t> first(holder, holder->bytes.data());
  if (sh.control_tx->push(SharedBytes::adopt(std::move(first), n)) !=
      session::FrameSender::Push::Queued)
    ZV_DEBUG(kHubLog, "clipboard: control-стрим закрыт");
  return true;
}

void send_to_viewer_direct(const std::optional<session::FrameSender>& control_tx,
                           const proto::ControlMessage& message) {
  if (!control_tx) return;
  auto bytes = encode(message);
  if (!bytes) return;
  if (control_tx->push(SharedBytes(std::move(*bytes))) != session::FrameSender::Push::Queued)
    ZV_DEBUG(kHubLog, "clipboard: control-стрим закрыт");
}

void send_clip_error_direct(const std::optional<session::FrameSender>& control_tx,
                            std::uint32_t code) {
  send_to_viewer_direct(control_tx, error_message(code));
}

// ---------------------------------------------------------------------------------------
// Requests and transfers.

void push_pending_request(ClipSession& s, std::uint32_t tid, std::uint32_t format) {
  if (s.pending_requests.size() >= kPendingRequests) s.pending_requests.pop_front();
  s.pending_requests.emplace_back(tid, format);
}

void answer_oldest_request(ClipSession& s, std::uint32_t code) {
  if (s.pending_requests.empty()) {
    ZV_DEBUG(kHubLog, "clipboard: ошибка без запроса клиента выброшена", log::field("code", code));
    return;
  }
  s.pending_requests.pop_front();
  (void)send_to_viewer_budgeted(s, error_message(code));
}

bool take_pending_request(ClipSession& s, std::uint32_t tid, std::uint32_t format) {
  auto it = std::ranges::find(s.pending_requests, std::make_pair(tid, format));
  if (it == s.pending_requests.end()) {
    ZV_DEBUG(kHubLog, "clipboard: ответ без запроса клиента выброшен", log::field("tid", tid),
             log::field("format", format));
    return false;
  }
  s.pending_requests.erase(it);
  return true;
}

void send_unavailable_error(ClipSession& s) {
  (void)send_to_viewer_budgeted(s, error_message(kRefused));
}

void reply_clip_error(ClipSession& s, const ClipCollection& c, std::string_view outcome,
                      bool budgeted) {
  if (!c.answers_request) return;
  ZV_INFO(kHubLog, "clipboard: answer not sent — Error 0x0110", log::text("direction", "to_client"),
          log::field("tid", c.tid), log::text("outcome", outcome));
  if (budgeted) {
    (void)send_to_viewer_budgeted(s, error_message(kRefused));
  } else {
    send_clip_error_direct(s.shared->control_tx, kRefused);
  }
}

void collect_peer_data(ClipSession& s, const proto::ClipboardData& chunk, bool answers_request) {
  const auto format = static_cast<std::uint32_t>(chunk.format);
  if (chunk.offset != 0) {
    if (!s.collection || s.collection->tid != chunk.transaction_id ||
        s.collection->format != format)
      return;
  } else {
    send_clip_reset(s, true);
    ClipCollection c;
    c.tid = chunk.transaction_id;
    c.format = format;
    c.answers_request = answers_request;
    if (s.last_peer_list && s.last_peer_list->tid == c.tid) {
      for (const auto& [f, h] : s.last_peer_list->entries) {
        if (f != format) continue;
        c.buffer.reserve(h < 67108864 ? h + ((h >> 16) & 1023) * 128 + 128 : kCollectionLimit);
        break;
      }
    }
    s.collection = std::move(c);
  }
  auto frame = clipboard::encode_clip_frame(chunk);
  auto& buf = s.collection->buffer;
  if (buf.size() + frame.size() <= kCollectionLimit) {
    if (buf.capacity() < buf.size() + frame.size())
      buf.reserve(std::min<std::uint64_t>(
          std::max<std::uint64_t>(buf.size() + frame.size(), 2 * buf.capacity()),
          kCollectionLimit));
    buf.insert(buf.end(), frame.begin(), frame.end());
    s.largest_collection = std::max<std::uint64_t>(s.largest_collection, buf.capacity());
    if (chunk.last) {
      auto c = std::move(*s.collection);
      s.collection.reset();
      hand_over_transfer(s, std::move(c.buffer), c.tid, c.format, c.answers_request);
    }
    return;
  }
  ZV_WARN(kHubLog, "clipboard: перенос агента сверх предела — выброшен",
          log::field("tid", chunk.transaction_id));
  auto c = std::move(*s.collection);
  s.collection.reset();
  reply_clip_error(s, c, "too_large", true);
}

void hand_over_transfer(ClipSession& s, std::vector<std::uint8_t> payload, std::uint32_t tid,
                        std::uint32_t format, bool answers_request) {
  auto& sh = *s.shared;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(sh.slot_mu());
    serial = sh.transfer_counter.fetch_add(1) + 1;
  }
  s.handed_over = std::make_pair(tid, format);
  if (!sh.streams) {
    s.undelivered_transfers.emplace_back(tid, payload.size());
    return;
  }
  s.send_task_marker = tid;
  ClipTransfer t{SharedBytes(std::move(payload)), tid, answers_request, serial};
  std::optional<ClipTransfer> replaced;
  {
    std::lock_guard lock(sh.cell.mu);
    if (!sh.cell.busy) {
      sh.cell.busy = true;
      if (!sh.streams->scope ||
          !sh.streams->scope->spawn(run_clip_send_task(s.shared, std::move(t))))
        sh.cell.busy = false;
    } else {
      replaced = std::move(sh.cell.waiting);
      sh.cell.waiting = std::move(t);
    }
  }
  if (replaced && replaced->answers_request) {
    ZV_INFO(kHubLog, "clipboard: answer not sent — Error 0x0110",
            log::text("direction", "to_client"), log::field("tid", replaced->tid),
            log::text("outcome", "replaced"));
    (void)send_to_viewer_budgeted(s, error_message(kRefused));
  }
}

void send_clip_reset(ClipSession& s, bool budgeted) {
  if (s.collection) {
    auto c = std::move(*s.collection);
    s.collection.reset();
    reply_clip_error(s, c, "reset", budgeted);
  }
  s.send_task_marker.reset();
  auto& sh = *s.shared;
  std::lock_guard lock(sh.slot_mu());
  sh.transfer_counter.fetch_add(1);
  empty_slot_locked(sh, std::nullopt);
}

void reset_transfer_if_current(ClipSession& s, std::uint32_t tid, std::uint32_t format) {
  if (s.collection && s.collection->tid == tid && s.collection->format == format) {
    auto c = std::move(*s.collection);
    s.collection.reset();
    reply_clip_error(s, c, "reset", true);
    return;
  }
  if (s.handed_over && *s.handed_over == std::make_pair(tid, format)) {
    auto& sh = *s.shared;
    std::lock_guard lock(sh.slot_mu());
    if (s.send_task_marker == tid) {
      s.send_task_marker.reset();
      sh.transfer_counter.fetch_add(1);
    }
    empty_slot_locked(sh, tid);
  }
}

void set_expected_transfer(InboundClipStreams& inbound, std::uint32_t tid, std::uint32_t format) {
  const auto serial = inbound.serial.load();
  std::lock_guard lock(inbound.a);
  inbound.expected = {true, tid, format, serial};
}

void send_stop_code(const StopSender& stop, std::uint32_t code) {
  if (stop) (void)stop->try_send(code);
}

// ---------------------------------------------------------------------------------------
// Routing.

std::expected<bool, std::string> handle_client_clip_message(ClipSession& s, bool host_active,
                                                            const proto::ControlMessage& message) {
  if (const auto* e = std::get_if<proto::Error>(&message)) {
    if (host_active && (e->code == kRefused || e->code == kTooLarge) && s.started &&
        (s.direction & kToHost) != 0) {
      if (!s.no_peer) {
        auto r = item_of(helper::kRequestRefused);
        r.head.w2 = e->code;
        (void)queue_to_clip_helper(*s.link->requests, std::move(r));
      }
      return true;
    }
    return false;
  }
  if (const auto* list = std::get_if<proto::ClipboardFormatList>(&message)) {
    if (!host_active || !s.started)
      return std::unexpected(std::string("ClipboardFormatList до HostActive"));
    if ((s.direction & kToHost) == 0)
      return std::unexpected(fmt::format("ClipboardFormatList против направления: eff={}",
                                         format_list_eff(s.direction)));
    if (s.no_peer) {
      ZV_INFO(kHubLog, "clipboard: список без агента выброшен", log::text("direction", "to_host"),
              log::field("tid", list->transaction_id), log::text("outcome", "stale"));
      return true;
    }
    const auto files = std::ranges::find_if(list->entries, [](const proto::Entry& e) {
      return e.format == static_cast<std::int32_t>(kFilesFormat);
    });
    expect_client_file_group(s, list->transaction_id, files != list->entries.end(),
                             files != list->entries.end() ? files->size_hint : 0);
    auto r = item_of(helper::kFormatList);
    r.head.w1 = list->transaction_id;
    r.envelope = *list;
    (void)queue_to_clip_helper(*s.link->requests, std::move(r));
    return true;
  }
  if (const auto* req = std::get_if<proto::ClipboardDataRequest>(&message)) {
    if (!host_active || !s.started)
      return std::unexpected(std::string("ClipboardDataRequest до HostActive"));
    if ((s.direction & kToClient) == 0)
      return std::unexpected(fmt::format("ClipboardDataRequest против направления: eff={}",
                                         data_request_eff(s.direction)));
    if (!s.peer_unavailable && !s.no_peer) {
      auto r = item_of(helper::kDataRequest);
      r.head.w1 = req->transaction_id;
      r.envelope = *req;
      if (queue_to_clip_helper(*s.link->requests, std::move(r))) {
        push_pending_request(s, req->transaction_id, static_cast<std::uint32_t>(req->format));
        return true;
      }
    }
    ZV_INFO(kHubLog, "clipboard: запрос отклонён службой", log::text("direction", "to_client"),
            log::field("tid", req->transaction_id),
            log::text("outcome", s.peer_unavailable ? "unavailable" : "stale"));
    send_clip_error_direct(s.shared->control_tx, kRefused);
    return true;
  }
  if (const auto* sync = std::get_if<proto::ClipboardSync>(&message)) {
    if (host_active && s.started && s.direction != 0) {
      const bool paused = !sync->enabled;
      if (paused == s.paused) return true;
      s.paused = paused;
      ZV_INFO(kHubLog, "clipboard: «Буфер» переключён клиентом", log::field("paused", paused));
      if (!s.no_peer) {
        auto r = item_of(helper::kSyncSwitch);
        r.head.b = paused ? 1 : 0;
        (void)queue_to_clip_helper(*s.link->requests, std::move(r));
      }
      if (paused) {
        send_clip_reset(s, false);
        reset_client_files(s);
        stop_inbound_readers(s, kRefused);
      }
      return true;
    }
    ZV_DEBUG(kHubLog, "clipboard: ClipboardSync без сессии буфера пропущен",
             log::field("enabled", sync->enabled));
    return true;
  }
  if (const auto* fc = std::get_if<proto::ClipboardFileContentsRequest>(&message)) {
    if (host_active && s.started) {
      start_host_files_job(s.host_files, *fc);
      return true;
    }
    proto::FileCancel cancel;
    cancel.job_id = fc->job_id;
    cancel.reason = 1;
    cancel.code = kPermissionDenied;
    send_to_viewer_direct(s.shared->control_tx, cancel);
    return true;
  }
  return false;
}

void handle_peer_message(ClipSession& s, const ipc::ClipMessage& item) {
  const auto kind = item.head.kind;
  if (kind == hub::kUnavailable) {
    s.peer_unavailable = true;
    if (!s.unavailable_warned) {
      s.unavailable_warned = true;
      ZV_WARN(kHubLog, "clipboard: буфер агента недоступен — списков нет, запросы получают 0x0110",
              log::text("outcome", "unavailable"));
    }
    return;
  }
  if (kind == hub::kAvailable) {
    if (s.peer_unavailable) {
      s.peer_unavailable = false;
      ZV_INFO(kHubLog, "clipboard: буфер агента снова доступен", log::text("outcome", "available"));
    }
    return;
  }
  if (!s.started || s.direction == 0) return;
  const bool to_client = (s.direction & kToClient) != 0;
  const bool to_host = (s.direction & kToHost) != 0;
  const auto* data = item.envelope ? std::get_if<proto::ClipboardData>(&*item.envelope) : nullptr;

  auto answer_file_list = [&](std::uint8_t outcome, std::uint32_t b) {
    auto r = item_of(helper::kFileListAnswer);
    r.head.b = outcome;
    r.head.w1 = item.head.w1;
    r.head.w2 = b;
    (void)queue_to_clip_helper(*s.link->requests, std::move(r));
  };

  if (s.paused) {
    switch (kind) {
      case hub::kFileList:
        answer_file_list(2, 0);
        return;
      case hub::kFileGroupAnswer:
        if (take_pending_request(s, item.head.w1, kFilesFormat)) send_unavailable_error(s);
        return;
      case hub::kClipDataAnswer:
        if (data && data->offset == 0 &&
            take_pending_request(s, data->transaction_id, static_cast<std::uint32_t>(data->format)))
          send_unavailable_error(s);
        [[fallthrough]];
      case hub::kFormatList:
      case hub::kClipData:
      case hub::kDataRequest:
        ZV_DEBUG(kHubLog, "clipboard: на паузе — сообщение агента в сеть не уходит");
        return;
      default:
        break;
    }
  }

  switch (kind) {
    case hub::kFormatList: {
      const auto* list =
          item.envelope ? std::get_if<proto::ClipboardFormatList>(&*item.envelope) : nullptr;
      if (!to_client || !list) return;
      s.after_tid = std::max(s.after_tid, list->transaction_id);
      note_host_offer(s.host_files, list->transaction_id,
                      std::ranges::any_of(list->entries, [](const proto::Entry& e) {
                        return e.format == static_cast<std::int32_t>(kFilesFormat);
                      }));
      ClipSession::PeerList kept{list->transaction_id, {}};
      for (const auto& e : list->entries)
        kept.entries.emplace_back(static_cast<std::uint32_t>(e.format), e.size_hint);
      s.last_peer_list = std::move(kept);
      (void)send_to_viewer_budgeted(s, *list);
      return;
    }
    case hub::kClipData:
      if (to_client && data) collect_peer_data(s, *data, false);
      return;
    case hub::kClipDataAnswer:
      if (!to_client || !data) return;
      if (data->offset != 0 ||
          take_pending_request(s, data->transaction_id, static_cast<std::uint32_t>(data->format)))
        collect_peer_data(s, *data, true);
      return;
    case hub::kDataRequest: {
      const auto* req =
          item.envelope ? std::get_if<proto::ClipboardDataRequest>(&*item.envelope) : nullptr;
      if (!to_host || !req) return;
      if (send_to_viewer_budgeted(s, *req)) {
        set_expected_transfer(s.shared->inbound, req->transaction_id,
                              static_cast<std::uint32_t>(req->format));
      } else {
        auto r = item_of(helper::kRequestRefused);
        r.head.w2 = kRefused;
        (void)queue_to_clip_helper(*s.link->requests, std::move(r));
      }
      return;
    }
    case hub::kRequestError:
      answer_oldest_request(s, item.head.w2);
      return;
    case hub::kTransferWithdrawn:
      reset_transfer_if_current(s, item.head.w1, item.head.c);
      return;
    case hub::kInboundStop: {
      StopSender stop;
      {
        std::lock_guard lock(s.shared->inbound.b);
        auto it = s.shared->inbound.bindings.find({item.head.w1, item.head.c});
        if (it == s.shared->inbound.bindings.end()) return;
        stop = std::move(it->second.second);
        s.shared->inbound.bindings.erase(it);
      }
      send_stop_code(stop, item.head.w2);
      return;
    }
    case hub::kDirectionViolation:
      if (s.link->supervised) {
        ZV_WARN(kHubLog,
                "clipboard: помощник буфера сообщил о нарушении направления — помощник "
                "перезапускается, сессия идёт");
        std::lock_guard lock(s.link->status_mu);
        s.link->status.violation_version = s.seen_version;
      } else {
        close_for_flow_violation(s, "клиент нарушил направление буфера");
      }
      return;
    case hub::kFileList:
      if ((item.head.c & 1) != 0) {
        // Names were left out: the copy cannot be offered whole.
        if (to_client) {
          answer_file_list(1, 3);
        } else {
          answer_file_list(2, 0);
        }
      } else if (to_client) {
        start_host_file_walk(s.host_files, item.head.w1, item.items,
                             std::min(item.head.w2, s.max_file_entries), s.max_file_bytes,
                             s.link->requests);
      } else {
        answer_file_list(2, 0);
      }
      return;
    case hub::kFileGroupAnswer: {
      const auto tid = item.head.w1;
      if (!take_pending_request(s, tid, kFilesFormat)) return;
      auto pages = to_client ? encode_file_group_frames(s.host_files, tid) : std::nullopt;
      if (!pages) {
        send_unavailable_error(s);
        return;
      }
      send_clip_reset(s, true);
      ZV_INFO(kHubLog, "clipboard: страницы группы файлов", log::text("direction", "to_client"),
              log::field("tid", tid), log::field("bytes", pages->size()));
      hand_over_transfer(s, std::move(*pages), tid, kFilesFormat, true);
      return;
    }
    case hub::kFileContentsRequest: {
      const std::uint32_t job = item.head.w1, tid = item.head.w2;
      std::uint32_t code = kRefused;
      if (!s.paused && to_host) {
        auto started = start_clip_files_job(s, job, tid, item.head.w3, item.extra_u64);
        if (started) {
          proto::ClipboardFileContentsRequest r;
          r.transaction_id = tid;
          r.group_id = 1;
          r.file_idx = item.head.w3;
          r.offset = item.extra_u64;
          r.length = 0;
          r.job_id = job;
          if (!send_to_viewer_budgeted(s, r)) end_clip_files_job(s, job, true, kRefused, false);
          return;
        }
        code = started.error();
      }
      ZV_INFO(kHubLog, fmt::format("FILES job={} state=failed source=clipboard tid={} code={:#06x} "
                                   "(запрос помощника отклонён)",
                                   job, tid, code));
      auto r = item_of(helper::kFilesJobEnd);
      r.head.w1 = job;
      r.head.w2 = code;
      (void)queue_to_clip_helper(*s.link->requests, std::move(r));
      return;
    }
    case hub::kPasteDropped:
      fail_clip_files_job_on_paste(s, item.head.w1);
      return;
    case hub::kPasteProgress:
      note_paste_progress(s, item.head.w1, item.extra_u64);
      return;
    default:
      return;
  }
}

void close_for_flow_violation(ClipSession& s, std::string_view reason) {
  ZV_ERROR(kHubLog,
           "clipboard: нарушение направления — закрываю соединение (0x0016 FLOW_VIOLATION)",
           log::text("reason", reason));
  proto::Error e;
  e.code = kFlowViolationCode;
  e.severity = 1;
  e.message = std::string(reason);
  send_to_viewer_direct(s.shared->control_tx, e);
  if (s.shared->streams && s.shared->streams->close) s.shared->streams->close(22, reason);
  s.close_reason = std::string(reason);
}

}  // namespace zv::host::service::clip
