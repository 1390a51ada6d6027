/*
 * Runs the agent's side of clipboard sync on one thread: requests from the service arrive on one
 * queue and drive a clipboard engine, whose outputs go back on another queue or to the paste
 * worker. A session start builds the engine, plus a paste worker when files are enabled; a session
 * end, a new start or the thread's exit takes both down. The engine belongs to the thread's body
 * alone, while the paste worker is installed in the shared link state. A full outgoing queue drops
 * the message rather than holding up the loop.
 */
#include "service/clip/clip_agent.hpp"

#include <chrono>
#include <cstdlib>

#include "service/clip/paste_worker.hpp"
#include "zv/app/log.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/clipboard/clip_window.hpp"

namespace zv::host::service::clip {

namespace {

constexpr std::string_view kAgentLog = "zv_host::clipboard";
namespace log = app::log;
namespace cb = clipboard;
// Bounds the wait for a request, so that with an idle queue the stop flag and the engine's outputs
// are still looked at about every 5 ms.
constexpr auto kItemWait = std::chrono::milliseconds(5);

// Fits the clipboard window to the ClipEngine interface the loop works with. It owns the window,
// so resetting the engine pointer is what destroys the window at the end of a session.
class WindowEngine final : public ClipEngine {
 public:
  explicit WindowEngine(std::unique_ptr<cb::ClipboardWindow> w) : window_(std::move(w)) {}
  bool deliver_clip_input(cb::ClipInbound input) override {
    return window_->submit_inbound(std::move(input));
  }
  runtime::Channel<cb::ClipOutput>& engine_outputs() override { return window_->outbound(); }
  void set_paste_source(std::shared_ptr<cb::VfileSource> source) override {
    window_->set_file_source(std::move(source));
  }

 private:
  std::unique_ptr<cb::ClipboardWindow> window_;
};

ipc::ClipMessage message_of(std::uint8_t kind) {
  ipc::ClipMessage m;
  m.head.kind = kind;
  return m;
}

// The item is given up whether or not it fits, so a caller that must react to a drop has to build
// a new message, as the SendData branch does.
bool send_to_service(HubQueue& messages, ipc::ClipMessage item) {
  if (messages.try_send(std::move(item))) return true;
  ZV_WARN(kAgentLog, "clipboard: очередь агент → служба полна — сообщение выброшено");
  return false;
}

// The copied paths within the list's limits: a name too long, or one past the total, is left
// out and the list marked as cut short.
ipc::ClipMessage file_list_message(std::uint32_t tid, std::uint32_t entry_limit,
                                   const std::vector<std::string>& paths) {
  auto m = message_of(hub::kFileList);
  m.head.w1 = tid;
  m.head.w2 = entry_limit;
  std::size_t total = 0;
  for (const auto& p : paths) {
    // One overlong name is skipped and the walk through the list goes on, unlike the total below,
    // which ends it.
    if (p.size() > ipc::kClipItemMaxBytes) {
      m.head.c |= 1;
      continue;
    }
    // A path costs its bytes plus 4, so paths of 10 and 20 bytes use 14 + 24 = 38 of the total.
    // The first one that doesn't fit ends the list, even if a shorter one behind it would have
    // fitted.
    if (total + 4 + p.size() > ipc::kClipItemsMaxBytes ||
        m.items.size() >= ipc::kClipItemsMaxCount) {
      m.head.c |= 1;
      break;
    }
    total += 4 + p.size();
    m.items.push_back(p);
  }
  // Counts the paths kept, not those copied; bit 0 of c is what tells that the two may differ.
  m.head.w3 = static_cast<std::uint32_t>(m.items.size());
  return m;
}

void route_output(HubQueue& messages, cb::ClipOutput& o) {
  // The branch is chosen at compile time from the output's type, and a type without a branch is
  // dropped without a log line. Payloads are moved out, so an output can be routed once.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cb::out::SendOffer>) {
          auto m = message_of(hub::kFormatList);
          // The id is copied into the head before the offer is moved into the envelope; the
          // branches below that move a chunk or a request keep the same order.
          m.head.w1 = v.offer.transaction_id;
          m.envelope = std::move(v.offer);
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::SendDataChunk>) {
          auto m = message_of(hub::kClipData);
          m.head.w1 = v.chunk.transaction_id;
          m.envelope = std::move(v.chunk);
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::SendData>) {
          auto pieces = answer_pieces(v.tid, v.format, v.bytes);
          for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (send_to_service(messages, std::move(pieces[i]))) continue;
            // What follows a dropped piece depends on what has already gone out. If the first is
            // lost, nothing was sent and the request can simply be refused; if a later one is
            // lost, the receiver holds part of the data, so the transfer is withdrawn by id and
            // format. The remaining pieces are then skipped, since they would follow a gap.
            if (i == 0) {
              auto e = message_of(hub::kRequestError);
              e.head.w2 = cb::kClipRefused;
              (void)send_to_service(messages, std::move(e));
            } else {
              auto w = message_of(hub::kTransferWithdrawn);
              w.head.w1 = v.tid;
              w.head.c = static_cast<std::uint16_t>(v.format);
              (void)send_to_service(messages, std::move(w));
            }
            break;
          }
        } else if constexpr (std::is_same_v<T, cb::out::SendRequest>) {
          auto m = message_of(hub::kDataRequest);
          m.head.w1 = v.request.transaction_id;
          m.envelope = std::move(v.request);
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::RefuseRequest>) {
          auto m = message_of(hub::kRequestError);
          m.head.w2 = v.code;
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::CancelData>) {
          auto m = message_of(hub::kTransferWithdrawn);
          m.head.w1 = v.tid;
          m.head.c = static_cast<std::uint16_t>(v.format);
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::StopTransfer>) {
          auto m = message_of(hub::kInboundStop);
          m.head.w1 = v.tid;
          m.head.c = static_cast<std::uint16_t>(v.format);
          m.head.w2 = v.code;
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::WalkFiles>) {
          (void)send_to_service(messages, file_list_message(v.tid, v.entry_limit, v.paths));
        } else if constexpr (std::is_same_v<T, cb::out::ServeFiles>) {
          auto m = message_of(hub::kFileGroupAnswer);
          m.head.w1 = v.tid;
          (void)send_to_service(messages, std::move(m));
        } else if constexpr (std::is_same_v<T, cb::out::DirectionViolation>) {
          (void)send_to_service(messages, message_of(hub::kDirectionViolation));
        } else if constexpr (std::is_same_v<T, cb::out::ClipboardNotice>) {
          if (v.kind == cb::out::ClipboardNotice::Kind::Unavailable)
            (void)send_to_service(messages, message_of(hub::kUnavailable));
          else if (v.kind == cb::out::ClipboardNotice::Kind::Available)
            (void)send_to_service(messages, message_of(hub::kAvailable));
        }
        // The notices of the viewer's files go to the paste worker (see the engine step).
      },
      o);
}

