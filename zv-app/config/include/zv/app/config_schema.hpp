/*
 * Feeds X-macro lists to whoever needs one piece of code per setting. An includer defines a macro
 * of six parameters, passes it to a section's key list and undefines it afterwards;
 * ZV_CONFIG_SECTIONS takes a macro of two parameters in the same way. In config.hpp this yields
 * two structs per section, one with plain members set to the defaults and one with the same
 * members as optionals. Enumerations and word lists are tied only by position, and a key names its
 * word list in the last argument, so a change to one has to be carried to the others by hand.
 */
#pragma once
// The configuration schema, written once: every section and key with its value kind,
// storage type, built-in default and word list, in declaration order. The layer and
// resolved records, the file reader, the environment reader, the layering and the key
// table are all generated from these lists.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::app {

// How a key's value is written and read (file, environment) and what messages call it.
enum class ValueKind : std::uint8_t {
  Str,         // text as written ("a string")
  Trimmed,     // text, white space trimmed when applied ("a string")
  // The only kind for which config.hpp specialises LayerType: the optional in the layer holds
  // std::string although the key's resolved type is SocketAddress. A malformed address is
  // therefore found when the layer is applied, not when the record is filled.
  Listen,      // text in a layer, a socket address once applied ("a string")
  Path,        // file-system path ("path string")
  Bool,        // ("a boolean")
  U8,          // ("u8")
  U32,         // ("u32")
  U64,         // ("u64")
  // Kept in std::uint64_t rather than std::size_t, so the record's type does not vary with the
  // platform.
  Usize,       // ("usize")
  F32,         // ("f32")
  // parse_config_word yields the index of the matching word, which has to be turned into the key's
  // resolved type: an enumeration for most such keys, a bool for client.avc444_show,
  // client.present and client.smoothing.
  Word,        // one of the key's words, trimmed and folded ("a string")
  // Separate from Word because no trimming or folding applies: "both" is accepted, "Both" is not.
  Direction,   // clipboard / file-transfer direction, exact words ("a string")
  Resolution,  // the viewer's resolution grammar ("a string")
};

// Enumerators here and below take the values 0, 1, 2 and so on, and must stand in the order of
// their word list. "h264" is at index 1 of words::codec and so means H264. Inserting an enumerator
// without its word at the same place shifts the meaning of every later word.
enum class ConfigCodec : std::uint8_t { Hevc, H264 };
enum class ConfigChroma : std::uint8_t { Yuv420, Yuv444 };
// The value is the position, not the number in the name: P4 is 0 and P6 is 2.
enum class EncoderPreset : std::uint8_t { P4, P5, P6 };
// Off is 1 here, so a zero-initialised WarmMode is Activity, although the key's default is Off.
enum class WarmMode : std::uint8_t { Activity, Off, Nvml };
enum class WarmPath : std::uint8_t { Full, Duplicate, Csc };
// Default is a word a user can write, with the value 2, and not a mark for an absent key; absence
// is an empty optional in the layer.
enum class LtrMode : std::uint8_t { Off, Auto, Default };
enum class EncoderBackend : std::uint8_t { Auto, Nvenc, Amf, Vpl, Software };
enum class SliceOutput : std::uint8_t { Async, Subframe };
enum class CcMode : std::uint8_t { GccMin, Fixed };
enum class ClientDecoder : std::uint8_t { Auto, Hardware, Software };
// Not interchangeable with ConfigChroma: Yuv420 is 1 here because Auto comes first, but 0 there.
// Convert by name, not by casting the number.
enum class ClientChroma : std::uint8_t { Auto, Yuv420, Yuv444Software };
enum class ClientScale : std::uint8_t { Fit, OneToOne, Stretch };
enum class ClientSystemKeys : std::uint8_t { Off, Fullscreen, Always };
enum class TlsCredential : std::uint8_t { RawPublicKey, SelfSignedX509 };
// Which way clipboard content and files may pass between host and viewer.
enum class ClipboardDirection : std::uint8_t { Off, ToHost, ToClient, Both };

