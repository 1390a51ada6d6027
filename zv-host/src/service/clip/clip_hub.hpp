#pragma once
// The clipboard hub of one viewer session: the session's clipboard state (`ClipSession`,
// behind one mutex), the hub thread "zv-clipboard-hub" that pumps the peer's messages every
// 50 ms at most, the start, restart and stop of a clipboard session, the three send paths
// (to the peer, to the viewer within a 4 MiB budget of unwritten control bytes, to the viewer
// directly), the bookkeeping of the viewer's requests and of the peer's transfers, and the
// two routers that apply the session's direction, pause and peer state to every message.
//
//   auto s = std::make_shared<ClipSession>(link, configured_direction);
//   auto hub = spawn_clipboard_hub(s);                   // the session runner keeps it
//   { std::lock_guard l(s->mu); start_clip_session(*s, true, 3, limit, false); }
//   { std::lock_guard l(s->mu); auto r = handle_client_clip_message(*s, true, msg); }
//
// Every operation below that takes a `ClipSession&` expects its mutex to be held. Channel-8
// streams of both directions are in clip_streams.hpp.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/clip/clip_files.hpp"
#include "service/clip/clip_link.hpp"
#include "service/clip/host_files.hpp"
#include "service/video/bulk.hpp"
#include "zv/base/shared_bytes.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_io.hpp"
#include "zv/transport/channel/stream_channel.hpp"

namespace zv::host::service::clip {

inline constexpr std::uint8_t kToHost = 1;
inline constexpr std::uint8_t kToClient = 2;
inline constexpr std::uint32_t kRefused = 0x0110;
inline constexpr std::uint32_t kTooLarge = 0x0111;
inline constexpr std::uint32_t kUnknownChannel = 0x0011;
inline constexpr std::uint32_t kFlowViolationCode = 0x0016;
inline constexpr std::uint64_t kViewerBudget = 4194304;
inline constexpr std::size_t kPendingRequests = 32;
inline constexpr std::uint64_t kCollectionLimit = 67240064;
inline constexpr std::uint32_t kMaxInboundStreams = 4;
inline constexpr std::uint32_t kFilesFormat = 6;

// One transfer of the peer's data for the viewer: the clip frames of one transaction.
struct ClipTransfer {
  SharedBytes payload;
  std::uint32_t tid = 0;
  bool answers_request = false;
  std::uint64_t serial = 0;
};

struct ClipSendCell {
  std::mutex mu;
  bool busy = false;
  std::optional<ClipTransfer> waiting;
};

using StopSender = std::shared_ptr<runtime::Channel<std::uint32_t>>;

struct InboundClipStreams {
  struct Expected {
    bool present = false;
    std::uint32_t tid = 0;
    std::uint32_t format = 0;
    std::uint64_t min_serial = 0;
  };
  std::mutex a;  // expected
  Expected expected;
  std::mutex b;  // bindings
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, StopSender>> bindings;
  std::atomic<std::uint32_t> active{0};
  std::atomic<std::uint64_t> serial{0};
};

// What host-opened channel-8 streams need: the connection, where tasks run, the P6 slot the
// pacing thread writes from, and how the connection is closed.
struct ClipStreamContext {
  transport::TransportConnectionPtr connection;
  runtime::TaskScope* scope = nullptr;
  std::shared_ptr<ClipboardSlot> slot;
  std::function<void(std::uint32_t code, std::string_view reason)> close;
};

// The members the session shares with its stream tasks, each with its own lock or atomic.
struct ClipShared {
  std::optional<ClipStreamContext> streams;
  std::atomic<std::uint64_t> transfer_counter{0};  // incremented under the P6 slot's lock
  std::mutex no_slot_mu;                           // stands in for the slot lock without one
  ClipSendCell cell;
  InboundClipStreams inbound;
  std::optional<session::FrameSender> control_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> control_budget =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The viewer's files pasted on the host (clip_files.hpp).
  std::shared_ptr<ClipFilesState> client_files = std::make_shared<ClipFilesState>();

  std::mutex& slot_mu() { return streams && streams->slot ? streams->slot->mu : no_slot_mu; }
};

struct ClipCollection {
  std::vector<std::uint8_t> buffer;
  std::uint32_t tid = 0;
  std::uint32_t format = 0;
  bool answers_request = false;
};

struct ClipSession {
  ClipSession(std::shared_ptr<ClipLinkState> link, std::uint8_t configured_direction);