// The walk's outcome carried by a HelperFileListAnswer.
cb::ClipWalkResult walk_result_of(const ipc::ClipRequest& r) {
  switch (r.head.b) {
    case 0:
      return cb::ClipWalkResult::held(r.head.w2, r.extra_u64);
    case 1:
      // The wire value counts from 1 and the enumeration from 0, so 3 becomes the enumerator of
      // value 2. A value outside 1 to 4, such as 0 or 9, is reported as the List limit instead of
      // being cast.
      if (r.head.w2 >= 1 && r.head.w2 <= 4)
        return cb::ClipWalkResult::too_big(static_cast<cb::ClipWalkLimit>(r.head.w2 - 1));
      return cb::ClipWalkResult::too_big(cb::ClipWalkLimit::List);
    default:
      return cb::ClipWalkResult::empty();
  }
}

// The pointer leads into the request's own envelope, so it must not outlive the request or be used
// after the envelope is moved. Null means no envelope or one of another type.
const proto::ClipboardFormatList* list_of(const ipc::ClipRequest& r) {
  return r.envelope ? std::get_if<proto::ClipboardFormatList>(&*r.envelope) : nullptr;
}

// One step of a running engine: the group fetches a paste waits for go to the engine, the
// paste worker reports its readers' progress, and the engine's outputs go on.
void engine_step(ClipLinkState& link, ClipEngine& engine) {
  auto worker = paste_worker_of(link);
  if (worker) {
    // If the engine doesn't take the fetch, no answer will come for it, so the group is failed at
    // once and the paste isn't left waiting.
    for (const auto tid : worker->take_fetch_list())
      if (!engine.deliver_clip_input(cb::in::FetchFiles{tid}))
        worker->fail_file_group(tid, cb::kClipRefused);
    worker->paste_worker_tick(cb::steady_vfile_clock()->now());
  }
  // Empties the channel on each step, so outputs from several inputs can't pile up behind the one
  // request handled per turn of the loop.
  for (;;) {
    auto o = engine.engine_outputs().try_recv();
    if (!o) break;
    if (const auto* f = std::get_if<cb::out::FilesOnClipboard>(&*o)) {
      // Without a paste worker, which is so when files are off for the session, nothing here can
      // serve the peer's files and the notice ends here.
      if (!worker) continue;
      worker->note_peer_files(f->tid, f->present);
      // getenv gets a bare pointer, so kTestPasteVariable must view a zero-terminated string. A
      // variable set to an empty value counts as unset.
      if (const char* dir = std::getenv(kTestPasteVariable.data());
          f->present && dir != nullptr && *dir != '\0')
        worker->start_test_paste(dir, f->tid);
      continue;
    }
    if (const auto* f = std::get_if<cb::out::FilesRefused>(&*o)) {
      if (worker) worker->fail_file_group(f->tid, f->code);
      continue;
    }
    route_output(*link.messages, *o);
  }
}

}  // namespace

