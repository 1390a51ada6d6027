#pragma once
// What a program built on the probe viewer's session learns and steers while the session
// runs (the viewer stand-in that the desktop application starts in the tests): the host's key
// before anything is sent, the network path, the session's facts once it is active, the
// host's answers, each decoded picture, running figures, file jobs started at any time, and
// how the session ended, as values rather than as the probe's own output lines.
//
//   ProbeHooks h;
//   h.host_key = [&](const SpkiFingerprint& fp) { return journal_allows(fp); };
//   h.activated = [&](SessionControl& c, const ActiveFacts& f) { control = &c; ... };
//   const SessionEnd end = run_probe_session(options, print, h);
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/probe/decoder.hpp"
#include "zv/probe/exit_codes.hpp"
#include "zv/proto/control.hpp"
#include "zv/session/pin.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::probe {

// How the viewer reaches the host: the relay it bound, or a direct path (the connection was
// made to the host's address, or the relayed session moved to one of the host's addresses).
enum class PathKind : std::uint8_t { Relay, Direct };

// Running figures of the session, for reports once a second.
struct SessionFigures {
  std::uint64_t video_bytes = 0;      // Video datagram bytes received
  std::uint64_t frames_decoded = 0;   // pictures decoded
  std::uint64_t frames_lost = 0;      // frames not decoded (lost, refused or skipped)
  std::uint64_t audio_datagrams = 0;  // sound datagrams received
  std::uint64_t last_video_ns = 0;    // monotonic time of the last Video datagram (0: none)
  std::chrono::nanoseconds rtt{0};    // the connection's smoothed round trip
};

// The session as the host set it up, when it became active.
struct ActiveFacts {
  proto::SessionConfig config;
  proto::DisplayList displays;
  std::uint64_t features = 0;  // the feature bits both sides announced
};

// One decoded frame beside its picture.
struct DecodedFrame {
  std::uint32_t frame_id = 0;
  bool keyframe = false;
  std::size_t bytes = 0;
  std::uint32_t packets = 0;
  double decode_ms = 0;  // from the frame's first packet to its picture
};

// A receive job on the host started through the control, seen from here.
struct SendJobUpdate {
  enum class State : std::uint8_t { Queued, Sending, Paused, Done, Failed, Cancelled };
  std::uint32_t job = 0;
  State state = State::Queued;
  std::uint64_t sent = 0;   // record bytes written to the Files stream
  std::uint64_t acked = 0;  // bytes the host committed
  std::uint64_t total = 0;  // bytes of the job's files
  std::uint32_t files_total = 0;
  std::uint32_t files_done = 0;
  std::uint32_t items = 0;  // entries of the manifest (files and folders)
  std::uint32_t code = 0;   // the host's error code when it failed or refused
};

enum class SendJobOp : std::uint8_t { Pause, Resume, Cancel };

// What a running session offers to the program that steers it. Every call may come from any
// thread once `activated` has been called.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // One control message on the Control stream.
  virtual bool send_control(const proto::ControlMessage& message) = 0;
  // The viewer leaves: Bye, then the connection closes with code 0.
  virtual void leave() = 0;
  virtual SessionFigures figures() = 0;
  // A receive job on the host with these files and folders (each with everything beneath
  // it); `updates` is called from the job's own thread as the job goes on. The job's id is
  // the caller's; the error when the job cannot start (nothing to send, a file missing).
  virtual std::expected<void, std::string> start_send_job(
      std::uint32_t job, const std::vector<std::filesystem::path>& paths,
      std::function<void(const SendJobUpdate&)> updates) = 0;
  // Pauses, resumes or cancels a running job; false for a job that is not running.
  virtual bool send_job(std::uint32_t job, SendJobOp op) = 0;
};

// How the session ended.
struct SessionEnd {
  ProbeExit exit = ProbeExit::Failure;
  bool unreachable = false;       // no QUIC handshake with the host in time
  bool host_key_refused = false;  // `host_key` said no
  bool decoder_failed = false;    // the video decoder could not be made
  bool activated = false;         // the session became active
  bool own_leave = false;         // the viewer ended it (quit, --seconds, --frames)
  enum class By : std::uint8_t { Nobody, Viewer, Host, Transport };
  By by = By::Nobody;
  std::uint64_t close_code = 0;  // the connection's close code, when `by` is not Nobody
  std::string close_reason;
  std::optional<proto::AuthResult> auth_refusal;  // the host's refusal of the PIN
  std::optional<proto::Error> host_error;         // the last Error the host sent
};

struct ProbeHooks {
  // After the QUIC handshake, before anything is sent: the key the host presented; false
  // closes the connection (the end says `host_key_refused`).
  std::function<bool(const transport::SpkiFingerprint&)> host_key;
  // The authenticator of the handshake, for the PIN given (none: no PIN); the probe's PIN
  // responder when not set.
  std::function<std::unique_ptr<session::Authenticator>(const std::optional<std::string>& pin)>
      authenticator;
  // The path, once known and at each switch.
  std::function<void(PathKind)> path;
  // The connection is up (before the handshake): from here until `closing`, `leave` may be
  // called (the other controls only once the session is active).
  std::function<void(SessionControl&)> started;
  // The session is ending: no control may be called from here on.
  std::function<void()> closing;
  // The session became active. Called on the Control stream's thread: it must not block.
  std::function<void(SessionControl&, const ActiveFacts&)> activated;
  // Messages of the host that report displays, display switches, resolution changes, sound
  // statistics, its clipboard's offers and errors, as they arrive (the same thread; must not
  // block).
  std::function<void(const proto::ControlMessage&)> control;
  // Each decoded picture, on the decoding thread (it must be copied to be kept).
  std::function<void(const Picture&, const DecodedFrame&)> picture;
  // Whether the probe reads "quit" from its standard input itself.
  bool stdin_commands = true;
};

}  // namespace zv::probe
