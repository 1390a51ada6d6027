/*
 * Runs one viewer session against a host, from the command line to an exit value and a summary.
 * run() connects directly or through a relay, checks the host's key, builds the receivers and the
 * state machine, then starts the worker threads and waits on one condition variable for
 * activation, an end or a wish to leave. The Control thread turns stream bytes into state machine
 * events, and carry_out() performs the actions that result. fsm_mu_ guards the state machine, mu_
 * the flags and counts the main thread waits for; where both are held, fsm_mu_ is taken first.
 */
#include "zv/probe/viewer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "zv/base/clock.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/input/input_records.hpp"
#include "zv/platform/random.hpp"
#include "zv/probe/audio.hpp"
#include "zv/probe/video.hpp"
#include "zv/proto/control.hpp"
#include "zv/proto/hotpath/messages.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin_responder.hpp"
#include "zv/transport/channel/datagram_channel.hpp"
#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/endpoint.hpp"
#include "zv/transport/path/addr.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/path_task.hpp"
#include "zv/transport/path/relay_bind.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/quic.hpp"

#include "words.hpp"

namespace zv::probe {

namespace {

using namespace std::chrono_literals;
namespace quic = transport::quic;
using Clock = quic::Clock;

// parse_command_line() appends this text to every error it returns, so a new option has to be
// added both here and in its chain of comparisons.
constexpr std::string_view kUsage =
    "использование: zv-probe-viewer (--connect АДРЕС:ПОРТ | --relay-offer СТРОКА) [--fingerprint "
    "ZV1-…] [--seconds N] "
    "[--frames N] [--script \"move 100 200; click 1; type \\\"abc\\\"\"] [--per-frame] "
    "[--y4m ФАЙЛ] [--png-every N ПАПКА] [--x509] [--key ФАЙЛ] [--bind IP] [--no-audio] "
    "[--audio-keepalive] [--audio-ogg ФАЙЛ] [--audio-frames] [--key-file ФАЙЛ] "
    "[--send ПУТЬ… | --send-manifest ФАЙЛ] [--stay] [--block-size N] [--resume-key HEX] "
    "[--send-kbps N] "
    "[--drop-stream-after N] [--files-directions N] [--clip-text ТЕКСТ] [--clip-data ВИД ФАЙЛ] "
    "[--clip-first-tid N] "
    "[--clip-get ПАПКА] [--clip-files ПУТЬ…] [--clip-files-cancel-after N] "
    "[--clip-files-stall-after N] [--clip-sync-off] [--switch-display N] [--resolution ШxВ] "
    "[--codec h264|hevc] [--ltr] [--avc444] [--drop-frame N]\n"
    "PIN берётся из ZV_CLIENT_PIN";

// The state machine's clock and keep-alives need a tick at least this often.
constexpr auto kTick = 200ms;
// How long a close of our own waits, so that what was queued before it still leaves.
constexpr auto kCloseDelay = 250ms;
constexpr auto kCloseAfterPeerError = 2s;
// Clock probes (Ping with a reply) to map the host's clock onto ours: every 100 ms for the
// first 2 s of the session, then every second.
constexpr std::uint64_t kProbeFastNs = 100'000'000, kProbeSlowNs = 1'000'000'000;
constexpr std::uint64_t kProbeFastSpanNs = 2'000'000'000;
// How long the script waits for the first decoded frame before it starts all the same.
constexpr auto kScriptWaitForVideo = 1500ms;
// Feature bits the viewer asks for beyond the mandatory ones: one FrameMeta per frame (the
// host's capture stamp for the latency) and Nacks taken as Repair datagrams.
constexpr std::uint64_t kFeatureFrameMeta = std::uint64_t{1} << 8;
constexpr std::uint64_t kFeatureNackDatagrams = std::uint64_t{1} << 55;
// Sound in the session, and keepalive frames during the host's silence.
constexpr std::uint64_t kFeatureAudio = std::uint64_t{1} << 19;
constexpr std::uint64_t kFeatureAudioKeepalive = std::uint64_t{1} << 37;
// File transfer and resumable file jobs.
constexpr std::uint64_t kFeatureFiles = std::uint64_t{1} << 18;
constexpr std::uint64_t kFeatureFileResume = std::uint64_t{1} << 39;
// Clipboard synchronisation, and files through the clipboard.
constexpr std::uint64_t kFeatureClipboard = std::uint64_t{1} << 16;
constexpr std::uint64_t kFeatureClipboardFiles = std::uint64_t{1} << 17;
// Switching the captured display, and the stream at the viewer's own size.
constexpr std::uint64_t kFeatureMultiDisplay = std::uint64_t{1} << 23;
constexpr std::uint64_t kFeatureStreamResolution = std::uint64_t{1} << 51;
// Long-term references, and an AVC444 pair recombined by the viewer with its aux stream.
constexpr std::uint64_t kFeatureLtr = std::uint64_t{1} << 9;
constexpr std::uint64_t kFeatureAvc444Recombine = std::uint64_t{1} << 13;
constexpr std::uint64_t kFeatureAuxStream = std::uint64_t{1} << 52;
// msg_type of the control messages the viewer reads itself.
constexpr std::uint16_t msg_type_index(std::size_t index) {
  // The position in kControlMsgTypes is taken to be the position of the same message in
  // ControlMessageVariant. A bad index fails to compile because the results are constants; a table
  // shifted against the variant would still compile, which is why the first and last alternatives
  // are asserted below.
  return proto::kControlMsgTypes[index];
}
constexpr std::uint16_t kCodecSwitchType = msg_type_index(12);
constexpr std::uint16_t kFrameMetaType = msg_type_index(14);
// These two numbers are written out and not looked up in the table, so they do not follow a change
// of it.
constexpr std::uint16_t kStreamResolutionStateType = 104;
constexpr std::uint16_t kDisplaySwitchStateType = 105;
constexpr std::uint16_t kPlatformStatusType = msg_type_index(proto::kControlMsgTypes.size() - 1);
constexpr std::uint16_t kPathCandidatesType = msg_type_index(0);
// The index of the DisplayList among the control messages.
constexpr std::size_t display_list_index() {
  // The fold over || stops at the first alternative whose type matches and leaves its index in
  // found. The message has to be in the variant: without a match the result stays 0, which is the
  // index of PathCandidates.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    ((std::is_same_v<std::variant_alternative_t<I, proto::ControlMessageVariant>,
                     proto::DisplayList>
          ? (found = I, true)
          : false) ||
     ...);
    return found;
  }
  (std::make_index_sequence<std::variant_size_v<proto::ControlMessageVariant>>{});
}
constexpr std::uint16_t kDisplayListType = msg_type_index(display_list_index());
static_assert(std::is_same_v<std::variant_alternative_t<0, proto::ControlMessageVariant>,
                             proto::PathCandidates>);
// Through a relay the viewer exchanges direct-path candidates with the host.
constexpr std::uint64_t kFeaturePathCandidates = std::uint64_t{1} << 50;
static_assert(std::is_same_v<std::variant_alternative_t<proto::kControlMsgTypes.size() - 1,
                                                        proto::ControlMessageVariant>,
                             proto::PlatformStatus>);

// One session: the connection, its channels and the threads that serve them (the Control
// stream's, the video's and the script's).
class ProbeSession final : public SessionControl {
 public:
  // The options, the print function and the hooks are kept by reference, so they must outlive the
  // session. run_probe_session() ensures this by holding the session as a local of the call that
  // received them.
  ProbeSession(const ProbeOptions& o, const std::function<void(std::string_view)>& print,
               const ProbeHooks& hooks)
      : o_(o), print_(print), h_(hooks) {}
  ~ProbeSession() override;
  ProbeExit run();
  SessionEnd& end() { return end_; }

  // SessionControl
  bool send_control(const proto::ControlMessage& message) override;
  // Sets a flag and returns at once; the goodbye itself is done by the main thread in run(), so
  // this can be called from a hook or another thread.
  void leave() override { request_quit(); }
  SessionFigures figures() override;
  std::expected<void, std::string> start_send_job(
      std::uint32_t job, const std::vector<std::filesystem::path>& paths,
      std::function<void(const SendJobUpdate&)> updates) override;
  bool send_job(std::uint32_t job, SendJobOp op) override;

 private:
  // Lines come from several threads and are passed on one at a time. The mutex is not recursive,
  // so the print function must not call back into something that prints, such as leave().
  void say(std::string_view line) {
    std::lock_guard lock(print_mu_);
    print_(line);
  }
  ProbeExit connect();
  ProbeExit bind_relay(const sockaddr_storage& local);
  bool client_key_seed(std::array<std::uint8_t, 32>& seed);
  bool send_control(std::vector<std::uint8_t> bytes);
  void carry_out(const session::FsmActions& actions);
  void control_loop(std::stop_token stop);
  void take_control_frame(std::span<const std::uint8_t> frame, std::uint64_t now);
  void on_activated();
  void run_script();
  void read_commands(std::stop_token stop);
  void request_quit();
  void read_host_streams(std::stop_token stop);
  void read_audio(std::stop_token stop);
  void send_files(std::stop_token stop);
  void start_candidates();
  void step_candidates();

  const ProbeOptions& o_;
  const std::function<void(std::string_view)>& print_;
  const ProbeHooks& h_;
  std::mutex print_mu_;
  // Filled in by the main thread and by the Control thread during the session; the caller takes it
  // through end() once run() has returned and the threads are joined.
  SessionEnd end_;
  // Receive jobs started through the control, each with its thread (under jobs_mu_).
  std::mutex jobs_mu_;
  // Entries stay after their job has ended, so a job number can be used once in a session. The map
  // and the job's thread share ownership of the sender.
  std::map<std::uint32_t, std::shared_ptr<FileSender>> jobs_;
  std::vector<std::jthread> job_threads_;

  // Relay mode: the ticket holder's key (the relay leg task signs its REBINDs with it, so it
  // outlives that task's run time), the run time of the relay bind (it outlives everything
  // that uses the bound path socket, so it comes next) and that socket; the candidate
  // exchange (under fsm_mu_) and the send epoch last printed.
  std::optional<identity::DeviceIdentity> relay_holder_;
  std::optional<runtime::Runtime> relay_rt_;
  std::shared_ptr<transport::path::PathSocket> relay_socket_;
  std::optional<transport::path::CandidateExchange> candidates_;
  std::uint32_t path_epoch_seen_ = 0;
  std::shared_ptr<quic::Endpoint> endpoint_;
  // The Ed25519 public key of the key presented in TLS: the Hello names the viewer by it.
  std::array<std::uint8_t, 32> device_key_{};
  quic::Connection quic_;
  transport::TransportConnectionPtr conn_;
  // The Control stream is written by the state machine, the video receiver, the clipboard, the
  // script and the file jobs. The mutex lets one message go in at a time, so their bytes do not
  // mix; reading the stream does not take it.
  std::mutex send_mu_;
  transport::StreamChannel control_;
  std::optional<transport::DatagramChannel> video_, repair_, audio_;
  std::unique_ptr<AudioReceiver> audio_receiver_;
  std::shared_ptr<SessionClock> clock_ = std::make_shared<SessionClock>();
  std::unique_ptr<VideoReceiver> receiver_;
  std::unique_ptr<ProbeClipboard> clipboard_;