// The probe is captured by copy and handed over afresh on each call, because the agent thread
// calls the same factory again for each session that has a direction. A null result is how a
// failed window reaches that thread, which then reports the clipboard as unavailable.
ClipEngineFactory clipboard_engine_factory(cb::SecureProbe probe) {
  return [probe](cb::ClipboardSyncState state) -> std::unique_ptr<ClipEngine> {
    auto w = cb::ClipboardWindow::start("", std::move(state), probe);
    if (!w) {
      ZV_WARN(kAgentLog, "clipboard: окно буфера не открылось", log::text("error", w.error()));
      return nullptr;
    }
    return std::make_unique<WindowEngine>(std::move(*w));
  };
}

cb::ClipboardSyncState engine_state_for(const ipc::ClipRequest& start) {
  cb::ClipSessionSettings settings;
  // The head packs the settings as bits: the low two of b are the direction, and in c bit 0 means
  // paused and bit 1 files, so c = 3 starts a paused session with files enabled.
  settings.direction = static_cast<cb::ClipboardDirection>(start.head.b & 3);
  settings.paused = (start.head.c & 1) != 0;
  settings.files_enabled = (start.head.c & 2) != 0;
  settings.first_offer_tid = start.head.w1;
  // The service can lower the size limit for a format but not raise it above the agent's own cap.
  settings.max_format_bytes = std::min(start.head.w2, kLocalFormatCap);
  settings.max_file_entries = start.extra_u32;
  settings.max_file_group_bytes = start.extra_u64;
  return cb::build_clipboard_state(settings, cb::new_owner_token());
}

std::vector<ipc::ClipMessage> answer_pieces(std::uint32_t tid, std::uint32_t format,
                                            const std::vector<std::uint8_t>& bytes) {
  std::vector<ipc::ClipMessage> out;
  // Data of two and a half pieces goes out at offsets 0, 1 and 2 times kAnswerPiece, the third
  // piece half full and marked last. Data of exactly two pieces has its second marked last, with
  // no empty one behind it.
  for (std::size_t off = 0; off < bytes.size(); off += kAnswerPiece) {
    const std::size_t n = std::min(kAnswerPiece, bytes.size() - off);
    proto::ClipboardData d;
    d.transaction_id = tid;
    d.format = static_cast<std::int32_t>(format);
    d.offset = off;
    d.last = off + n == bytes.size();
    d.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                  bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto m = message_of(hub::kClipDataAnswer);
    m.head.w1 = tid;
    m.envelope = std::move(d);
    out.push_back(std::move(m));
  }
  return out;
}