// Word lists, in declaration order: a word stands for the value of its position. For the
// three flags read from words the second word is `true`.
namespace words {
// Words in these lists must be lower case and free of outer white space, since the input is
// trimmed and folded before the comparison and a capital letter in a list could never match. Keep
// each array's size equal to its number of words: a size too large leaves empty entries at the
// end, which blank input would match.
inline constexpr std::array<std::string_view, 2> codec{"hevc", "h264"};
inline constexpr std::array<std::string_view, 2> chroma{"yuv420", "yuv444"};
inline constexpr std::array<std::string_view, 3> preset{"p4", "p5", "p6"};
inline constexpr std::array<std::string_view, 3> warm{"activity", "off", "nvml"};
inline constexpr std::array<std::string_view, 3> warm_path{"full", "duplicate", "csc"};
inline constexpr std::array<std::string_view, 3> ltr{"off", "auto", "default"};
inline constexpr std::array<std::string_view, 5> backend{"auto", "nvenc", "amf", "vpl", "software"};
inline constexpr std::array<std::string_view, 2> slice_output{"async", "subframe"};
inline constexpr std::array<std::string_view, 2> cc{"gcc-min", "fixed"};
inline constexpr std::array<std::string_view, 3> decoder{"auto", "hardware", "software"};
inline constexpr std::array<std::string_view, 3> client_chroma{"auto", "yuv420", "yuv444-software"};
// Has no enumeration: "wait" gives false and "refine" gives true.
inline constexpr std::array<std::string_view, 2> avc444_show{"wait", "refine"};
// Underscores here and hyphens in words::cc are part of the words. Folding changes only letter
// case, so "one-to-one" is refused.
inline constexpr std::array<std::string_view, 3> scale{"fit", "one_to_one", "stretch"};
// The order carries the meaning: "windowed" is second and so is stored as true, which is also the
// default.
inline constexpr std::array<std::string_view, 2> present{"borderless", "windowed"};
inline constexpr std::array<std::string_view, 3> system_keys{"off", "fullscreen", "always"};
// Mind the sense: "off" is the second word, so client.smoothing holds true when the user writes
// "off" and false for "auto".
inline constexpr std::array<std::string_view, 2> smoothing{"auto", "off"};
inline constexpr std::array<std::string_view, 2> tls_credential{"rpk", "self-signed"};
// Serves both clipboard.direction and files.direction, so a word added here becomes valid for both
// keys.
inline constexpr std::array<std::string_view, 4> direction{"off", "to_host", "to_client", "both"};
// Placeholder that keeps the key macros at six arguments for kinds without words; it has no entry,
// so nothing can match it.
inline constexpr std::array<std::string_view, 0> none{};
}  // namespace words

// A socket address: IPv4 or IPv6 with port (and, for IPv6, flow information and zone).
struct SocketAddress {
  bool v6 = false;
  // For IPv4 the other twelve bytes must stay zero, because equality compares all sixteen.
  std::array<std::uint8_t, 16> addr{};  // IPv4 in the first four bytes
  // The plain number as written in the text form, such as 47989, not swapped to network byte
  // order.
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  // Takes part in equality. The fuzz target parses an address, prints it and parses it again,
  // expecting an equal value, so whatever the parser stores must survive to_string().
  std::uint32_t scope_id = 0;