  // Guards the state machine, the candidate exchange and the pending close. It may be held when
  // mu_, send_mu_, jobs_mu_ or print_mu_ is taken, but must not be requested by a thread that
  // already holds mu_, because carry_out() takes the two in the opposite order.
  std::mutex fsm_mu_;
  std::optional<session::SessionFsm> fsm_;
  struct ScheduledClose {
    Clock::time_point at;
    std::uint32_t code = 0;
    std::string reason;
  };
  std::optional<ScheduledClose> close_due_;  // under fsm_mu_
  // Advanced by one for each clock probe; being 16 bits wide, it wraps from 0xFFFF to 0.
  std::uint16_t probe_seq_ = 0x8000;
  std::uint64_t next_probe_ns_ = 0;

  // The end of the session and what the main thread waits for.
  std::mutex mu_;
  std::condition_variable cv_;
  // active_ is set once by on_activated() and stays set. ended_ means the Control stream is over;
  // own_end_ means the state machine has asked for a close, which may still be waiting for its
  // delay.
  bool active_ = false, ended_ = false, own_end_ = false;
  bool leaving_ = false;  // the session's end is the viewer's own choice
  std::uint64_t decoded_ = 0;
  // The longest time between two decoded frames.
  std::optional<Clock::time_point> last_decoded_at_;
  std::chrono::milliseconds longest_gap_{0};
  // Counted from the start of the session and not reset, which decides how a script's wait for
  // sound behaves.
  std::uint64_t audio_datagrams_ = 0;
  std::atomic<std::uint64_t> audio_count_{0};  // the same, for figures() without mu_
  bool quit_requested_ = false;                // "quit" from the script or the standard input
  std::uint64_t active_at_ns_ = 0;
  // The area that script pointer positions are scaled to, set by on_activated() before active_
  // wakes the main thread, and so before the script can start.
  std::uint32_t width_ = 0, height_ = 0;
  std::unique_ptr<FileSender> sender_;
  bool files_done_ = false, files_ok_ = false;  // under mu_
  // Bytes of the host's diagnostic bulk stream 9/0xFFFF, read and dropped.
  std::atomic<std::uint64_t> bulk_bytes_{0};
};

// The streams the host opens (pointer shapes, the diagnostic bulk stream) are read and their
// bytes dropped, so that none of them holds the host back by flow control.
void ProbeSession::read_host_streams(std::stop_token stop) {
  // Each stream gets a reader thread. Leaving this function destroys the vector, and the
  // destructor of a jthread requests a stop and joins, so no reader outlives the call.
  std::vector<std::jthread> readers;
  while (!stop.stop_requested()) {
    // The 100 ms deadline bounds how long a stop request goes unnoticed. Running into it is
    // normal, so a failed accept ends the loop only when the connection is closed.
    auto ch = transport::accept_stream_channel(*conn_, Clock::now() + 100ms);
    if (!ch) {
      if (quic_.is_closed()) return;
      continue;
    }
    // tag() is optional, and an absent tag compares unequal to 0xFFFF, so a Files stream without
    // one is read and dropped without being counted as bulk.
    const bool bulk = ch->channel() == transport::Channel::Files && ch->tag() == 0xFFFF;
    // A Files stream is offered to the clipboard only when it has a tag other than the bulk one
    // and the clipboard says it wants it. Any other Files stream falls through to the dropping
    // reader at the end of the loop.
    if (ch->channel() == transport::Channel::Files && !bulk && clipboard_ && ch->tag() &&
        clipboard_->wants_files_stream(*ch->tag())) {
      readers.emplace_back([this, c = std::move(*ch)](std::stop_token st) mutable {
        clipboard_->read_files_stream(c, st);
      });
      continue;
    }
    if (ch->channel() == transport::Channel::Clipboard && clipboard_) {
      readers.emplace_back([this, c = std::move(*ch)](std::stop_token st) mutable {
        clipboard_->read_host_stream(c, st);
      });
      continue;
    }
    // The channel is moved into the lambda, so the thread owns its stream. An error from the read
    // ends the reader, while an empty result is a timeout and leads to the next turn.
    readers.emplace_back([this, bulk, c = std::move(*ch)](std::stop_token st) mutable {
      while (!st.stop_requested()) {
        auto r = transport::recv_on_stream_channel(c, Clock::now() + 100ms, st);
        if (!r) return;
        if (*r && bulk) bulk_bytes_.fetch_add((*r)->size(), std::memory_order_relaxed);
      }
    });
  }
}

// The client key's seed: from the key file when one is named (made there with a fresh seed,
// owner-only, on first use), else fresh.
bool ProbeSession::client_key_seed(std::array<std::uint8_t, 32>& seed) {
  if (o_.key_file) {
    // The first 32 bytes of an existing file are the seed and anything after them is ignored. A
    // shorter file fails the read, and what it left in the array is overwritten by the random
    // bytes below.
    std::ifstream in(*o_.key_file, std::ios::binary);
    if (in && in.read(reinterpret_cast<char*>(seed.data()), seed.size()) &&
        in.gcount() == static_cast<std::streamsize>(seed.size()))
      return true;
  }
  if (!platform::system_random(seed)) {
    say("probe: нет случайных байтов для ключа клиента");
    return false;
  }
  if (!o_.key_file) return true;
  // O_EXCL makes the open fail when the file is already there, so a key file is not overwritten. A
  // file of 10 bytes, for example, is too short to be read above and then stops the connection
  // here with a message.
  const int fd = ::open(o_.key_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, seed.data(), seed.size()) != static_cast<ssize_t>(seed.size())) {
    if (fd >= 0) ::close(fd);
    say(fmt::format("probe: файл ключа {} не записан", o_.key_file->string()));
    return false;
  }
  ::close(fd);
  return true;
}

namespace {
// Wraps a socket that is already open in the awaitable form that bind_relay_over_udp() takes. The
// parameter is passed by value, so the coroutine's frame holds its own reference to the socket.
transport::path::PendingSessionSocket ready_socket(std::shared_ptr<transport::path::UdpSocket> s) {
  co_return s;
}
}  // namespace

// Relay mode: slot 0 of the offer's relay session bound over raw UDP from `local`, and a
// client endpoint over the bound path socket.
ProbeExit ProbeSession::bind_relay(const sockaddr_storage& local) {
  namespace path = transport::path;
  const RelayOffer& offer = *o_.relay_offer;
  auto rt = runtime::Runtime::start({.name = "zv-probe-relay", .workers = 1, .blocking = 2});
  if (!rt) {
    say("probe: run time для relay не запущен");
    return ProbeExit::Failure;
  }
  // The run time is stored in the member before anything is started on it, because the relay tasks
  // go on running there after this method has returned.
  relay_rt_.emplace(std::move(*rt));
  auto sock = path::UdpSocket::bind(local);
  if (!sock) {
    say(fmt::format("probe: клиентский сокет не открыт: {}", sock.error().message()));
    return ProbeExit::Failure;
  }
  const identity::Seed key_seed{std::span<const std::uint8_t, 32>(offer.seed)};
  // The holder is built from the offer's seed and kept in the member. The signer below captures it
  // by reference and is handed on to the relay attach task, so relay_holder_ must not be reset or
  // filled again while that task can run.
  const auto& holder = relay_holder_.emplace("/nonexistent/relay-key", key_seed);
  const path::RelaySigner sign = [&holder](std::span<const std::uint8_t> b) {
    return identity::sign_with_device_key(holder, {}, b);
  };
  const auto body = path::make_bind_body(offer.ticket, holder.public_key(), sign);
  // Blocks the calling thread until the bind has succeeded or failed. A failure has its own exit
  // value, RelayNotBound, so that a caller can tell it from a host that does not answer.
  auto bound =
      runtime::block_on(*relay_rt_, path::bind_relay_over_udp(offer.relay, ready_socket(*sock),
                                                              body, path::RelaySlot::Initiator));
  if (!bound) {
    say(fmt::format("probe: relay {} не привязал: {}", quic::address_text(offer.relay),
                    bound.error().message()));
    return ProbeExit::RelayNotBound;
  }
  relay_socket_ = std::move(*bound);
  // The session starts on the relay path; step_candidates() reports a later switch through the
  // same hook.
  if (h_.path) h_.path(PathKind::Relay);
  const auto here = relay_socket_->local_address();
  say(fmt::format("relay: привязан session_tag={} peer_bound={} local={}",
                  relay_socket_->state()->session_tag,
                  relay_socket_->state()->peer_bound.load() ? 1 : 0,
                  here ? quic::address_text(*here) : std::string()));
  // A new session socket reaches the relay by REBIND, signed with the ticket holder's key
  // under the relay session's id.
  path::start_relay_attach(relay_rt_->context().get_executor(), *relay_socket_, offer.session_id,
                           holder.public_key(), sign);
  quic::EndpointOptions opts;
  opts.keep_fixed_bit = true;
  auto ep = quic::Endpoint::over_socket(relay_socket_, std::move(opts));
  if (!ep) {
    say(fmt::format("probe: клиентский сокет не открыт: {}", ep.error().message()));
    return ProbeExit::Failure;
  }
  endpoint_ = *ep;
  return ProbeExit::Ok;
}

// Relay mode: everything that holds the bound path socket goes first, and its tasks (they
// end on the run time once the socket is gone) are given a moment before the run time
// stops, so that nothing of the session is left behind.
ProbeSession::~ProbeSession() {
  // Without a relay socket there are no tasks on a run time to wait for, and the members go in the
  // usual reverse order of declaration.
  if (!relay_socket_) return;
  // Held weakly so that the wait at the end can see the last owner go; a shared_ptr here would
  // keep the state alive and make that wait run its full length.
  const std::weak_ptr<transport::path::RelayState> state = relay_socket_->state();
  candidates_.reset();
  receiver_.reset();
  audio_receiver_.reset();
  clipboard_.reset();
  sender_.reset();
  video_.reset();
  repair_.reset();
  audio_.reset();
  control_ = {};
  conn_.reset();
  quic_ = {};
  endpoint_.reset();
  relay_socket_.reset();
  // Waits at most 200 times 10 ms, that is 2 s, and stops as soon as the last owner of the relay
  // state has let go. After that the run time is destroyed with the remaining members.
  for (int i = 0; i < 200 && !state.expired(); ++i) std::this_thread::sleep_for(10ms);
}