ClipboardAgentHandle::ClipboardAgentHandle(std::shared_ptr<std::atomic<bool>> stop,
                                           runtime::EdgeThread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

// Joining here keeps the thread from outliving its handle.
ClipboardAgentHandle::~ClipboardAgentHandle() {
  stop_and_join();
}

void ClipboardAgentHandle::stop_and_join() {
  // The flag is set before the join, or the loop would run on and the join would wait for the
  // queue to close. The thread sees the flag after its current receive, request and engine step.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<ClipboardAgentHandle> spawn_clipboard_agent_thread(
    std::shared_ptr<ClipLinkState> shared, ClipEngineFactory factory, cb::SecureProbe probe) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The captures are copies or moved in, so the link state and the stop flag stay alive as long as
  // the thread does, whatever the caller lets go of.
  auto body = [shared, factory = std::move(factory), probe = std::move(probe), stop] {
    std::unique_ptr<ClipEngine> engine;
    // Both queues are looked up once, so the link's queue pointers must not be replaced while the
    // thread runs.
    auto& requests = *shared->requests;
    auto& messages = *shared->messages;
    while (!stop->load()) {
      // A closed queue ends the thread just as the stop flag does; a timeout falls through to the
      // engine step below.
      auto next = requests.recv(kItemWait);
      if (next.status == runtime::RecvStatus::closed) break;
      if (next) {
        auto& r = *next;
        bool delivered = false;
        switch (r.head.kind) {
          case helper::kSessionStart:
            // The old engine goes before the factory is called, so two clipboard windows of this
            // thread never exist side by side, even if a start arrives without an end before it.
            engine.reset();
            // The old session's pastes fail from here on.
            install_paste_worker(*shared, nullptr);
            // Direction 0 leaves the session without an engine. The break leaves the switch, not
            // the loop: later requests find no engine and are ignored, except that data requests
            // are still refused.
            if ((r.head.b & 3) == 0) break;
            engine = factory(engine_state_for(r));
            if (!engine) {
              ZV_WARN(kAgentLog, "clipboard: поток буфера агента не поднялся",
                      log::text("outcome", "unavailable"));
              (void)send_to_service(messages, message_of(hub::kUnavailable));
            } else if ((r.head.c & 2) != 0) {
              auto worker = std::make_shared<PasteWorker>(shared->messages);
              // Engine and link state share one worker: the engine gets it as its paste source
              // first, then the link state, through which file pages and bytes reach it.
              engine->set_paste_source(worker);
              install_paste_worker(*shared, std::move(worker));
            }
            break;
          case helper::kSessionEnd:
            engine.reset();
            install_paste_worker(*shared, nullptr);
            break;
          case helper::kFileGroupPage:
          case helper::kTransferFailed:
          case helper::kFileBytes:
          case helper::kFileEnd:
          case helper::kFilesJobEnd:
            // These go to the worker without a look at the engine, as they carry on pastes already
            // under way. The request is moved, so r must not be read afterwards.
            deliver_to_paste_worker(*shared, std::move(r));
            break;
          case helper::kFileGroupBegin:
            if (engine) (void)engine->deliver_clip_input(cb::in::PeerFileGroup{r.head.w1});
            break;
          case helper::kLockChanged:
            // The request carries no lock state that is used here; the probe is asked when the
            // request is handled, so the engine gets the state of that moment.
            if (engine && probe) (void)engine->deliver_clip_input(cb::in::SecureDesktop{probe()});
            break;
          case helper::kFormatList:
            if (engine && list_of(r))
              (void)engine->deliver_clip_input(cb::in::PeerOffer{*list_of(r)});
            break;
          case helper::kClipData:
            // An envelope that is missing or of another type is dropped without an answer.
            if (engine && r.envelope)
              if (auto* d = std::get_if<proto::ClipboardData>(&*r.envelope))
                (void)engine->deliver_clip_input(cb::in::PeerData{r.head.w1, std::move(*d)});
            break;
          case helper::kTransferAborted:
            if (engine)
              (void)engine->deliver_clip_input(cb::in::TransferStopped{r.head.w1, r.head.w2});
            break;
          case helper::kDataRequest:
            if (engine && r.envelope)
              if (auto* q = std::get_if<proto::ClipboardDataRequest>(&*r.envelope))
                delivered = engine->deliver_clip_input(cb::in::PeerRequest{std::move(*q)});
            // Still false when there is no engine, no envelope or one of the wrong type, or when
            // the engine didn't take the request. All of these end in a refusal, so that the
            // asking side gets an answer.
            if (!delivered) {
              ZV_INFO(kAgentLog, "clipboard: request refused — no clipboard thread",
                      log::text("direction", "to_client"), log::text("outcome", "unavailable"));
              auto e = message_of(hub::kRequestError);
              e.head.w2 = cb::kClipRefused;
              (void)send_to_service(messages, std::move(e));
            }
            break;
          case helper::kRequestRefused:
            if (engine) (void)engine->deliver_clip_input(cb::in::PeerRefusal{r.head.w2});
            break;
          case helper::kFileListAnswer:
            if (engine)
              (void)engine->deliver_clip_input(cb::in::FilesWalked{r.head.w1, walk_result_of(r)});
            break;
          case helper::kSyncSwitch:
            if (engine) (void)engine->deliver_clip_input(cb::in::Pause{r.head.b != 0});
            break;
          default:
            break;
        }
      }
      // Runs after a timeout as well as after a request, since the engine can have outputs and the
      // paste worker needs its tick when the service sends nothing.
      if (engine) engine_step(*shared, *engine);
    }
    // Same teardown as for a session end, for a loop that stopped in the middle of a session.
    engine.reset();
    install_paste_worker(*shared, nullptr);
  };
  auto thread = runtime::EdgeThread::start(runtime::EdgeThreadOptions{.name = "zv-clipboard-agent"},
                                           std::move(body));
  if (!thread) {
    ZV_ERROR(kAgentLog, "clipboard: поток агента не запустился",
             log::text("error", thread.error().message()));
    return std::nullopt;
  }
  return ClipboardAgentHandle(std::move(stop), std::move(*thread));
}

}  // namespace zv::host::service::clip