  static SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                            std::uint16_t port) {
    SocketAddress s;
    // The braces build a whole array: the four octets come first and the remaining twelve elements
    // become zero, while v6 keeps its initial false.
    s.addr = {a, b, c, d};
    s.port = port;
    return s;
  }
  // "1.2.3.4:5" or "[::1]:5" ("[fe80::1%7]:5" with a zone).
  std::string to_string() const;
  // Needed by the resolved section records, whose own defaulted comparison would be deleted if a
  // member type could not be compared.
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The viewer's stream resolution: the host's, the viewer's monitor's, or a fixed size
// with an optional refresh rate in millihertz (0: no rate).
struct ClientResolution {
  enum class Kind : std::uint8_t { MatchHost, MatchClient, FixedSize };
  // Makes ClientResolution{}, the default of client.resolution, mean the host's resolution.
  Kind kind = Kind::MatchHost;
  // Width and height count only for FixedSize, where the fuzz target requires both to be above
  // zero.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Whole millihertz keep fractional rates exact in an integer: 59.94 Hz is 59940.
  std::uint32_t refresh_millihertz = 0;
  // Compares the sizes for every kind, so leave them at zero for MatchHost and MatchClient, or two
  // equal choices would compare as different.
  friend bool operator==(const ClientResolution&, const ClientResolution&) = default;
};

// The sections in declaration order: X(section key, record suffix).
#define ZV_CONFIG_SECTIONS(X) \
  X(nat, Nat)                 \
  X(host, Host)               \
  X(video, Video)             \
  X(encoder, Encoder)         \
  X(transport, Transport)     \
  X(client, Client)           \
  X(auth, Auth)               \
  X(metrics, Metrics)         \
  X(log, Log)                 \
  X(diag, Diag)               \
  X(rendezvous, Rendezvous)   \
  X(clipboard, Clipboard)     \
  X(audio, Audio)             \
  X(files, Files)

// The keys of each section in declaration order:
// X(section, key, kind, resolved type, default, word list).
#define ZV_CONFIG_KEYS_nat(X) X(nat, port_mapping, Bool, bool, true, none)

#define ZV_CONFIG_KEYS_host(X)                                 \
  X(host, listen, Listen, ::zv::app::SocketAddress,            \
    (::zv::app::SocketAddress::ipv4(0, 0, 0, 0, 47989)), none) \
  X(host, display, U8, std::uint8_t, 0, none)                  \
  X(host, agent_as_user, Bool, bool, false, none)              \
  X(host, resolution_switch, Bool, bool, true, none)

// The value types admit more than the configuration does: fps is a 32-bit number, but the error
// text shown in config.hpp gives its range as 1..=480. Such limits belong to validate_config, not
// to this list.
#define ZV_CONFIG_KEYS_video(X)                                                            \
  X(video, codec, Word, ::zv::app::ConfigCodec, ::zv::app::ConfigCodec::Hevc, codec)       \
  X(video, chroma, Word, ::zv::app::ConfigChroma, ::zv::app::ConfigChroma::Yuv444, chroma) \
  X(video, fps, U32, std::uint32_t, 60, none)                                              \
  X(video, slices, U8, std::uint8_t, 4, none)                                              \
  X(video, preset, Word, ::zv::app::EncoderPreset, ::zv::app::EncoderPreset::P5, preset)   \
  X(video, vbv_frames, F32, float, 1.35f, none)                                            \
  X(video, intra_refresh_ms, U32, std::uint32_t, 5000, none)                               \
  X(video, keepalive_fps_divisor, U32, std::uint32_t, 2, none)                             \
  X(video, keepalive_burst_ms, U32, std::uint32_t, 1500, none)                             \
  X(video, keepalive_refine_bytes, U32, std::uint32_t, 4096, none)                         \
  X(video, keepalive_idle_ms, U32, std::uint32_t, 250, none)                               \
  X(video, warm, Word, ::zv::app::WarmMode, ::zv::app::WarmMode::Off, warm)                \
  X(video, warm_window_ms, U32, std::uint32_t, 2000, none)                                 \
  X(video, warm_start_delay_ms, U32, std::uint32_t, 40, none)                              \
  X(video, warm_path, Word, ::zv::app::WarmPath, ::zv::app::WarmPath::Full, warm_path)     \
  X(video, warm_skip_below_us, U32, std::uint32_t, 6000, none)                             \
  X(video, warm_on_battery, Bool, bool, false, none)                                       \
  X(video, warm_nvml_min_mhz, U32, std::uint32_t, 0, none)                                 \
  X(video, warm_nvml_max_mhz, U32, std::uint32_t, 0, none)                                 \
  X(video, ltr, Word, ::zv::app::LtrMode, ::zv::app::LtrMode::Default, ltr)                \
  X(video, avc444_auto, Bool, bool, true, none)                                            \
  X(video, fec, Bool, bool, true, none)                                                    \
  X(video, avc444_pause_bpp, F32, float, 0.015f, none)

