#pragma once
// The probe viewer: one session with a host, as a test tool. It connects over QUIC with ALPN
// "zv/1", checks the host's key against the fingerprint it was given (or trusts it on first
// use), runs the viewer side of the session state machine with the PIN responder, receives
// and decodes the video, sends the feedback the host's congestion control and repair expect,
// sends the input of its script, and prints what happened as tagged lines.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv/probe/clipboard.hpp"
#include "zv/probe/files_send.hpp"
#include "zv/probe/hooks.hpp"
#include "zv/probe/script.hpp"
#include "zv/probe/summary.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::probe {

// A relay offer as the test rendezvous server prints it ("offer session=… relay=HOST:PORT
// ticket=… seed=…"): the viewer binds slot 0 of that relay session with the ticket, signed by
// the seed's key, and reaches the host through the relay.
struct RelayOffer {
  std::array<std::uint8_t, 16> session_id{};
  sockaddr_storage relay{};
  std::array<std::uint8_t, 88> ticket{};
  std::array<std::uint8_t, 32> seed{};
};
std::optional<RelayOffer> parse_relay_offer(std::string_view line);

// "HOST:PORT" ("[IPv6]:PORT", or a name) as a socket address; none when it does not resolve.
std::optional<sockaddr_storage> resolve_endpoint(std::string_view text);

struct ProbeOptions {
  sockaddr_storage host{};
  // Through a relay instead of --connect; the TLS key is the offer's unless --key-file names
  // another.
  std::optional<RelayOffer> relay_offer;
  std::optional<transport::SpkiFingerprint> fingerprint;
  std::optional<std::string> pin;  // none: the viewer offers no PIN
  bool x509 = false;               // present a self-signed certificate instead of a raw key
  std::optional<std::chrono::milliseconds> duration;  // from activation
  std::optional<std::uint64_t> frames;                // decoded frames
  std::vector<ScriptCommand> script;
  bool per_frame = false;
  std::optional<std::filesystem::path> y4m;
  std::uint32_t png_every = 0;
  std::filesystem::path png_dir;
  std::chrono::milliseconds connect_timeout{10000};
  // The client key's 32-byte seed kept in this file (made on first use), so runs share one
  // client identity; none: a fresh key each run.
  std::optional<std::filesystem::path> key_file;
  // The local address to send from (port chosen by the system); none: the wildcard address.
  std::optional<std::string> bind;
  // Sound: feature bit 19 (off with --no-audio), bit 37 with --audio-keepalive, an Ogg Opus
  // file with --audio-ogg, one line per audio datagram with --audio-frames.
  bool audio = true;
  bool audio_keepalive = false;
  std::optional<std::filesystem::path> audio_ogg;
  bool audio_frames = false;
  // One receive job to the host (--send / --send-manifest); the viewer then announces file
  // transfer and resumable jobs (feature bits 18 and 39) and leaves when the job has ended.
  std::optional<SendOptions> send;
  // The directions the viewer declares for file transfer (`files_directions` of its
  // capabilities: 1 to the host, 2 to the viewer, 3 both): --files-directions N; without it
  // to the host with --send, and both with the clipboard's file options.
  std::optional<std::uint32_t> files_directions;
  // The clipboard: feature bits 16 and 17 and the clipboard fields of the capabilities
  // whenever one of the --clip options is given.
  ClipOptions clip;
  // Right after activation: ask for another captured display (--switch-display N, feature
  // bit 23) and for the stream at the viewer's size (--resolution WxH, feature bit 51); the
  // answers are printed as `дисплей:` and `разрешение:` lines.
  std::optional<std::uint32_t> switch_display;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  // Features announced for requests made later through the session's control (hooks.hpp):
  // receive jobs on the host (bits 18 and 39), the clipboard switch (bits 16 and 17, with
  // the clipboard's limits) and display switches and resolution requests (bits 23 and 51).
  bool announce_files = false;
  bool announce_clipboard = false;
  bool announce_displays = false;
  // The video: HEVC offered (--codec hevc) instead of H.264; long-term references (--ltr,
  // feature bit 9: acknowledgements and recovery requests); AVC444 (--avc444: the packed
  // profile and feature bits 13 and 52, the main picture decoded); and every packet of one
  // frame thrown away (--drop-frame N).
  bool hevc = false;
  bool ltr = false;
  bool avc444 = false;
  std::optional<std::uint32_t> drop_frame;
};

// Reads the command line (without the program name) and the environment variable
// ZV_CLIENT_PIN (`pin_env`); the usage text on refusal.
std::expected<ProbeOptions, std::string> parse_command_line(const std::vector<std::string>& args,
                                                            const char* pin_env);

// Runs the session to its end. `print` gets every output line, one call per line, one call
// at a time.
ProbeExit run_probe(const ProbeOptions& options,
                    const std::function<void(std::string_view)>& print);
// The same, with what the hooks learn and steer, and how it ended.
SessionEnd run_probe_session(const ProbeOptions& options,
                             const std::function<void(std::string_view)>& print,
                             const ProbeHooks& hooks);

}  // namespace zv::probe