  std::mutex mu;
  std::shared_ptr<ClipLinkState> link;
  std::uint64_t seen_version = ~std::uint64_t{0};
  std::optional<std::pair<std::string, std::uint32_t>> peer_user;

  bool started = false;
  bool clipboard_supported = false;
  bool no_peer = false;
  bool paused = false;
  bool peer_unavailable = false;
  bool unavailable_warned = false;
  bool budget_warned = false;
  std::uint8_t configured_direction = 0;
  std::uint8_t direction = 0;

  std::uint32_t format_limit = 0;
  std::uint32_t formats = 0;
  std::uint32_t after_tid = 0;
  std::uint32_t max_file_entries = 0;
  std::uint64_t max_file_bytes = 0;

  std::deque<std::pair<std::uint32_t, std::uint32_t>> pending_requests;
  std::optional<ClipCollection> collection;
  std::uint64_t largest_collection = 0;
  struct PeerList {
    std::uint32_t tid = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
  };
  std::optional<PeerList> last_peer_list;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> handed_over;
  std::optional<std::uint32_t> send_task_marker;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> undelivered_transfers;
  std::optional<std::string> close_reason;

  HostFilesState host_files;
  std::shared_ptr<ClipShared> shared = std::make_shared<ClipShared>();
};

// The hub thread's handle; dropping it stops the thread and joins it.
class ClipboardHub {
 public:
  ClipboardHub(std::shared_ptr<std::atomic<bool>> stop, runtime::EdgeThread thread);
  ClipboardHub(ClipboardHub&&) noexcept = default;
  ClipboardHub& operator=(ClipboardHub&&) noexcept = default;
  ~ClipboardHub();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  runtime::EdgeThread thread_;
};

std::optional<ClipboardHub> spawn_clipboard_hub(std::shared_ptr<ClipSession> session);

// ---- session lifecycle (mutex held) ----
bool start_clip_session(ClipSession& s, bool clipboard_supported, std::uint8_t direction,
                        std::uint32_t format_limit, bool paused);
void restart_clip_session(ClipSession& s, std::string_view reason);
bool check_clip_peer(ClipSession& s);
// The end of the viewer session.
void stop_clip_session(ClipSession& s);

// ---- send paths ----
bool queue_to_clip_helper(RequestQueue& requests, ipc::ClipRequest item);
bool send_to_viewer_budgeted(ClipSession& s, const proto::ControlMessage& message);
void send_to_viewer_direct(const std::optional<session::FrameSender>& control_tx,
                           const proto::ControlMessage& message);
void send_clip_error_direct(const std::optional<session::FrameSender>& control_tx,
                            std::uint32_t code);

// ---- requests and transfers ----
void push_pending_request(ClipSession& s, std::uint32_t tid, std::uint32_t format);
void answer_oldest_request(ClipSession& s, std::uint32_t code);
bool take_pending_request(ClipSession& s, std::uint32_t tid, std::uint32_t format);
void send_unavailable_error(ClipSession& s);
void reply_clip_error(ClipSession& s, const ClipCollection& c, std::string_view outcome,
                      bool budgeted);
void collect_peer_data(ClipSession& s, const proto::ClipboardData& chunk, bool answers_request);
void hand_over_transfer(ClipSession& s, std::vector<std::uint8_t> payload, std::uint32_t tid,
                        std::uint32_t format, bool answers_request);
void send_clip_reset(ClipSession& s, bool budgeted);
void reset_transfer_if_current(ClipSession& s, std::uint32_t tid, std::uint32_t format);
void set_expected_transfer(InboundClipStreams& inbound, std::uint32_t tid, std::uint32_t format);
void send_stop_code(const StopSender& stop, std::uint32_t code);

// ---- routing ----
// Not a clipboard message: false; handled: true; a violation: its text (close with 22).
std::expected<bool, std::string> handle_client_clip_message(ClipSession& s, bool host_active,
                                                            const proto::ControlMessage& message);
void handle_peer_message(ClipSession& s, const ipc::ClipMessage& item);
void close_for_flow_violation(ClipSession& s, std::string_view reason);

// The item of a HelperSessionStart as the hub fills it.
ipc::ClipRequest session_start_item(const ClipSession& s);

}  // namespace zv::host::service::clip