#define ZV_CONFIG_KEYS_encoder(X)                                                                \
  X(encoder, backend, Word, ::zv::app::EncoderBackend, ::zv::app::EncoderBackend::Auto, backend) \
  X(encoder, slice_output, Word, ::zv::app::SliceOutput, ::zv::app::SliceOutput::Async,          \
    slice_output)                                                                                \
  X(encoder, intel_avc444, Bool, bool, false, none)

// fixed_bitrate_bps is in bits per second, so the default is 20 Mbit/s; audio.bitrate_kbps counts
// in thousands instead.
#define ZV_CONFIG_KEYS_transport(X)                                        \
  X(transport, pacer_queue_ms, U32, std::uint32_t, 15, none)               \
  X(transport, jitter_ms, U32, std::uint32_t, 0, none)                     \
  X(transport, reassembly_deadline_ms, U32, std::uint32_t, 10, none)       \
  X(transport, nack, Bool, bool, true, none)                               \
  X(transport, cc, Word, ::zv::app::CcMode, ::zv::app::CcMode::GccMin, cc) \
  X(transport, fixed_bitrate_bps, U32, std::uint32_t, 20000000, none)      \
  X(transport, noise_probe, Bool, bool, false, none)

// The last argument need not repeat the key's name: chroma must use client_chroma. With
// words::chroma, "yuv420" would give index 0, which is ClientChroma::Auto.
#define ZV_CONFIG_KEYS_client(X)                                                                 \
  X(client, resolution, Resolution, ::zv::app::ClientResolution, ::zv::app::ClientResolution{},  \
    none)                                                                                        \
  X(client, decoder, Word, ::zv::app::ClientDecoder, ::zv::app::ClientDecoder::Auto, decoder)    \
  X(client, chroma, Word, ::zv::app::ClientChroma, ::zv::app::ClientChroma::Auto, client_chroma) \
  X(client, avc444_show, Word, bool, false, avc444_show)                                         \
  X(client, scale, Word, ::zv::app::ClientScale, ::zv::app::ClientScale::Fit, scale)             \
  X(client, present, Word, bool, true, present)                                                  \
  X(client, allow_tearing, Bool, bool, true, none)                                               \
  X(client, overlay_key, Str, std::string, "F1", none)                                           \
  X(client, window_width, U32, std::uint32_t, 1280, none)                                        \
  X(client, window_height, U32, std::uint32_t, 720, none)                                        \
  X(client, local_cursor, Bool, bool, false, none)                                               \
  X(client, relative_auto, Bool, bool, true, none)                                               \
  X(client, smoothing, Word, bool, false, smoothing)                                             \
  X(client, smoothing_max_ms, U32, std::uint32_t, 25, none)                                      \
  X(client, system_keys, Word, ::zv::app::ClientSystemKeys,                                      \
    ::zv::app::ClientSystemKeys::Fullscreen, system_keys)                                        \
  X(client, ctrl_as_cmd, Bool, bool, true, none)                                                 \
  X(client, clipboard_sync, Bool, bool, true, none)                                              \
  X(client, max_bitrate_bps, U32, std::uint32_t, 0, none)

// A default of {} expands to an empty text or path, which stands for a key not given. Braces do
// not shield commas from the preprocessor, so a default like {a, b} would split into two
// arguments; host.listen avoids this with a function call, whose parentheses hold its commas
// together.
#define ZV_CONFIG_KEYS_auth(X)                                                                    \
  X(auth, tls_credential, Word, ::zv::app::TlsCredential, ::zv::app::TlsCredential::RawPublicKey, \
    tls_credential)                                                                               \
  X(auth, identity_path, Path, std::filesystem::path, {}, none)                                   \
  X(auth, pin_hash, Str, std::string, {}, none)                                                   \
  X(auth, pin, Str, std::string, {}, none)                                                        \
  X(auth, allow_no_pin, Bool, bool, false, none)