// Relay mode: the viewer's own candidate exchange on the bound path socket, keyed by the
// relay session's id; its generations go out on the Control stream.
void ProbeSession::start_candidates() {
  namespace path = transport::path;
  auto src = path::system_exchange_sources(quic_, o_.relay_offer->session_id);
  src.start_path_task =
      [ex = relay_rt_->context().get_executor()](const std::shared_ptr<path::RelayState>& st) {
        path::start_path_task(ex, st);
        return true;
      };
  // Called by the exchange when it has a generation to send. A false result reports that the
  // message could not be encoded or did not go into the Control stream.
  src.control = [this](const proto::PathCandidates& c) {
    auto bytes = proto::encode_control_envelope(proto::ControlMessage{c});
    if (!bytes) return false;
    say(fmt::format("свои кандидаты пути: gen={} cands={}", c.gen, c.cands.size()));
    return send_control(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  };
  // Stays 0 when the socket cannot tell its own address; the exchange is then created without a
  // known local port.
  std::uint16_t port = 0;
  if (const auto local = relay_socket_->local_address()) port = quic::address_port(*local);
  candidates_.emplace(relay_socket_->state(), std::move(src), port);
}

// Called with fsm_mu_ held on each turn of the Control stream: our next generation once the
// host has let us in (before its AuthResult any other message closes the session; without
// bit 50 on both sides nothing goes out), and a line for every switch of the path socket's
// send target.
void ProbeSession::step_candidates() {
  if (!candidates_) return;
  // In these three states the host has accepted the viewer. In an earlier state nothing is sent
  // here, but the check of the path below still runs.
  const auto state = fsm_->state();
  if (state == session::SessionState::ClientAwaitDisplayList ||
      state == session::SessionState::ClientAwaitSessionConfig ||
      state == session::SessionState::ClientActive)
    candidates_->send_path_candidates(fsm_->common_features(), transport::path::Clock::now());
  const auto& st = *relay_socket_->state();
  // The epoch is compared with the one last printed, which starts at 0, so the initial relay path
  // gives no line here. A change is reported once, however many turns pass before the next one.
  const auto epoch = st.send_epoch.load();
  if (epoch == path_epoch_seen_) return;
  path_epoch_seen_ = epoch;
  // A slot that holds an address means datagrams go directly to that address; an empty result
  // means they go through the relay.
  const auto to = transport::path::unpack_address(st.send_slot.load());
  say(fmt::format("путь: epoch={} path={}", epoch, to ? quic::address_text(*to) : "relay"));
  if (h_.path) h_.path(to ? PathKind::Direct : PathKind::Relay);
}

// The host's audio datagrams, until the session ends.
void ProbeSession::read_audio(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // An error ends the thread, while an empty result is only the 100 ms timeout that lets the
    // loop look at its stop token.
    auto got = transport::recv_channel_datagram(*audio_, Clock::now() + 100ms, stop);
    if (!got) return;
    if (!*got) continue;
    const auto& e = **got;
    // The transport's own receive stamp is preferred, since it does not include the delay until
    // this thread ran; a stamp of 0 means there is none, and the present time is used.
    audio_receiver_->take_datagram(e.payload,
                                   e.received_at.value ? e.received_at.value : mono_now_ns());
    {
      // The count changes under mu_ because the script waits on it through cv_; an update outside
      // the lock could slip in between the script's check and its sleep and be missed. The atomic
      // copy is for figures().
      std::lock_guard lock(mu_);
      ++audio_datagrams_;
      audio_count_.store(audio_datagrams_, std::memory_order_relaxed);
    }
    cv_.notify_all();
  }
}

// Sets up the endpoint, the viewer's key, TLS, the connection and the four session channels, in
// that order. On a result other than Ok, run() returns it at once, before any of its threads
// exist.
ProbeExit ProbeSession::connect() {
  // Through a relay the first datagrams go to the relay's address, so its family decides whether
  // the local wildcard is IPv4 or IPv6. A relay offer takes precedence over a host address when
  // both are set.
  const sockaddr_storage& target = o_.relay_offer ? o_.relay_offer->relay : o_.host;
  const sockaddr_storage local = o_.bind                        ? quic::make_address(*o_.bind, 0)
                                 : target.ss_family == AF_INET6 ? quic::make_address("::", 0)
                                                                : quic::make_address("0.0.0.0", 0);
  // Three sources fill this: the key file when one is named, the offer's own seed in relay mode
  // without a file, and fresh random bytes in direct mode without a file.
  std::array<std::uint8_t, 32> seed{};
  if (o_.relay_offer) {
    if (auto r = bind_relay(local); r != ProbeExit::Ok) return r;
    if (!o_.key_file) seed = o_.relay_offer->seed;
  } else {
    auto ep = transport::Endpoint::client(local);
    if (!ep) {
      say(fmt::format("probe: клиентский сокет не открыт: {}", ep.error().message()));
      return ProbeExit::Failure;
    }
    endpoint_ = *ep;
  }
  if ((!o_.relay_offer || o_.key_file) && !client_key_seed(seed)) return ProbeExit::Failure;
  auto id = transport::generate_self_signed_identity(transport::wrap_ed25519_seed(seed), o_.x509);
  // Has to come before the seed is cleared below, since the public key is derived from it. Both
  // the TLS identity and this key come from the same seed, so the Hello names the key that TLS
  // presented.
  device_key_ =
      identity::public_key_of_seed(identity::Seed(std::span<const std::uint8_t, 32>(seed)));
  // The local copy of the private seed is no longer needed once the identity and the public key
  // exist.
  std::fill(seed.begin(), seed.end(), 0);
  if (!id) {
    say(fmt::format("probe: ключ клиента не создан: {}", id.error().message()));
    return ProbeExit::Failure;
  }
  // TLS accepts whichever key the host presents and the observer records it. The decision about
  // that key is made by hand after the connect, and it has to stay ahead of the channels and the
  // handshake that carries the PIN's answer.
  auto observer = std::make_shared<transport::HostKeyObserver>();
  auto tls = transport::build_unpinned_client_config(*id, observer, transport::kSessionAlpn);
  if (!tls) {
    say(fmt::format("probe: TLS не настроен: {}", tls.error().message()));
    return ProbeExit::Failure;
  }
  // The host took the connection and closed it at once (busy, shutting down).
  const auto closed_at_once = [&](std::uint64_t code, const std::string& reason) {
    // No receiver or thread exists yet, so the result is filled in here and an otherwise empty
    // summary is printed. A reader of the output still gets its closing lines, and the exit value
    // follows from the host's code.
    end_.by = SessionEnd::By::Host;
    end_.close_code = code;
    end_.close_reason = reason;
    say(fmt::format("закрыто: code={} reason={} by=host", code, quote_text(reason)));
    ProbeSummary none;
    none.close_code = code;
    say(summary_line(none));
    return exit_for_host_close(code, reason);
  };
  // Over a relay the endpoint connects to a virtual address that stands for the host, and the
  // bound path socket carries the datagrams. Messages about an unreachable host name that same
  // address.
  const sockaddr_storage peer = o_.relay_offer ? transport::path::virtual_peer() : o_.host;
  auto c = endpoint_->connect(peer, Clock::now() + o_.connect_timeout, *tls);
  // An application close means a host did answer, so it is reported as the host's decision and not
  // as an unreachable host.
  if (!c && c.error().kind == quic::ErrorKind::ApplicationClosed)
    return closed_at_once(c.error().code, c.error().reason);
  if (!c) {
    say(fmt::format("probe: хост {} недоступен: {}", quic::address_text(peer),
                    c.error().message()));
    end_.unreachable = true;
    return ProbeExit::Unreachable;
  }
  quic_ = *c;
  // Without a recorded key there is nothing to compare or show, so the connection is closed rather
  // than used.
  const auto seen = observer->get();
  if (!seen) {
    say("probe: хост не предъявил ключ");
    quic_.close(0, "no host key");
    return ProbeExit::Failure;
  }
  const std::string text = transport::format_spki_fingerprint(*seen);
  say(fmt::format("отпечаток: {} pinned={}", text, o_.fingerprint ? 1 : 0));
  // A given fingerprint is checked before the hook is asked, so the hook cannot accept a key that
  // differs from it. A mismatch also sets host_key_refused, which separates it from other
  // failures.
  if (o_.fingerprint && *o_.fingerprint != *seen) {
    say(fmt::format("probe: ключ хоста {} не совпадает с заданным {}", text,
                    transport::format_spki_fingerprint(*o_.fingerprint)));
    quic_.close(0, "host key mismatch");
    end_.host_key_refused = true;
    return ProbeExit::Failure;
  }
  // The hook is optional; without one, and without a fingerprint, any key the host presented is
  // accepted here.
  if (h_.host_key && !h_.host_key(*seen)) {
    quic_.close(0, "host key refused");
    end_.host_key_refused = true;
    return ProbeExit::Failure;
  }
  if (!o_.relay_offer && h_.path) h_.path(PathKind::Direct);
  conn_ = transport::new_transport_connection(quic_, true,
                                              std::make_shared<transport::TransportCounters>());
  // The video channel is open before the handshake, so no early datagram is lost.
  auto v = transport::open_datagram_channel(*conn_, transport::Channel::Video);
  auto r = transport::open_datagram_channel(*conn_, transport::Channel::Repair);
  auto a = transport::open_datagram_channel(*conn_, transport::Channel::Audio);
  auto s = transport::open_stream_channel(*conn_, transport::Channel::Control);
  if (!v || !r || !a || !s) {
    // The host's close can come while the channels are being opened.
    if (auto info = quic_.close_info(); info && info->kind == quic::ErrorKind::ApplicationClosed)
      return closed_at_once(info->code, info->reason);
    say("probe: каналы сессии не открыты");
    return ProbeExit::Failure;
  }
  // The opened channels are moved into members because the threads started later in run() refer to
  // them there.
  video_.emplace(std::move(*v));
  repair_.emplace(std::move(*r));
  audio_.emplace(std::move(*a));
  control_ = std::move(*s);
  if (o_.relay_offer) start_candidates();
  return ProbeExit::Ok;
}

bool ProbeSession::send_control(std::vector<std::uint8_t> bytes) {
  // Held for the whole send. The result tells whether the channel took the message, not whether
  // the host has received it.
  std::lock_guard lock(send_mu_);
  return transport::send_on_stream_channel(control_,
                                           {transport::MessageKind::Stream,
                                            std::make_shared<const quic::Bytes>(std::move(bytes))})
      .has_value();
}

// Called with fsm_mu_ held.
void ProbeSession::carry_out(const session::FsmActions& actions) {
  // Actions are performed in the order the state machine gave them, so a Bye placed before a Close
  // is queued first. The result of a Send is not used: a broken connection shows itself when the
  // Control stream ends.
  for (const auto& a : actions) {
    if (const auto* s = std::get_if<session::action::Send>(&a)) {
      (void)send_control(s->bytes);
    } else if (const auto* c = std::get_if<session::action::Close>(&a)) {
      {
        // mu_ is held just for the flag and released before notifying, while fsm_mu_ stays held by
        // the caller. The flag is set as soon as the close is decided, ahead of the actual close.
        std::lock_guard lock(mu_);
        own_end_ = true;
      }
      cv_.notify_all();
      // What was queued before (a Bye) still leaves: the control thread closes the
      // connection a moment later. After the host's Error the host closes itself, with its
      // own code: that is waited for a little longer.
      const auto delay = fsm_->peer_error() ? kCloseAfterPeerError : kCloseDelay;
      // Only the time, code and reason are stored; control_loop() does the closing when the time
      // has come. A later Close action replaces an earlier one that is still pending.
      close_due_ = ScheduledClose{Clock::now() + delay, c->code, c->reason};
    } else if (std::holds_alternative<session::action::Activated>(a)) {
      on_activated();
    }
  }
}

