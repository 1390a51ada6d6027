#pragma once
// The records of the control messages and their nested records. Every field is optional
// with the protocol-buffer default (0, false, empty, absent); a field at its default is not
// written. Field numbers and wire types live in the codec's field tables.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zv/proto/error.hpp"

namespace zv::proto {

using Bytes = std::vector<std::uint8_t>;

// Video codec of a `CodecProfile`; a value outside the list is kept as its number.
enum class CodecKind : std::int32_t { Unspecified = 0, H264 = 1, Hevc = 2, Av1 = 3, TileDwt = 4 };
// Chroma format of a `CodecProfile`; a value outside the list is kept as its number.
enum class ChromaFormat : std::int32_t {
  Unspecified = 0,
  Yuv420 = 1,
  Yuv444 = 2,
  Avc444Packed = 3
};

// Authentication methods offered in `AuthChallenge.methods` and chosen in `AuthResponse.method`.
enum class AuthMethod : std::int32_t { METHOD_NONE = 1, METHOD_PIN = 2 };

// ---- nested records ----

struct CodecProfile {
  CodecKind codec{};
  ChromaFormat chroma{};
  std::uint32_t profile_idc = 0;
  std::uint32_t level_idc = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t max_slices = 0;
  std::uint32_t ltr_slots = 0;
  bool intra_refresh = false;
  bool hardware = false;
  bool qp_map = false;
  bool operator==(const CodecProfile&) const = default;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> refresh_mhz;
  bool operator==(const DisplayMode&) const = default;
};

struct DisplayInfo {
  std::uint32_t display_id = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t rotation = 0;
  float scale = 0.0f;
  bool primary = false;
  bool hdr = false;
  bool virtual_display = false;
  std::string name;
  std::uint32_t cursor_mode = 0;
  std::uint32_t compositor = 0;
  bool cursor_baked_into_frame = false;
  std::vector<DisplayMode> modes;
  std::optional<DisplayMode> native;
  bool captured = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct PathCandidate {
  std::int32_t kind = 0;
  Bytes ip;
  std::uint32_t port = 0;
  std::uint32_t prio = 0;
  bool operator==(const PathCandidate&) const = default;
};

// One format on offer in a `ClipboardFormatList`.
struct Entry {
  std::int32_t format = 0;
  std::string custom_name;
  std::uint64_t size_hint = 0;
  bool eager = false;
  bool operator==(const Entry&) const = default;
};

struct FileEntry {
  std::string relative_path;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::uint64_t mtime_unix_ns = 0;
  std::uint32_t attributes = 0;
  bool operator==(const FileEntry&) const = default;
};

// ---- handshake and session ----

struct Hello {
  std::uint32_t proto_ver = 0;
  Bytes device_id;
  Bytes nonce_c;
  std::string client_name;
  std::string client_version;
  std::string os;
  Bytes resume_session_id;
  Bytes resume_token;
  std::uint64_t t1_ns = 0;
  bool operator==(const Hello&) const = default;
};

struct HelloAck {
  std::uint32_t proto_ver = 0;
  std::uint32_t negotiated_minor = 0;
  Bytes session_id;
  Bytes host_device_id;
  Bytes nonce_h;
  std::string host_name;
  std::string host_version;
  std::uint64_t t2_ns = 0;
  std::uint64_t t3_ns = 0;
  bool resume_accepted = false;
  bool operator==(const HelloAck&) const = default;
};

struct Capabilities {
  std::uint64_t features = 0;
  std::vector<CodecProfile> encode;
  std::vector<CodecProfile> decode;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t display_count = 0;
  std::uint32_t max_datagram_size = 0;
  std::uint32_t cursor_cache_shapes = 0;
  std::uint32_t cursor_cache_bytes = 0;
  std::vector<std::uint32_t> audio_sample_rates;
  std::uint32_t max_bitrate_bps = 0;
  std::uint32_t min_bitrate_bps = 0;
  std::uint32_t fec_max_percent = 0;
  std::vector<std::int32_t> cursor_formats;
  std::string locale;
  std::uint32_t max_pixel_rate_mps = 0;
  bool avc444_recombine_shader = false;
  std::uint32_t tile_codec_ver = 0;
  std::uint32_t tile_state_budget_kib = 0;
  bool hevc_scc = false;
  std::uint32_t clipboard_max_inline_bytes = 0;
  bool files_supports_zstd = false;
  std::uint32_t files_max_concurrent_jobs = 0;
  std::vector<std::uint32_t> audio_frame_ms_options;
  std::uint32_t audio_min_bitrate_bps = 0;
  std::uint32_t audio_max_bitrate_bps = 0;
  std::uint32_t gamepad_max_slots = 0;
  std::uint32_t platform = 0;
  std::uint32_t clipboard_directions = 0;
  bool clipboard_sync_off = false;
  std::uint32_t files_directions = 0;
  std::uint32_t clipboard_max_format_bytes = 0;
  std::uint32_t clipboard_max_file_entries = 0;
  std::uint64_t clipboard_max_file_group_bytes = 0;
  bool operator==(const Capabilities&) const = default;
};

struct AuthChallenge {
  std::vector<std::int32_t> methods;  // values of AuthMethod
  Bytes salt;
  std::uint32_t argon2_m_kib = 0;
  std::uint32_t argon2_t = 0;
  std::uint32_t argon2_p = 0;
  Bytes nonce_h;
  std::uint32_t attempts_left = 0;
  std::uint32_t retry_after_ms = 0;
  bool operator==(const AuthChallenge&) const = default;
};

struct AuthResponse {
  std::int32_t method = 0;  // a value of AuthMethod
  Bytes pin_proof;
  Bytes pairing_proof;
  std::string totp_code;
  bool want_pairing = false;
  bool operator==(const AuthResponse&) const = default;
};

struct AuthResult {
  bool ok = false;
  std::uint32_t code = 0;  // an ErrorCode when ok is false
  std::string message;
  Bytes pairing_token;
  Bytes resume_token;
  std::uint64_t permissions = 0;
  std::uint32_t retry_after_ms = 0;
  bool operator==(const AuthResult&) const = default;
};

struct SessionConfigRequest {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::vector<CodecProfile> preferred;
  std::uint32_t bitrate_hint_bps = 0;
  std::uint64_t channels_wanted = 0;
  bool relative_pointer = false;
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  float client_scale = 0.0f;
  std::uint32_t cursor_mode_preference = 0;
  bool operator==(const SessionConfigRequest&) const = default;
};

struct SessionConfig {
  std::uint64_t epoch_ns = 0;
  std::uint32_t display_id = 0;
  std::optional<CodecProfile> chosen;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t slices = 0;
  std::uint32_t ltr_slots = 0;
  std::uint32_t intra_refresh_ms = 0;
  std::uint32_t fec_percent = 0;
  std::uint32_t target_bitrate_bps = 0;
  std::uint32_t mtu_hint = 0;
  std::uint64_t channels_enabled = 0;
  std::uint32_t jitter_target_ms = 0;
  std::uint32_t assembly_deadline_ms = 0;
  std::uint32_t keepalive_ms = 0;
  bool server_cursor = false;
  std::uint64_t permissions = 0;
  bool operator==(const SessionConfig&) const = default;
};

struct Error {
  std::uint32_t code = 0;  // an ErrorCode
  std::string message;
  std::uint32_t severity = 0;
  std::uint32_t min_supported_ver = 0;
  std::uint32_t max_supported_ver = 0;
  std::uint32_t retry_after_ms = 0;
  std::string detail_key;
  bool operator==(const Error&) const = default;
};

struct Bye {
  std::uint32_t reason = 0;
  std::string message;
  bool expect_resume = false;
  std::vector<std::uint32_t> pending_file_jobs;
  bool operator==(const Bye&) const = default;
};

// ---- displays ----

struct DisplayList {
  std::vector<DisplayInfo> displays;
  std::uint32_t generation = 0;
  bool operator==(const DisplayList&) const = default;
};

struct SwitchDisplay {
  std::uint32_t display_id = 0;
  std::uint32_t layout = 0;
  std::vector<std::uint32_t> visible_weight;
  std::uint32_t request_id = 0;
  bool operator==(const SwitchDisplay&) const = default;
};

struct DisplaySwitchState {
  std::uint32_t request_id = 0;
  std::uint32_t display_id = 0;
  std::uint32_t result = 0;
  std::string detail;
  bool operator==(const DisplaySwitchState&) const = default;
};

struct StreamResolutionRequest {
  std::uint32_t request_id = 0;
  std::uint32_t mode = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t display_id = 0;
  bool operator==(const StreamResolutionRequest&) const = default;
};

struct StreamResolutionState {
  std::uint32_t request_id = 0;
  std::uint32_t mode = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  std::uint32_t result = 0;
  std::string detail;
  bool operator==(const StreamResolutionState&) const = default;
};

// ---- media, pointer, path and status ----

struct CursorShape {
  std::uint64_t shape_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::int32_t format = 0;
  Bytes data;
  std::uint32_t stride = 0;
  bool is_monochrome = false;
  std::uint32_t nominal_dpi = 0;
  bool operator==(const CursorShape&) const = default;
};

struct CursorShapeRequest {
  std::vector<std::uint64_t> shape_id;
  bool operator==(const CursorShapeRequest&) const = default;
};

struct CodecSwitch {
  std::optional<CodecProfile> to;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t first_frame_id = 0;
  std::uint32_t reason = 0;
  Bytes sequence_header;
  std::uint32_t host_encoder = 0;
  bool operator==(const CodecSwitch&) const = default;
};

struct QualityHint {
  std::uint32_t target_bitrate_bps = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t rtt_us = 0;
  std::uint32_t jitter_us = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t spare_bps = 0;
  bool prefer_sharpness = false;
  bool allow_resolution_drop = false;
  bool operator==(const QualityHint&) const = default;
};

struct FrameMeta {
  std::uint32_t display_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t t_capture_us = 0;
  std::uint32_t t_ingest_us = 0;
  std::uint32_t t_csc_done_us = 0;
  std::uint32_t t_enc_submit_us = 0;
  std::uint32_t t_last_slice_us = 0;
  std::uint32_t t_pacer_exit_us = 0;
  std::uint32_t bytes_total = 0;
  std::uint32_t pkt_total = 0;
  std::uint32_t qp_avg = 0;
  bool is_keyframe = false;
  std::uint32_t ltr_marked_slot = 0;
  std::uint32_t dirty_rect_cnt = 0;
  bool coalesced = false;
  std::uint32_t ltr_use_bitmap = 0;
  std::uint32_t ltr_use_frame_id = 0;
  bool operator==(const FrameMeta&) const = default;
};

struct AudioStats {
  std::uint32_t glitch_count = 0;
  std::uint32_t jitter_buffer_depth_frames = 0;
  std::int32_t av_sync_delta_us = 0;
  std::uint32_t plc_frames = 0;
  std::int32_t resample_drift_ppm = 0;
  std::uint32_t seq = 0;
  std::uint32_t window_ms = 0;
  std::uint32_t packets = 0;
  std::uint32_t lost = 0;
  std::uint32_t late = 0;
  std::uint32_t underruns = 0;
  std::uint32_t depth_us = 0;
  std::uint32_t target_us = 0;
  std::uint32_t audio_latency_us = 0;
  std::uint32_t video_latency_us = 0;
  bool operator==(const AudioStats&) const = default;
};

struct AudioPlayback {
  bool enabled = false;
  bool operator==(const AudioPlayback&) const = default;
};

struct VideoPlayback {
  bool enabled = false;
  bool decoder_kept = false;
  bool operator==(const VideoPlayback&) const = default;
};

struct PathCandidates {
  std::uint32_t gen = 0;
  std::vector<PathCandidate> cands;
  bool port_mapped = false;
  bool operator==(const PathCandidates&) const = default;
};

struct PlatformStatus {
  std::uint32_t platform = 0;
  std::uint32_t capture_backend = 0;
  std::uint32_t injector_backend = 0;
  std::uint32_t screen_capture_perm = 0;
  std::uint32_t input_perm = 0;
  std::string detail;
  bool operator==(const PlatformStatus&) const = default;
};

// ---- clipboard ----

struct ClipboardFormatList {
  std::vector<Entry> entries;
  std::uint32_t transaction_id = 0;
  Bytes owner_marker;
  std::uint64_t t_copy_ns = 0;
  std::int32_t files_too_large = 0;
  bool operator==(const ClipboardFormatList&) const = default;
};

struct ClipboardDataRequest {
  std::uint32_t transaction_id = 0;
  std::int32_t format = 0;
  std::string custom_name;
  std::uint64_t offset = 0;
  std::uint64_t max_len = 0;
  bool operator==(const ClipboardDataRequest&) const = default;
};

struct ClipboardData {
  std::uint32_t transaction_id = 0;
  std::int32_t format = 0;
  std::string custom_name;
  std::uint64_t offset = 0;
  bool last = false;
  bool compressed = false;
  Bytes data;
  Bytes blake3;
  std::uint32_t stream_job_id = 0;
  bool operator==(const ClipboardData&) const = default;
};

struct ClipboardSync {
  bool enabled = false;
  bool operator==(const ClipboardSync&) const = default;
};

struct ClipboardFileGroup {
  std::uint32_t transaction_id = 0;
  std::uint32_t group_id = 0;
  std::vector<FileEntry> entries;
  bool last = false;
  bool operator==(const ClipboardFileGroup&) const = default;
};

struct ClipboardFileContentsRequest {
  std::uint32_t transaction_id = 0;
  std::uint32_t group_id = 0;
  std::uint32_t file_idx = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t job_id = 0;
  bool operator==(const ClipboardFileContentsRequest&) const = default;
};

// ---- file transfer ----

struct FileJobRequest {
  std::uint32_t job_id = 0;
  bool to_host = false;
  std::string src_path;
  std::string dst_path;
  std::uint64_t total_size = 0;
  std::uint64_t mtime_unix_ns = 0;
  std::uint32_t block_size = 0;
  bool overwrite = false;
  bool preserve_mtime = false;
  bool is_directory = false;
  std::uint32_t file_count = 0;
  std::uint32_t source = 0;
  std::uint32_t compression = 0;
  Bytes resume_key;
  Bytes manifest_blake3;
  std::uint32_t entry_count = 0;
  bool operator==(const FileJobRequest&) const = default;
};

struct FileJobAccept {
  std::uint32_t job_id = 0;
  bool accepted = false;
  std::uint32_t code = 0;  // an ErrorCode when refused
  std::uint64_t resume_offset = 0;
  std::uint32_t block_size = 0;
  std::uint32_t window_blocks = 0;
  bool operator==(const FileJobAccept&) const = default;
};

struct FileDigest {
  std::uint32_t job_id = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_unix_ns = 0;
  Bytes blake3_full;
  std::vector<Bytes> blake3_blocks;
  std::uint64_t verified_prefix = 0;
  bool operator==(const FileDigest&) const = default;
};

struct FileResumeRequest {
  std::uint32_t job_id = 0;
  std::uint64_t have_bytes = 0;
  Bytes have_digest;
  bool operator==(const FileResumeRequest&) const = default;
};

struct FileBlockAck {
  std::uint32_t job_id = 0;
  std::uint64_t block_id = 0;
  std::uint64_t bytes_committed = 0;
  bool digest_ok = false;
  std::uint32_t window_credit = 0;
  bool operator==(const FileBlockAck&) const = default;
};

struct FileJobDone {
  std::uint32_t job_id = 0;
  bool ok = false;
  std::uint32_t code = 0;  // an ErrorCode when the job failed
  std::uint64_t bytes_total = 0;
  Bytes blake3_full;
  bool operator==(const FileJobDone&) const = default;
};

struct FileCancel {
  std::uint32_t job_id = 0;
  std::uint32_t reason = 0;
  std::uint64_t keep_offset = 0;
  std::uint32_t code = 0;  // an ErrorCode
  bool operator==(const FileCancel&) const = default;
};

struct FileDirListRequest {
  std::uint32_t job_id = 0;
  std::string path;
  std::uint32_t cursor = 0;
  bool operator==(const FileDirListRequest&) const = default;
};

struct FileDirListResponse {
  std::uint32_t job_id = 0;
  std::vector<FileEntry> entries;
  bool has_more = false;
  std::uint32_t cursor = 0;
  bool operator==(const FileDirListResponse&) const = default;
};

struct FileControl {
  std::uint32_t job_id = 0;
  std::uint32_t op = 0;
  bool operator==(const FileControl&) const = default;
};

struct FileProgress {
  std::uint32_t job_id = 0;
  std::uint32_t file_idx = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t throughput_bps = 0;
  std::uint32_t eta_ms = 0;
  bool operator==(const FileProgress&) const = default;
};

struct FileManifest {
  std::uint32_t job_id = 0;
  std::uint32_t page = 0;
  std::vector<FileEntry> entries;
  bool last = false;
  bool operator==(const FileManifest&) const = default;
};

// The control messages in the declaration order of `ControlMessage`, with their msg_type.
#define ZV_PROTO_CONTROL_MESSAGES(X)  \
  X(PathCandidates, 22)               \
  X(Hello, 1)                         \
  X(HelloAck, 2)                      \
  X(Capabilities, 3)                  \
  X(AuthChallenge, 4)                 \
  X(AuthResponse, 5)                  \
  X(AuthResult, 6)                    \
  X(SessionConfigRequest, 7)          \
  X(SessionConfig, 8)                 \
  X(DisplayList, 9)                   \
  X(CursorShape, 10)                  \
  X(CursorShapeRequest, 11)           \
  X(CodecSwitch, 12)                  \
  X(QualityHint, 13)                  \
  X(FrameMeta, 14)                    \
  X(Error, 15)                        \
  X(Bye, 16)                          \
  X(ClipboardFormatList, 48)          \
  X(ClipboardDataRequest, 49)         \
  X(ClipboardData, 50)                \
  X(ClipboardSync, 53)                \
  X(ClipboardFileGroup, 51)           \
  X(ClipboardFileContentsRequest, 52) \
  X(FileJobRequest, 64)               \
  X(FileJobAccept, 65)                \
  X(FileDigest, 66)                   \
  X(FileResumeRequest, 67)            \
  X(FileBlockAck, 68)                 \
  X(FileJobDone, 69)                  \
  X(FileCancel, 70)                   \
  X(FileDirListRequest, 71)           \
  X(FileDirListResponse, 72)          \
  X(FileControl, 73)                  \
  X(FileProgress, 74)                 \
  X(FileManifest, 75)                 \
  X(StreamResolutionRequest, 103)     \
  X(StreamResolutionState, 104)       \
  X(SwitchDisplay, 96)                \
  X(DisplaySwitchState, 105)          \
  X(AudioStats, 34)                   \
  X(AudioPlayback, 36)                \
  X(VideoPlayback, 23)                \
  X(PlatformStatus, 112)

// The nested records shared by several messages.
#define ZV_PROTO_NESTED_RECORDS(X) \
  X(CodecProfile)                  \
  X(DisplayInfo)                   \
  X(DisplayMode)                   \
  X(PathCandidate)                 \
  X(Entry)                         \
  X(FileEntry)

// Operations every record offers:
//  - encoded_len: the exact size of its protocol-buffer encoding (without key or length);
//  - encode_body: the encoding alone, in a buffer allocated once with exactly that size;
//  - encode_nested: appends the record as field `field_number` (key, length, fields);
//  - merge_from: decodes a protocol-buffer body into the record, merging into the fields
//    already set; on failure the record may be partly updated and the caller discards it.
#define ZV_PROTO_DECLARE_OPS(T, ...)                                        \
  std::size_t encoded_len(const T& msg);                                    \
  Bytes encode_body(const T& msg);                                          \
  void encode_nested(std::uint32_t field_number, const T& msg, Bytes& out); \
  std::expected<void, ProtoError> merge_from(std::span<const std::uint8_t> body, T& msg);
ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_DECLARE_OPS)
ZV_PROTO_NESTED_RECORDS(ZV_PROTO_DECLARE_OPS)
#undef ZV_PROTO_DECLARE_OPS

// Appends the body of a display list (every `DisplayInfo` as field 1, then `generation`) to
// `out`. When the exact length is larger than the room left in the buffer (its largest
// possible size minus the bytes already in it) nothing is written and an `Encode` error
// names the required and remaining sizes.
std::expected<void, ProtoError> encode_display_list(const DisplayList& list, Bytes& out);

// Reads one length-delimited record at the front of `input` into an existing record
// (merging) and advances `input` past it. `wire_type` is the wire type of the field's key,
// which must be 2. `append_file_entry` decodes a fresh entry and appends it to `list`;
// nothing is appended on failure.
std::expected<void, ProtoError> merge_codec_profile(std::uint32_t wire_type, CodecProfile& into,
                                                    std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> merge_display_mode(std::uint32_t wire_type, DisplayMode& into,
                                                   std::span<const std::uint8_t>& input);
std::expected<void, ProtoError> append_file_entry(std::uint32_t wire_type,
                                                  std::vector<FileEntry>& list,
                                                  std::span<const std::uint8_t>& input);

// Log text forms of a codec profile and of a list of them:
// CodecProfile { codec: Hevc, chroma: Yuv444, profile_idc: 1, ... qp_map: false }
std::string to_string(CodecKind kind);
std::string to_string(ChromaFormat format);
std::string to_string(const CodecProfile& profile);
std::string to_string(std::span<const CodecProfile> profiles);

}  // namespace zv::proto