// The default of 65536 is one sixty-fourth of kMaxMetricsRingCapacity, the largest ring that
// validation accepts.
#define ZV_CONFIG_KEYS_metrics(X)                              \
  X(metrics, ring_capacity, Usize, std::uint64_t, 65536, none) \
  X(metrics, csv_path, Path, std::filesystem::path, {}, none)  \
  X(metrics, frames_csv, Bool, bool, true, none)

#define ZV_CONFIG_KEYS_log(X)                        \
  X(log, dir, Path, std::filesystem::path, {}, none) \
  X(log, filter, Str, std::string, "info", none)     \
  X(log, stderr, Bool, bool, true, none)

// bulk_max_bytes defaults to 2 GiB, and its 64-bit type allows limits of 4 GiB and more.
#define ZV_CONFIG_KEYS_diag(X)                                     \
  X(diag, bulk_duration_s, U32, std::uint32_t, 0, none)            \
  X(diag, bulk_start_after_s, U32, std::uint32_t, 60, none)        \
  X(diag, bulk_max_bytes, U64, std::uint64_t, 2147483648ULL, none) \
  X(diag, video_extra_delay_ms, U32, std::uint32_t, 0, none)

// Trimmed texts lose their white space only when the layer is applied, so a server of blanks is
// still text in the layer but ends up empty, that is, not given.
#define ZV_CONFIG_KEYS_rendezvous(X)                    \
  X(rendezvous, direct, Bool, bool, true, none)         \
  X(rendezvous, enabled, Bool, bool, false, none)       \
  X(rendezvous, server, Trimmed, std::string, {}, none) \
  X(rendezvous, relay_override, Trimmed, std::string, {}, none)

#define ZV_CONFIG_KEYS_clipboard(X)                                 \
  X(clipboard, direction, Direction, ::zv::app::ClipboardDirection, \
    ::zv::app::ClipboardDirection::Off, direction)

// volume is a U8, so the type alone lets values up to 255 through; 100 is only the default.
#define ZV_CONFIG_KEYS_audio(X)                         \
  X(audio, enabled, Bool, bool, true, none)             \
  X(audio, bitrate_kbps, U32, std::uint32_t, 128, none) \
  X(audio, frame_ms, U32, std::uint32_t, 5, none)       \
  X(audio, mute_host, Bool, bool, true, none)           \
  X(audio, volume, U8, std::uint8_t, 100, none)

// Shares its type and words with clipboard.direction but not its default: with neither key given,
// files may pass both ways and clipboard content not at all. A new section needs a key list like
// this one, an entry in ZV_CONFIG_SECTIONS and a mention in ZV_CONFIG_ALL_KEYS.
#define ZV_CONFIG_KEYS_files(X)                                 \
  X(files, direction, Direction, ::zv::app::ClipboardDirection, \
    ::zv::app::ClipboardDirection::Both, direction)

// Every key of every section, in declaration order.
#define ZV_CONFIG_ALL_KEYS(X)                                                                    \
  ZV_CONFIG_KEYS_nat(X) ZV_CONFIG_KEYS_host(X) ZV_CONFIG_KEYS_video(X) ZV_CONFIG_KEYS_encoder(X) \
      ZV_CONFIG_KEYS_transport(X) ZV_CONFIG_KEYS_client(X) ZV_CONFIG_KEYS_auth(X)                \
          ZV_CONFIG_KEYS_metrics(X) ZV_CONFIG_KEYS_log(X) ZV_CONFIG_KEYS_diag(X)                 \
              ZV_CONFIG_KEYS_rendezvous(X) ZV_CONFIG_KEYS_clipboard(X) ZV_CONFIG_KEYS_audio(X)   \
                  ZV_CONFIG_KEYS_files(X)

}  // namespace zv::app