void ProbeSession::on_activated() {
  const auto& cfg = fsm_->session_config();
  // Both sizes are 0 when there is no session configuration, and stay so unless the display list
  // below gives better ones.
  std::uint32_t w = cfg ? cfg->width : 0, h = cfg ? cfg->height : 0;
  // Pointer positions are fractions of the captured display, whose size the display list
  // gives; the stream's size serves when it has none.
  for (const auto& d : fsm_->display_list().displays)
    if ((d.captured || d.primary) && d.width && d.height) {
      // A primary display serves until a captured one is found, and the captured one ends the
      // search. With a primary of 1920x1080 listed before a captured display of 2560x1440, the
      // result is 2560x1440. Entries with a zero side are passed over.
      w = d.width;
      h = d.height;
      if (d.captured) break;
    }
  if (cfg) clock_->set_epoch(cfg->epoch_ns);
  // Both sides have to offer this bit, so the choice can be made only now that the common features
  // are known.
  receiver_->use_nack_datagrams(fsm_->common_features() & kFeatureNackDatagrams);
  {
    std::lock_guard lock(mu_);
    active_ = true;
    active_at_ns_ = mono_now_ns();
    width_ = w;
    height_ = h;
  }
  cv_.notify_all();
  say(fmt::format("сессия: активна width={} height={} fps={} profile={} bitrate={} epoch_ns={}", w,
                  h, cfg ? cfg->fps : 0,
                  cfg && cfg->chosen ? session::format_profile_list(std::span(&*cfg->chosen, 1))
                                     : std::string("-"),
                  cfg ? cfg->target_bitrate_bps : 0, cfg ? cfg->epoch_ns : 0));
  // Makes the first clock probe due at once, on the next turn of control_loop().
  next_probe_ns_ = mono_now_ns();
  // Comes after the clock and the receiver are set up and before the first requests of this method
  // go out.
  if (clipboard_) clipboard_->on_active();
  const auto send_message = [this](const proto::ControlMessage& m) {
    auto bytes = proto::encode_control_envelope(m);
    if (bytes) (void)send_control(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  };
  if (o_.switch_display)
    send_message(proto::SwitchDisplay{.display_id = *o_.switch_display, .request_id = 1});
  if (o_.resolution)
    send_message(proto::StreamResolutionRequest{.request_id = 2,
                                                .mode = 1,  // the viewer's size
                                                .width = o_.resolution->first,
                                                .height = o_.resolution->second});
  // Set before the hook runs, so the result already shows an active session if the hook decides to
  // leave.
  end_.activated = true;
  if (h_.activated) {
    // The hook is given copies of the configuration, displays and features. It runs with fsm_mu_
    // held, so it must return quickly, but it may call the SessionControl methods, since none of
    // them takes that mutex.
    ActiveFacts facts;
    if (cfg) facts.config = *cfg;
    facts.displays = fsm_->display_list();
    facts.features = fsm_->common_features();
    h_.activated(*this, facts);
  }
}

void ProbeSession::take_control_frame(std::span<const std::uint8_t> frame, std::uint64_t now) {
  // The frame was already cut to one message by control_loop(), which also holds fsm_mu_. Envelope
  // messages are sorted by type below; those that do not return early are offered to the state
  // machine at the end, as are frames of other kinds.
  auto parsed = proto::parse_hotpath_message(frame);
  if (!parsed) return;
  if (const auto* env = std::get_if<proto::hotpath::Control>(&parsed->message)) {
    const auto type = env->msg_type;
    // The file jobs' messages go to every job (each takes its own); a job's end also to the
    // clipboard when there are only jobs of its own.
    bool jobs = false;
    {
      std::lock_guard lock(jobs_mu_);
      jobs = !jobs_.empty();
    }
    // With a sender or a job present, this range is consumed here and does not reach the state
    // machine. Without one, types 69 and 70 can still reach the clipboard further down.
    if ((sender_ || jobs) && type >= 64 && type <= 75) {
      if (auto m = proto::decode_control_envelope(type, env->payload)) {
        if (sender_) sender_->take(*m);
        // The senders are copied out under the lock and called after it is released. A callback
        // out of take() can then use send_job() or start_send_job(), which lock jobs_mu_
        // themselves, and the copied pointers keep the senders alive meanwhile.
        std::vector<std::shared_ptr<FileSender>> all;
        {
          std::lock_guard lock(jobs_mu_);
          for (auto& [id, job] : jobs_) all.push_back(job);
        }
        for (auto& job : all) job->take(*m);
        // When a sender from the command line exists, the end of a job is left to it and not
        // repeated to the clipboard.
        if (clipboard_ && !sender_ && (type == 69 || type == 70)) clipboard_->on_control(*m);
      }
      return;
    }
    // Reports of the host for the hooks.
    if (h_.control && (type == 9 || type == 15 || type == 34 || type == 48 ||
                       type == kStreamResolutionStateType || type == kDisplaySwitchStateType)) {
      if (auto m = proto::decode_control_envelope(type, env->payload)) h_.control(*m);
    }
    // The clipboard's offers and requests are the clipboard's alone (the state machine does
    // not take them); its errors go to both.
    if (clipboard_ &&
        (type == 48 || type == 49 || type == 52 || type == 15 || type == 69 || type == 70)) {
      // After this, types other than 15 are finished. Type 15 goes on to the state machine too, as
      // errors concern both.
      if (auto m = proto::decode_control_envelope(type, env->payload)) clipboard_->on_control(*m);
      if (type != 15) return;
    }
    if (type == kPathCandidatesType) {
      // A payload that does not decode leaves the exchange untouched. In either case the message
      // ends here and is not passed to the state machine.
      auto m = proto::decode_control_envelope(type, env->payload);
      if (const auto* c = m ? std::get_if<proto::PathCandidates>(&*m) : nullptr) {
        say(fmt::format("кандидаты пути: gen={} cands={} port_mapped={}", c->gen, c->cands.size(),
                        c->port_mapped ? 1 : 0));
        // A generation that comes before our first one is ignored: ours goes out first.
        step_candidates();
        if (candidates_)
          candidates_->handle_path_candidates(fsm_->common_features(), *c,
                                              transport::path::Clock::now());
      }
      return;
    }
    // The host's display table, each time it sends one (the state machine takes it too).
    if (type == kDisplayListType) {
      // Only prints; there is no return, so the same frame goes on to the state machine, which
      // keeps the list that on_activated() reads.
      auto m = proto::decode_control_envelope(type, env->payload);
      if (const auto* l = m ? std::get_if<proto::DisplayList>(&*m) : nullptr)
        say(fmt::format("дисплеи: generation={} count={}", l->generation, l->displays.size()));
    }
    if (type == kDisplaySwitchStateType || type == kStreamResolutionStateType) {
      // One decoded message can match just one of the two checks below, so a single block serves
      // both types.
      auto m = proto::decode_control_envelope(type, env->payload);
      if (const auto* st = m ? std::get_if<proto::DisplaySwitchState>(&*m) : nullptr)
        say(fmt::format("дисплей: request_id={} display_id={} result={} detail={}", st->request_id,
                        st->display_id, st->result, quote_text(st->detail)));
      if (const auto* st = m ? std::get_if<proto::StreamResolutionState>(&*m) : nullptr)
        say(
            fmt::format("разрешение: request_id={} mode={} width={} height={} refresh_mhz={} "
                        "result={} detail={}",
                        st->request_id, st->mode, st->width, st->height, st->refresh_mhz,
                        st->result, quote_text(st->detail)));
    }
    if (type == kPlatformStatusType) {
      auto m = proto::decode_control_envelope(type, env->payload);
      if (const auto* st = m ? std::get_if<proto::PlatformStatus>(&*m) : nullptr)
        say(
            fmt::format("платформа: platform={} capture={} injector={} screen={} input={} "
                        "detail={}",
                        st->platform, st->capture_backend, st->injector_backend,
                        st->screen_capture_perm, st->input_perm, quote_text(st->detail)));
    }
    if (type == kFrameMetaType || type == kCodecSwitchType) {
      auto m = proto::decode_control_envelope(type, env->payload);
      if (!m) return;
      if (const auto* meta = std::get_if<proto::FrameMeta>(&*m)) {
        // Metadata belongs to the video receiver alone, so the frame stops here, unlike a codec
        // switch, which goes on to the state machine.
        receiver_->note_meta(*meta);
        return;
      }
      if (const auto* sw = std::get_if<proto::CodecSwitch>(&*m)) {
        say(fmt::format("кодек: width={} height={} fps={} first_frame={} sequence_header={}",
                        sw->width, sw->height, sw->fps, sw->first_frame_id,
                        sw->sequence_header.size()));
        // An empty header is not passed on, so the receiver is told about a header only when the
        // host sent one.
        if (!sw->sequence_header.empty()) receiver_->set_sequence_header(sw->sequence_header);
      }
    }
  }
  if (std::holds_alternative<proto::RecordView<proto::Pong>>(parsed->message)) {
    // A probe needs our send time t1 and the host's receive time t2, so an answer without either
    // is not used for the clock. If the host's send time t3 is missing, t2 stands in for it, which
    // counts the host's handling time as zero. The Pong still reaches the state machine.
    if (auto pong = session::decode_pong(frame); pong && pong->t1_ns && pong->t2_ns)
      clock_->probe(pong->t1_ns, pong->t2_ns, pong->t3_ns ? pong->t3_ns : pong->t2_ns, now);
  }
  auto ev = session::event_from_frame(frame, now);
  if (!ev) return;
  // A copy, not a reference, because step() may replace the stored result and the comparison below
  // needs the old value.
  const auto before = fsm_->auth_result();
  carry_out(fsm_->step(std::move(*ev)));
  const auto& after = fsm_->auth_result();
  // Reported only when the result is new or has changed and its code is not 0. The frames that
  // follow a refusal therefore do not print it again.
  if (after && (!before || !(*before == *after)) && after->code != 0) {
    say(fmt::format("аутентификация: отказ code={} text={}", after->code,
                    quote_text(after->message)));
    end_.auth_refusal = *after;
  }
}

void ProbeSession::control_loop(std::stop_token stop) {
  // Bytes that do not yet form a whole message wait here. The stream has no message boundaries of
  // its own: a read may bring one and a half messages, and the half stays until a later read
  // completes it.
  std::vector<std::uint8_t> buffer;
  for (;;) {
    auto deadline = Clock::now() + kTick;
    {
      // The lock covers the choice of the deadline and the probe, and is released before the
      // blocking read. Otherwise the main thread could not step the state machine while the host
      // is silent.
      std::lock_guard lock(fsm_mu_);
      const std::uint64_t now = mono_now_ns();
      if (fsm_->state() == session::SessionState::ClientActive && now >= next_probe_ns_) {
        session::PingFrame ping;
        ping.flags = session::kPingFlagReply;
        ping.seq = probe_seq_++;
        ping.t1_ns = now;
        ping.epoch_ns = clock_->epoch();
        (void)send_control(session::encode_ping(ping));
        // The spacing is chosen at each probe. One sent 1.95 s after activation is followed 100 ms
        // later, one sent at 2.05 s a full second later.
        next_probe_ns_ =
            now + (now - active_at_ns_ < kProbeFastSpanNs ? kProbeFastNs : kProbeSlowNs);
      }
      // The read must not sleep past the next probe: with 30 ms to go, the deadline is 30 ms and
      // not the 200 ms of kTick. The inner min keeps the unsigned subtraction from wrapping when
      // the probe is already due.
      if (fsm_->state() == session::SessionState::ClientActive)
        deadline = std::min(
            deadline, Clock::now() +
                          std::chrono::nanoseconds(next_probe_ns_ - std::min(now, next_probe_ns_)));
      // A pending close shortens the wait as well, since this thread is the one that carries it
      // out.
      if (close_due_) deadline = std::min(deadline, close_due_->at);
    }
    auto r = transport::recv_on_stream_channel(control_, deadline, stop);
    // A stop request comes from run() after its own waiting is over, so ended_ need not be set on
    // this way out.
    if (stop.stop_requested()) return;
    std::lock_guard lock(fsm_mu_);
    // Comes before the new data is handled, so a close that is due is not put off by a busy
    // stream. If the host has closed in the meantime, only the pending entry is removed and its
    // own code stays as the reason.
    if (close_due_ && Clock::now() >= close_due_->at) {
      if (!quic_.is_closed()) {
        say(fmt::format("закрыто: code={} reason={} by=viewer", close_due_->code,
                        quote_text(close_due_->reason)));
        quic_.close(close_due_->code, close_due_->reason);
      }
      close_due_.reset();
    }
    const std::uint64_t now = mono_now_ns();
    // The state machine gets its clock on every turn, with data or without, so its timeouts work
    // while the host is silent. It is stepped even when the read has failed, before the loop is
    // left.
    carry_out(fsm_->step(session::event::Tick{now}));
    step_candidates();
    if (!r) break;
    // An empty result is the deadline passing, not the end of the stream.
    if (!*r) continue;
    buffer.insert(buffer.end(), (*r)->begin(), (*r)->end());
    std::size_t used = 0;
    while (used < buffer.size()) {
      const auto rest = std::span(buffer).subspan(used);
      auto parsed = proto::parse_hotpath_message(rest);
      if (!parsed) {
        // An incomplete message is left in the buffer for the next read. Other errors mean the
        // position in the stream is lost, and no later message could be found.
        if (parsed.error().kind == proto::HotpathError::Kind::Incomplete) break;
        say(fmt::format("probe: поток управления сбит: {}", proto::to_string(parsed.error())));
        // The rest of the buffer is dropped and the loop goes on until the closed connection makes
        // the read fail, so the end is reported along the same way as for other closes.
        quic_.close(20, "malformed control stream");
        used = buffer.size();
        break;
      }
      // The same time is used for all messages of one read, and the lock stays held until they are
      // handled, so the main thread does not step the state machine between them.
      take_control_frame(rest.first(parsed->length), now);
      used += parsed->length;
    }
    // Removes the whole messages in one go after the loop, because the spans handed out above
    // point into this buffer and must not move while they are in use.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }
  // The stream ended: the connection is closing or closed.
  (void)quic_.wait_closed(Clock::now() + 2s);
  {
    // Set only after the wait for the close, at most 2 s, so that the close code is normally known
    // by the time the main thread wakes up to report it.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// The public form for hooks and jobs: encodes the message and passes the bytes to the overload
// that locks send_mu_. False means it could not be encoded or sent.
bool ProbeSession::send_control(const proto::ControlMessage& m) {
  auto bytes = proto::encode_control_envelope(m);
  return bytes && send_control(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

SessionFigures ProbeSession::figures() {
  SessionFigures f;
  // The receiver does not exist until run() has created it, and the video figures are left at
  // their defaults before that. No session mutex is taken here, so polling the figures does not
  // hold up the state machine.
  if (receiver_) {
    const auto c = receiver_->counters();
    f.video_bytes = c.bytes;
    f.frames_decoded = c.decoded;
    f.frames_lost = c.lost;
    f.last_video_ns = c.last_ns;
  }
  f.audio_datagrams = audio_count_.load(std::memory_order_relaxed);
  f.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(quic_.path_stats().smoothed_rtt);
  return f;
}

std::expected<void, std::string> ProbeSession::start_send_job(
    std::uint32_t job, const std::vector<std::filesystem::path>& paths,
    std::function<void(const SendJobUpdate&)> updates) {
  // The plan is made before jobs_mu_ is taken, because the Control thread needs that mutex for
  // each envelope it handles.
  auto plan = plan_from_paths(paths);
  if (!plan) return std::unexpected(plan.error());
  SendOptions so;
  so.paths = paths;
  so.job_id = job;
  FileSender::Links fl;
  fl.control = [this](const proto::ControlMessage& m) { return send_control(m); };
  // The tag is chosen by the sender and tells the host which stream belongs to which job. Failures
  // are turned into text, the error form the sender expects.
  fl.open = [this](std::uint16_t tag) -> std::expected<transport::StreamChannel, std::string> {
    auto ch = transport::open_stream_channel(*conn_, transport::Channel::Files, tag);
    if (!ch) return std::unexpected(ch.error().message());
    return std::move(*ch);
  };
  fl.say = [this](std::string_view l) { say(l); };
  fl.update = std::move(updates);
  auto sender = std::make_shared<FileSender>(std::move(so), std::move(*plan), std::move(fl));
  std::lock_guard lock(jobs_mu_);
  // Checked under the same lock that inserts, so two calls with the same number cannot both
  // succeed. The sender made above is simply discarded for a number already used, and no thread is
  // started.
  if (jobs_.contains(job)) return std::unexpected(fmt::format("job {} уже идёт", job));
  jobs_[job] = sender;
  // The lambda holds its own shared_ptr, so the sender lives as long as its thread. Its result is
  // not used; progress and the end reach the caller through updates.
  job_threads_.emplace_back([sender](std::stop_token st) { (void)sender->run(st); });
  return {};
}

bool ProbeSession::send_job(std::uint32_t job, SendJobOp op) {
  std::shared_ptr<FileSender> sender;
  {
    // Only the lookup is done under the lock. The shared_ptr keeps the sender alive while it is
    // cancelled or paused outside it.
    std::lock_guard lock(jobs_mu_);
    const auto it = jobs_.find(job);
    if (it == jobs_.end()) return false;
    sender = it->second;
  }
  if (op == SendJobOp::Cancel)
    sender->cancel();
  else
    sender->pause(op == SendJobOp::Pause);
  // True means the job number is known, even if that job has already ended. An operation other
  // than Cancel or Pause resumes.
  return true;
}

// The receive job: asked for once the session is active; the session ends with the job.
void ProbeSession::send_files(std::stop_token stop) {
  // Blocks until the job has finished or stop is requested. Both flags are then set together under
  // mu_, so the main thread cannot see a finished job without its result.
  const bool ok = sender_->run(stop);
  {
    std::lock_guard lock(mu_);
    files_done_ = true;
    files_ok_ = ok;
  }
  cv_.notify_all();
}

void ProbeSession::request_quit() {
  // Printed before mu_ is taken, so the print function does not run under the session's lock.
  // Repeated calls print again but have no further effect on the flag.
  say("ввод: quit");
  {
    std::lock_guard lock(mu_);
    quit_requested_ = true;
  }
  cv_.notify_all();
}

// Commands on the standard input, one a line, as the viewer program takes them: "quit" leaves
// the session as the end of --seconds does. The end of the input ends nothing.
void ProbeSession::read_commands(std::stop_token stop) {
  // Closes the descriptor on every way out. It is declared before the stop callback on purpose:
  // locals are destroyed in reverse order, so the callback is gone before the descriptor it writes
  // to is closed.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } wake{::eventfd(0, EFD_CLOEXEC)};
  if (wake.fd < 0) return;
  // poll() below has no timeout and does not know about stop tokens, so a stop request writes to
  // the eventfd to wake it. If the stop was requested earlier, the callback runs right here and
  // the first poll() returns at once.
  std::stop_callback on_stop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  std::string pending;
  char buf[256];
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the standard input, so a stop wins over commands that are still waiting to
    // be read.
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the input or an error ends this thread alone. A last line without a line break is
    // not carried out.
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may bring part of a line or several lines. For example, "qu" followed by "it\n"
    // gives one "quit", because the remainder stays in pending between reads.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") request_quit();
    }
  }
}

void ProbeSession::run_script() {
  // The script begins at the first decoded frame or after 1.5 s without one. The same lock object
  // is then released and taken again around the later waits.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kScriptWaitForVideo, [&] { return ended_ || decoded_ > 0; });
  if (ended_) return;
  // Copied under the lock and used for the whole script, so pointer positions keep to the display
  // size known at the start.
  const std::uint32_t w = width_, h = height_;
  lock.unlock();
  auto input = transport::open_stream_channel(*conn_, transport::Channel::Input);
  if (!input) {
    say(fmt::format("probe: поток ввода не открыт: {}", input.error().message()));
    return;
  }
  std::size_t events = 0;
  for (const auto& c : o_.script) {
    if (const auto* audio = std::get_if<cmd::Audio>(&c)) {
      // Switching the sound is a session message, so it goes out on the Control stream and not on
      // the input stream. A failed send ends the script but not the session.
      auto bytes = proto::encode_control_envelope(
          proto::ControlMessage{proto::AudioPlayback{.enabled = audio->on}});
      if (!bytes || !send_control(std::vector<std::uint8_t>(bytes->begin(), bytes->end()))) {
        say("probe: AudioPlayback не отправлен");
        return;
      }
      say(fmt::format("ввод: {} t_ms={}", script_text(c), mono_now_ns() / 1'000'000));
      continue;
    }
    if (const auto* wait = std::get_if<cmd::Wait>(&c)) {
      // The pause is a wait on cv_ rather than a sleep, so the end of the session cuts it short
      // and the thread can be joined promptly.
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(wait->ms), [&] { return ended_; });
      const bool gone = ended_;
      lock.unlock();
      if (gone) return;
      continue;
    }
    if (const auto* wait = std::get_if<cmd::WaitAudio>(&c)) {
      lock.lock();
      // The count runs from the start of the session. Waiting for 50 frames when 60 have already
      // come returns at once; with 40 received it returns after 10 more, or when the time is up.
      const bool came = cv_.wait_for(lock, std::chrono::milliseconds(wait->ms),
                                     [&] { return ended_ || audio_datagrams_ >= wait->frames; });
      const bool gone = ended_;
      const std::uint64_t got = audio_datagrams_;
      lock.unlock();
      if (gone) return;
      // Sound that does not come is printed and the script goes on; it is not treated as a
      // failure.
      if (came)
        say(fmt::format("ввод: звук идёт frames={} t_ms={}", got, mono_now_ns() / 1'000'000));
      else
        say(fmt::format("ввод: звука нет frames={} за {} мс", got, wait->ms));
      continue;
    }
    if (std::holds_alternative<cmd::Quit>(c)) {
      request_quit();
      // The commands after a quit are not carried out, but the input stream still stays open for
      // the wait at the end.
      break;
    }
    // One command may become several events, which travel in one batch. They are stamped with the
    // session clock, so the host can place them on its own timeline.
    const auto ev = script_events(c, w, h);
    auto bytes = input::encode_input_batch(ev, clock_->session_us(mono_now_ns()), 0);
    auto sent = transport::send_on_stream_channel(
        *input,
        {transport::MessageKind::Stream, std::make_shared<const quic::Bytes>(std::move(bytes))});
    if (!sent) {
      say(fmt::format("probe: ввод не отправлен: {}", sent.error().message()));
      return;
    }
    events += ev.size();
    say(fmt::format("ввод: {}", script_text(c)));
    // Ticks a little apart, as a person's input would come.
    lock.lock();
    cv_.wait_for(lock, 20ms, [&] { return ended_; });
    lock.unlock();
  }
  say(fmt::format("ввод: отправлено events={}", events));
  // The stream stays open to the end of the session: its end would be the viewer's leaving.
  lock.lock();
  // run() joins this thread without a stop request, so one of these two flags has to release it:
  // own_end_ when the viewer closes, ended_ when the connection goes.
  cv_.wait(lock, [&] { return ended_ || own_end_; });
}

ProbeExit ProbeSession::run() {
  // After this point the connection and channels exist. What the threads use is created below
  // before the first of them starts, so they need no checks for missing receivers.
  if (auto r = connect(); r != ProbeExit::Ok) return r;
  VideoOptions vo;
  vo.per_frame = o_.per_frame;
  vo.y4m = o_.y4m;
  vo.png_every = o_.png_every;
  vo.png_dir = o_.png_dir;
  vo.codec = o_.hevc ? DecodedCodec::Hevc : DecodedCodec::H264;
  vo.ltr = o_.ltr;
  vo.avc444 = o_.avc444;
  vo.drop_frame = o_.drop_frame;
  VideoLinks links;
  links.control = [this](std::vector<std::uint8_t> b) { return send_control(std::move(b)); };
  links.repair = [this](std::span<const std::uint8_t> d) {
    return transport::send_channel_datagram(*repair_, d).has_value();
  };
  // Reads the connection's current estimate at each call, so the receiver works with a round trip
  // time and variance that follow the path.
  links.rtt = [this] {
    const auto st = quic_.path_stats();
    return std::pair{std::chrono::duration_cast<std::chrono::nanoseconds>(st.smoothed_rtt),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(st.rttvar)};
  };
  links.say = [this](std::string_view l) { say(l); };
  links.decoded = [this](std::uint64_t n) {
    {
      // The frame count and the gap are written under mu_, since the script and the main thread
      // read the count in their wait conditions. The first frame has no predecessor, so it sets
      // the time without giving a gap; frames at 0, 16 and 50 ms give a longest gap of 34 ms.
      std::lock_guard lock(mu_);
      decoded_ = n;
      const auto at = Clock::now();
      if (last_decoded_at_)
        longest_gap_ =
            std::max(longest_gap_,
                     std::chrono::duration_cast<std::chrono::milliseconds>(at - *last_decoded_at_));
      last_decoded_at_ = at;
    }
    // The first frame lets the script go; the last one asked for ends the session.
    if (n == 1 || (o_.frames && n >= *o_.frames)) cv_.notify_all();
  };
  links.picture = h_.picture;
  // Created before the Hello goes out. A missing decoder therefore ends the attempt with
  // decoder_failed set, before a session is negotiated that could not be shown.
  auto receiver = VideoReceiver::create(std::move(vo), std::move(links), clock_);
  if (!receiver) {
    say("probe: " + receiver.error());
    end_.decoder_failed = true;
    quic_.close(0, "no decoder");
    return ProbeExit::Failure;
  }
  receiver_ = std::move(*receiver);
  AudioOptions ao;
  ao.ogg = o_.audio_ogg;
  if (o_.audio_frames) ao.per_frame = [this](std::string_view l) { say(l); };
  std::string audio_error;
  audio_receiver_ = AudioReceiver::create(std::move(ao), audio_error);
  if (!audio_receiver_) {
    say("probe: " + audio_error);
    return ProbeExit::Failure;
  }

  session::SessionSettings s;
  std::array<std::uint8_t, 16> nonce{};
  (void)platform::system_random(nonce);
  // The device is identified by the public key presented in TLS, so connections made with the same
  // key file, or the same relay offer, carry the same identity.
  s.device_id.assign(device_key_.begin(), device_key_.end());
  s.name = "zv-probe-viewer";
  s.version = "1.0.0";
  s.os = "linux";
  proto::CodecProfile h264;
  h264.codec = proto::CodecKind::H264;
  h264.chroma = proto::ChromaFormat::Yuv420;
  s.decode = {h264};
  // HEVC replaces the H.264 profile rather than joining it, so the host is offered just the codec
  // that the receiver was created for.
  if (o_.hevc)
    s.decode = {proto::CodecProfile{.codec = proto::CodecKind::Hevc,
                                    .chroma = proto::ChromaFormat::Yuv420}};
  if (o_.avc444) {
    // Put in front of the profile already listed. With --avc444 alone the list is packed AVC444,
    // then 4:2:0 H.264.
    s.decode.insert(s.decode.begin(),
                    proto::CodecProfile{.codec = proto::CodecKind::H264,
                                        .chroma = proto::ChromaFormat::Avc444Packed});
  }
  // A viewer that reports long-term references says how many slots it keeps (H.264 needs it).
  if (o_.ltr)
    for (auto& p : s.decode) p.ltr_slots = 2;
  s.nonce.assign(nonce.begin(), nonce.end());
  // These bits are what the viewer offers. What is used later depends on common_features(), the
  // part the host supports too.
  s.features = session::kMandatoryFeatures | kFeatureFrameMeta | kFeatureNackDatagrams;
  if (o_.ltr) s.features |= kFeatureLtr;
  if (o_.avc444) s.features |= kFeatureAvc444Recombine | kFeatureAuxStream;
  if (o_.audio) s.features |= kFeatureAudio;
  if (o_.relay_offer) s.features |= kFeaturePathCandidates;
  if (o_.audio && o_.audio_keepalive) s.features |= kFeatureAudioKeepalive;
  // A hook-driven viewer may want to switch displays later, so the bit is also offered when
  // announce_displays is set and no switch was asked for on the command line.
  if (o_.switch_display || o_.announce_displays) s.features |= kFeatureMultiDisplay;
  if (o_.resolution || o_.announce_displays) s.features |= kFeatureStreamResolution;
  if (o_.announce_files) s.features |= kFeatureFiles | kFeatureFileResume;
  if (o_.send) {
    s.features |= kFeatureFiles | kFeatureFileResume;
    // A manifest file takes precedence over paths. Either way the plan is complete before the
    // handshake starts, so an unreadable file ends the run without a session.
    auto plan = o_.send->manifest_file ? [&]() -> std::expected<SendPlan, std::string> {
      std::ifstream in(*o_.send->manifest_file, std::ios::binary);
      if (!in) return std::unexpected("файл манифеста не читается");
      std::ostringstream text;
      text << in.rdbuf();
      return plan_from_manifest_text(text.str());
    }()
        : plan_from_paths(o_.send->paths);
    if (!plan) {
      say("probe: " + plan.error());
      return ProbeExit::Failure;
    }
    FileSender::Links fl;
    fl.control = [this](const proto::ControlMessage& m) {
      auto bytes = proto::encode_control_envelope(m);
      return bytes && send_control(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    };
    fl.open = [this](std::uint16_t tag) -> std::expected<transport::StreamChannel, std::string> {
      auto ch = transport::open_stream_channel(*conn_, transport::Channel::Files, tag);
      if (!ch) return std::unexpected(ch.error().message());
      return std::move(*ch);
    };
    fl.say = [this](std::string_view l) { say(l); };
    // Created here but not started: run() gives it a thread once the session is active. It has to
    // exist before the Control thread starts, since that thread hands it file messages.
    sender_ = std::make_unique<FileSender>(*o_.send, std::move(*plan), std::move(fl));
  }
  // announce_clipboard turns the clipboard on without anything to offer or fetch, for a caller
  // that uses it later in the session.
  const bool clip = o_.clip.enabled() || o_.announce_clipboard;
  if (clip) {
    s.features |= kFeatureClipboard | kFeatureClipboardFiles;
    if (o_.clip.get_dir || !o_.clip.files.empty()) s.features |= kFeatureFiles;
    clipboard_ = std::make_unique<ProbeClipboard>(
        o_.clip, [this](std::string_view l) { say(l); },
        [this](std::vector<std::uint8_t> b) { return send_control(std::move(b)); }, conn_);
  }
  s.proto_version = 0x0101;
  std::unique_ptr<session::Authenticator> auth;
  // The hook has the first say and receives the PIN, if there is one. Without a hook a given PIN
  // is answered by the responder, and without a PIN the viewer offers no authentication.
  if (h_.authenticator)
    auth = h_.authenticator(o_.pin);
  else if (o_.pin)
    auth = std::make_unique<session::PinResponder>(*o_.pin);
  else
    auth = std::make_unique<session::NoAuth>();
  // Takes over the settings and the authenticator, so both have to be complete here. The limits
  // are adjusted through the state machine below, before the Start event puts it to work.
  fsm_.emplace(session::new_client_fsm(std::move(s), std::move(auth)));
  if (clip) {
    auto& l = fsm_->limits();
    l.clipboard_directions = 3;
    l.clipboard_max_inline_bytes = 1048576;
    l.clipboard_max_format_bytes = 67108864;
    if (o_.clip.get_dir) {
      // Files copied on the host are fetched too.
      l.clipboard_max_file_entries = 100000;
    }
    if (o_.clip.get_dir || !o_.clip.files.empty()) {
      l.files_directions = 3;
      l.files_max_concurrent_jobs = 4;
    }
  }
  if (o_.send || o_.files_directions) {
    // --send adds its direction to what is set, while an explicit --files-directions replaces the
    // value. With --send and --files-directions 2 the result is 2, and an explicit 0 also stays 0.
    // A job limit of 0 is raised to 4, and another value is kept.
    auto& l = fsm_->limits();
    if (o_.send) l.files_directions |= 1;  // files go to the host
    if (o_.files_directions) l.files_directions = *o_.files_directions;
    if (l.files_max_concurrent_jobs == 0) l.files_max_concurrent_jobs = 4;
  }
  {
    // The Tick comes first, so the state machine knows the time when Start sets its first
    // deadlines. This happens before the Control thread exists, so no frame can arrive ahead of
    // the start.
    std::lock_guard lock(fsm_mu_);
    carry_out(fsm_->step(session::event::Tick{mono_now_ns()}));
    carry_out(fsm_->step(session::event::Start{}));
  }
  // From here on this object is shared between threads. None of them may outlive run(), so each is
  // stopped and joined before the results are read.
  std::jthread control([this](std::stop_token st) { control_loop(st); });
  std::jthread video([this](std::stop_token st) { receiver_->run(*video_, st); });
  std::jthread streams([this](std::stop_token st) { read_host_streams(st); });
  std::jthread sound([this](std::stop_token st) { read_audio(st); });
  std::jthread commands;
  if (h_.stdin_commands) commands = std::jthread([this](std::stop_token st) { read_commands(st); });

  // Called after the threads are running and before mu_ is taken, so the hook can use the control
  // it is given, including leave().
  if (h_.started) h_.started(*this);
  std::unique_lock lock(mu_);
  // The first phase ends with activation, with the end of the connection or with a wish to leave.
  // Authentication that fails or a host that closes shows up as ended_.
  cv_.wait(lock, [&] { return ended_ || active_ || quit_requested_; });
  if (quit_requested_ && !active_ && !ended_) {
    // Asked to leave before the session became active.
    leaving_ = true;
    // mu_ has to be released first: carry_out() takes it itself under fsm_mu_, and holding it here
    // would block this thread on its own lock.
    lock.unlock();
    {
      std::lock_guard f(fsm_mu_);
      carry_out(fsm_->step(session::event::RequestClose{0}));
    }
    lock.lock();
    // A handshake that has nothing to say goodbye with is closed at once.
    if (!own_end_) {
      lock.unlock();
      if (!quic_.is_closed()) quic_.close(0, "bye");
      lock.lock();
    }
  }
  std::jthread script, files;
  // Skipped when the viewer left before activation. If a wish to leave arrived together with the
  // activation, the threads below still start and the wait after them returns at once.
  if (active_ && !ended_) {
    if (sender_) {
      lock.unlock();
      files = std::jthread([this](std::stop_token st) { send_files(st); });
      lock.lock();
    }
    if (!o_.script.empty()) {
      lock.unlock();
      script = std::jthread([this] { run_script(); });
      lock.lock();
    }
    // The duration counts from activation, not from the connect, so a slow handshake does not
    // shorten the session. Without one the wait has no practical time limit.
    const auto until = o_.duration ? std::chrono::steady_clock::now() + *o_.duration
                                   : std::chrono::steady_clock::time_point::max();
    cv_.wait_until(lock, until, [&] {
      // --stay holds the session open only after a successful job. If the job has failed,
      // files_ok_ is false and the session ends even with --stay.
      const bool stays = files_ok_ && o_.send && o_.send->stay;
      return ended_ || own_end_ || (files_done_ && !stays) || quit_requested_ ||
             (o_.frames && decoded_ >= *o_.frames);
    });
    if (!ended_ && !own_end_) {
      // Reaching this point means that neither side had begun to close, so the end counts as the
      // viewer's own choice, and that is what decides the exit value later.
      leaving_ = true;
      lock.unlock();
      {
        std::lock_guard f(fsm_mu_);
        carry_out(fsm_->step(session::event::RequestClose{0}));
      }
      lock.lock();
    }
  }
  // The session ends: the control thread sees the connection go.
  cv_.wait_for(lock, 5s, [&] { return ended_; });
  // The wait before this is limited to 5 s, so a host that does not react cannot hold the program;
  // the connection is then closed further down. leaving_ is written by this thread alone.
  const bool own = leaving_;
  lock.unlock();
  // The hook is told while the threads are still running and the session's objects still exist, so
  // it can let go of its use of the control.
  if (h_.closing) h_.closing();
  if (script.joinable()) script.join();
  if (files.joinable()) {
    // The sender's thread gets a stop request so that a transfer in progress is cut short, unlike
    // the script, which leaves by the session's flags.
    files.request_stop();
    files.join();
  }
  if (!quic_.is_closed()) quic_.close(0, "bye");
  (void)quic_.wait_closed(Clock::now() + 2s);
  // The jobs started through the control end with the session.
  std::vector<std::jthread> job_threads;
  {
    // The threads are moved out and joined without jobs_mu_, because the Control thread is still
    // running and takes that mutex for each envelope.
    std::lock_guard jl(jobs_mu_);
    job_threads = std::move(job_threads_);
  }
  // All are asked to stop before the first is joined, so they wind down side by side. clear() then
  // joins them through the destructors.
  for (auto& t : job_threads) t.request_stop();
  job_threads.clear();
  // The remaining threads are likewise asked together and joined afterwards, so the waits of up to
  // 100 ms in their loops overlap instead of adding up.
  control.request_stop();
  video.request_stop();
  streams.request_stop();
  sound.request_stop();
  // When no commands are read this is an empty jthread without a stop state, and the request does
  // nothing. Otherwise it fires the callback that wakes poll().
  commands.request_stop();
  control.join();
  video.join();
  streams.join();
  sound.join();
  if (commands.joinable()) commands.join();

  ProbeSummary sum;
  // The video thread has been joined, so the receiver can finish its output and fill in the
  // summary without further frames coming.
  receiver_->finish(sum);
  const auto info = quic_.close_info();
  // The starting point: leaving by choice is a success and anything else a failure. The cases
  // below refine the second; a file job that did not succeed turns the first into a failure.
  ProbeExit exit = own ? ProbeExit::Ok : ProbeExit::Failure;
  if (sender_ && own && !files_ok_) exit = ProbeExit::Failure;
  end_.own_leave = own;
  if (info && info->kind == quic::ErrorKind::ApplicationClosed) {
    sum.close_code = info->code;
    say(fmt::format("закрыто: code={} reason={} by=host", info->code, quote_text(info->reason)));
    // The host's code decides the exit value only when the viewer did not leave by itself. After
    // an own leave, the host's close is the expected answer, and just its code and reason are
    // recorded.
    if (!own) exit = exit_for_host_close(info->code, info->reason);
    end_.by = own ? SessionEnd::By::Viewer : SessionEnd::By::Host;
    end_.close_code = info->code;
    end_.close_reason = info->reason;
  } else if (info && !own) {
    say(fmt::format("закрыто: code={} reason={} by=transport", info->code,
                    quote_text(info->reason)));
    // A connection that ended without an application close, such as by a timeout, shares the exit
    // value of a host close; SessionEnd tells the two apart through its by field.
    exit = ProbeExit::ClosedByHost;
    end_.by = SessionEnd::By::Transport;
    end_.close_code = info->code;
    end_.close_reason = info->reason;
  } else if (own) {
    end_.by = SessionEnd::By::Viewer;
  }
  {
    std::lock_guard f(fsm_mu_);
    // An Error message from the host is separate from the close code and usually says more, so it
    // is kept even when the close itself gave a reason.
    if (const auto& e = fsm_->peer_error()) {
      say(fmt::format("ошибка_хоста: code={} text={}", e->code, quote_text(e->message)));
      end_.host_error = *e;
    }
  }
  if (const std::uint64_t bulk = bulk_bytes_.load(); bulk != 0)
    say(fmt::format("bulk: принято bytes={}", bulk));
  say(fmt::format("кадры: наибольший_перерыв_мс={}", longest_gap_.count()));
  say(AudioReceiver::summary_line(audio_receiver_->finish()));
  say(summary_line(sum));
  return exit;
}

}  // namespace

// Accepts a name, an IPv4 address or an IPv6 address followed by a port, and returns nothing for
// malformed text or a failed lookup. It may block while the name is resolved.
std::optional<sockaddr_storage> resolve_endpoint(std::string_view text) {
  std::string host, port;
  // Brackets separate the colons of an IPv6 address from the one before the port. For "[::1]:4433"
  // the bracket closes at index 4, so the host is "::1" and the port "4433". Missing brackets, or
  // none of the text after them, give no result.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    // The last colon is the separator, so "::1:4433" without brackets is read as host "::1" and
    // port 4433.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  unsigned p = 0;
  // The whole text has to be digits: "44x" leaves a rest, and a number too large for the type sets
  // ec. Port 0 and ports above 65535, such as 65536, are refused as well.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
    return std::nullopt;
  addrinfo hints{};
  // The address family is left open, so IPv4 and IPv6 are both possible. AI_NUMERICSERV stops the
  // port from being looked up as a service name.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  sockaddr_storage out{};
  // The first address of the list is used and the others are not tried. The copy is limited to the
  // size of the target, and it has to be made before the list is freed.
  std::memcpy(&out, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof out));
  freeaddrinfo(found);
  return out;
}

std::expected<ProbeOptions, std::string> parse_command_line(const std::vector<std::string>& args,
                                                            const char* pin_env) {
  ProbeOptions o;
  bool have_host = false;
  const auto usage = [](std::string why) {
    return std::unexpected(fmt::format("probe: {}\n{}", why, kUsage));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves the loop past it, whatever it looks like: "--bind --x509"
    // makes "--x509" the value of --bind. The reference a still names the option itself, because
    // args does not change.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--connect") {
      const auto v = value();
      if (!v) return usage("--connect без адреса");
      const auto addr = resolve_endpoint(*v);
      if (!addr) return usage(fmt::format("адрес «{}» не понят (ожидается АДРЕС:ПОРТ)", *v));
      o.host = *addr;
      have_host = true;
    } else if (a == "--relay-offer") {
      const auto v = value();
      if (!v) return usage("--relay-offer без строки предложения");
      auto offer = parse_relay_offer(*v);
      if (!offer) return usage(fmt::format("предложение relay «{}» не понято", *v));
      // Satisfies the same requirement as --connect. If both are given, the session uses the relay
      // offer.
      o.relay_offer = *offer;
      have_host = true;
    } else if (a == "--fingerprint") {
      const auto v = value();
      if (!v) return usage("--fingerprint без значения");
      auto fp = transport::parse_spki_fingerprint(*v);
      if (!fp) return usage(fmt::format("отпечаток «{}» не понят: {}", *v, fp.error().message()));
      o.fingerprint = *fp;
    } else if (a == "--seconds") {
      const auto v = value();
      // Fractions are allowed and cut to whole milliseconds: 1.5 becomes 1500 ms. The condition is
      // written as a negated comparison so that NaN is refused too, and the upper limit is one
      // day.
      const auto n = v ? number<double>(*v) : std::nullopt;
      if (!n || !(*n > 0) || *n > 86400) return usage("--seconds ожидает число секунд > 0");
      o.duration = std::chrono::milliseconds(static_cast<std::int64_t>(*n * 1000));
    } else if (a == "--frames") {
      const auto v = value();
      const auto n = v ? number<std::uint64_t>(*v) : std::nullopt;
      if (!n || *n == 0) return usage("--frames ожидает число кадров > 0");
      o.frames = *n;
    } else if (a == "--script") {
      const auto v = value();
      if (!v) return usage("--script без сценария");
      auto s = parse_script(*v);
      if (!s) return usage(s.error().message());
      o.script = std::move(*s);
    } else if (a == "--per-frame") {
      o.per_frame = true;
    } else if (a == "--x509") {
      o.x509 = true;
    } else if (a == "--key" || a == "--key-file") {
      const auto v = value();
      if (!v) return usage("--key без файла");
      o.key_file = *v;
    } else if (a == "--bind") {
      const auto v = value();
      if (!v) return usage("--bind без адреса");
      // Text that is not an IP address does not yield one of the two families, so it is refused
      // here and not later when the socket is opened. Names are not resolved for this option.
      const auto local = quic::make_address(*v, 0);
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return usage(fmt::format("адрес «{}» не понят (ожидается IP)", *v));
      o.bind = *v;
    } else if (a == "--y4m") {
      const auto v = value();
      if (!v) return usage("--y4m без файла");
      o.y4m = *v;
    } else if (a == "--png-every") {
      // Both values are taken before either is checked, so the count comes first and the folder
      // second. The folder has to exist; it is not created.
      const auto n = value();
      const auto dir = value();
      const auto every = n ? number<std::uint32_t>(*n) : std::nullopt;
      if (!every || *every == 0 || !dir) return usage("ожидается --png-every N ПАПКА");
      std::error_code ec;
      if (!std::filesystem::is_directory(*dir, ec))
        return usage(fmt::format("папка «{}» не найдена", *dir));
      o.png_every = *every;
      o.png_dir = *dir;
    } else if (a == "--no-audio") {
      o.audio = false;
    } else if (a == "--audio-keepalive") {
      o.audio_keepalive = true;
    } else if (a == "--audio-frames") {
      o.audio_frames = true;
    } else if (a == "--audio-ogg") {
      const auto v = value();
      if (!v) return usage("--audio-ogg без файла");
      o.audio_ogg = *v;
    } else if (a == "--send") {
      // The send options are created by whichever of the related options comes first, so their
      // order on the command line does not matter. Repeating --send adds to the paths.
      auto& so = o.send ? *o.send : o.send.emplace();
      // Takes arguments up to the next one that begins with "--". A path that begins so has to be
      // written differently, for example as "./--name".
      while (i + 1 < args.size() && !args[i + 1].starts_with("--"))
        so.paths.emplace_back(args[++i]);
      if (so.paths.empty()) return usage("--send без путей");
    } else if (a == "--stay") {
      (o.send ? *o.send : o.send.emplace()).stay = true;
    } else if (a == "--files-directions") {
      const auto v = value();
      const auto n = v ? number<std::uint32_t>(*v) : std::nullopt;
      if (!n || *n > 3) return usage("--files-directions ожидает 0, 1, 2 или 3");
      o.files_directions = *n;
    } else if (a == "--send-manifest") {
      const auto v = value();
      if (!v) return usage("--send-manifest без файла");
      (o.send ? *o.send : o.send.emplace()).manifest_file = *v;
    } else if (a == "--block-size" || a == "--send-kbps" || a == "--drop-stream-after") {
      const auto v = value();
      const auto n = v ? number<std::uint64_t>(*v) : std::nullopt;
      // The upper limit is checked before the casts below, so a value that does not fit in 32 bits
      // is refused and not cut off. The same limit applies to the stream's byte count, although it
      // is stored in full.
      if (!n || *n == 0 || *n > 0xFFFFFFFFull) return usage(a + " ожидает число > 0");
      auto& so = o.send ? *o.send : o.send.emplace();
      if (a == "--block-size") so.block_size = static_cast<std::uint32_t>(*n);
      if (a == "--send-kbps") so.kbps = static_cast<std::uint32_t>(*n);
      if (a == "--drop-stream-after") so.drop_after = *n;
    } else if (a == "--resume-key") {
      const auto v = value();
      if (!v || v->size() != 32) return usage("--resume-key ожидает 32 шестнадцатеричные цифры");
      auto& so = o.send ? *o.send : o.send.emplace();
      // Cleared first, so a repeated option replaces the key and does not lengthen it.
      so.resume_key.clear();
      for (std::size_t k = 0; k < 32; k += 2) {
        unsigned byte = 0;
        // Two digits make one byte, so 32 digits give 16; "0a" becomes 10. The pointer check
        // catches a pair like "1g", where the conversion succeeds after a single digit.
        const auto [p, ec] = std::from_chars(v->data() + k, v->data() + k + 2, byte, 16);
        if (ec != std::errc() || p != v->data() + k + 2)
          return usage("--resume-key ожидает 32 шестнадцатеричные цифры");
        so.resume_key.push_back(static_cast<std::uint8_t>(byte));
      }
    } else if (a == "--clip-text") {
      const auto v = value();
      if (!v) return usage("--clip-text без текста");
      // Kind 1 is the text kind. Each use adds an entry, so text and other formats can be offered
      // together.
      o.clip.offer.emplace_back(1, std::vector<std::uint8_t>(v->begin(), v->end()));
    } else if (a == "--clip-data") {
      const auto k = value();
      const auto f = value();
      const auto kind = k ? clip_kind_of(*k) : std::nullopt;
      // Text is refused here because it has its own option. The file is read whole into memory at
      // once, so later changes to it have no effect.
      if (!kind || *kind == 1 || !f) return usage("ожидается --clip-data html|rtf|png|dib ФАЙЛ");
      std::ifstream in(*f, std::ios::binary);
      if (!in) return usage(fmt::format("файл «{}» не читается", *f));
      o.clip.offer.emplace_back(*kind, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>()));
    } else if (a == "--clip-first-tid") {
      const auto v = value();
      const auto n = v ? number<std::uint32_t>(*v) : std::nullopt;
      if (!n) return usage("--clip-first-tid ожидает число");
      o.clip.first_tid = *n;
    } else if (a == "--clip-get") {
      const auto v = value();
      std::error_code ec;
      if (!v || !std::filesystem::is_directory(*v, ec)) return usage("--clip-get ожидает папку");
      o.clip.get_dir = *v;
    } else if (a == "--clip-files") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--"))
        o.clip.files.emplace_back(args[++i]);
      if (o.clip.files.empty()) return usage("--clip-files без путей");
    } else if (a == "--clip-sync-off") {
      o.clip.sync_off = true;
    } else if (a == "--clip-files-cancel-after" || a == "--clip-files-stall-after") {
      const auto v = value();
      const auto n = v ? number<std::uint64_t>(*v) : std::nullopt;
      if (!n) return usage(a + " ожидает число байт");
      (a == "--clip-files-cancel-after" ? o.clip.files_cancel_after : o.clip.files_stall_after) =
          *n;
    } else if (a == "--switch-display") {
      const auto v = value();
      const auto n = v ? number<std::uint32_t>(*v) : std::nullopt;
      if (!n || *n == 0) return usage("--switch-display ожидает номер дисплея > 0");
      o.switch_display = *n;
    } else if (a == "--resolution") {
      const auto v = value();
      // Splits at the first Latin "x": for "1280x720" it stands at index 4, which gives 1280 and
      // 720. Without an "x" both numbers stay empty and the option is refused.
      const auto x = v ? v->find('x') : std::string::npos;
      const auto w = x != std::string::npos ? number<std::uint32_t>(v->substr(0, x)) : std::nullopt;
      const auto h =
          x != std::string::npos ? number<std::uint32_t>(v->substr(x + 1)) : std::nullopt;
      if (!w || !h || *w == 0 || *h == 0) return usage("--resolution ожидает ШИРИНАxВЫСОТА");
      o.resolution = std::pair{*w, *h};
    } else if (a == "--codec") {
      const auto v = value();
      if (!v || (*v != "h264" && *v != "hevc")) return usage("--codec ожидает h264 или hevc");
      o.hevc = *v == "hevc";
    } else if (a == "--ltr") {
      o.ltr = true;
    } else if (a == "--avc444") {
      o.avc444 = true;
    } else if (a == "--drop-frame") {
      const auto v = value();
      const auto n = v ? number<std::uint32_t>(*v) : std::nullopt;
      if (!n) return usage("--drop-frame ожидает номер кадра");
      o.drop_frame = *n;
    } else if (a == "--help" || a == "-h") {
      // Help goes the same way as an error, so the caller prints the usage and does not start a
      // session.
      return usage("справка");
    } else {
      return usage(fmt::format("неизвестный параметр «{}»", a));
    }
  }
  if (!have_host) return usage("нужен --connect АДРЕС:ПОРТ или --relay-offer СТРОКА");
  // --stay, --block-size and similar options create the send options on their own. This check
  // refuses them when nothing was named to send.
  if (o.send && o.send->paths.empty() && !o.send->manifest_file)
    return usage("нужен --send ПУТЬ… или --send-manifest ФАЙЛ");
  // An empty variable counts as no PIN. The PIN is taken from the environment and has no option of
  // its own.
  if (pin_env && *pin_env) o.pin = std::string(pin_env);
  return o;
}

// Reads words of the form name=value separated by spaces, in any order. Unknown words, and the
// empty ones that double spaces produce, are ignored, and a repeated word replaces the earlier
// one. All four fields have to be present and well formed.
std::optional<RelayOffer> parse_relay_offer(std::string_view line) {
  RelayOffer o;
  bool have[4] = {};
  // The length must be exactly two digits for each byte of the target field, so a 32-byte field
  // needs 64. On a bad digit the field may be partly written, but the false result makes the whole
  // offer fail.
  const auto unhex = [](std::string_view h, std::span<std::uint8_t> out) {
    if (h.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      unsigned v = 0;
      const auto r = std::from_chars(h.data() + 2 * i, h.data() + 2 * i + 2, v, 16);
      if (r.ec != std::errc() || r.ptr != h.data() + 2 * i + 2) return false;
      out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
  };
  while (!line.empty()) {
    const auto sp = line.find(' ');
    const std::string_view w = line.substr(0, sp);
    // The last word has no space after it, and the line then becomes empty, which ends the loop.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (w.starts_with("session=")) have[0] = unhex(w.substr(8), o.session_id);
    if (w.starts_with("ticket=")) have[1] = unhex(w.substr(7), o.ticket);
    if (w.starts_with("seed=")) have[2] = unhex(w.substr(5), o.seed);
    if (w.starts_with("relay=")) {
      const std::string r(w.substr(6));
      const auto colon = r.rfind(':');
      unsigned port = 0;
      // A bad relay address ends the parsing at once, while a bad hex field is noted in have and
      // refused at the end.
      if (colon == std::string::npos ||
          std::from_chars(r.data() + colon + 1, r.data() + r.size(), port).ec != std::errc() ||
          port == 0 || port > 65535)
        return std::nullopt;
      std::string host = r.substr(0, colon);
      // Takes the brackets off an IPv6 address, so "[::1]" becomes "::1", the form that
      // inet_pton() reads.
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      in6_addr a6{};
      in_addr a4{};
      // Only numeric addresses pass, so reading an offer does not cause a name lookup.
      if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
          ::inet_pton(AF_INET6, host.c_str(), &a6) != 1)
        return std::nullopt;
      o.relay = quic::make_address(host, static_cast<std::uint16_t>(port));
      have[3] = true;
    }
  }
  if (!have[0] || !have[1] || !have[2] || !have[3]) return std::nullopt;
  return o;
}

ProbeExit run_probe(const ProbeOptions& options,
                    const std::function<void(std::string_view)>& print) {
  // For callers that need just the exit value. Empty hooks mean that no key is asked about, no
  // commands are read from the standard input, and authentication follows the PIN alone.
  return run_probe_session(options, print, ProbeHooks{}).exit;
}

SessionEnd run_probe_session(const ProbeOptions& options,
                             const std::function<void(std::string_view)>& print,
                             const ProbeHooks& hooks) {
  ProbeSession s(options, print, hooks);
  const ProbeExit exit = s.run();
  // Moved out after run() has joined the threads that write to it. The session is destroyed on
  // return, which in relay mode can take up to 2 s while its tasks finish.
  SessionEnd end = std::move(s.end());
  end.exit = exit;
  return end;
}

}  // namespace zv::probe
