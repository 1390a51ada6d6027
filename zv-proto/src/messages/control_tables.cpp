// Field tables of the control messages and their nested records.

#include "messages/tables.hpp"

namespace zv::proto::codec {

// Binds the members of the control messages and their nested records to wire field numbers. Each
// ZV_PROTO_RECORD builds a constexpr array of fields and the desc_of specialisation that returns
// it, which the operations in ops.cpp hand to the codec. The number identifies a field on the
// wire, so renumbering an entry breaks agreement with a peer using the old table. Entries must
// stand in strictly ascending order, or the static_assert in the macro stops the build; a new
// field with the next free number goes last. F is undefined at the end so that the one-letter
// macro cannot rewrite other identifiers.
#define F ZV_PROTO_FIELD

// ---- nested records ----

ZV_PROTO_RECORD(CodecProfile, CodecProfile, F(CodecProfile, codec, 1), F(CodecProfile, chroma, 2),
                F(CodecProfile, profile_idc, 3), F(CodecProfile, level_idc, 4),
                F(CodecProfile, bit_depth, 5), F(CodecProfile, max_width, 6),
                F(CodecProfile, max_height, 7), F(CodecProfile, max_fps, 8),
                F(CodecProfile, max_slices, 9), F(CodecProfile, ltr_slots, 10),
                F(CodecProfile, intra_refresh, 11), F(CodecProfile, hardware, 12),
                F(CodecProfile, qp_map, 13))

ZV_PROTO_RECORD(DisplayMode, DisplayMode, F(DisplayMode, width, 1), F(DisplayMode, height, 2),
                F(DisplayMode, refresh_mhz, 3))

ZV_PROTO_RECORD(DisplayInfo, DisplayInfo, F(DisplayInfo, display_id, 1),
                F(DisplayInfo, origin_x, 2), F(DisplayInfo, origin_y, 3), F(DisplayInfo, width, 4),
                F(DisplayInfo, height, 5), F(DisplayInfo, refresh_mhz, 6),
                F(DisplayInfo, rotation, 7), F(DisplayInfo, scale, 8), F(DisplayInfo, primary, 9),
                F(DisplayInfo, hdr, 10), F(DisplayInfo, virtual_display, 11),
                F(DisplayInfo, name, 12), F(DisplayInfo, cursor_mode, 13),
                F(DisplayInfo, compositor, 14), F(DisplayInfo, cursor_baked_into_frame, 15),
                F(DisplayInfo, modes, 16), F(DisplayInfo, native, 17), F(DisplayInfo, captured, 18))

ZV_PROTO_RECORD(PathCandidate, PathCandidate, F(PathCandidate, kind, 1), F(PathCandidate, ip, 2),
                F(PathCandidate, port, 3), F(PathCandidate, prio, 4))

ZV_PROTO_RECORD(Entry, Entry, F(Entry, format, 1), F(Entry, custom_name, 2), F(Entry, size_hint, 3),
                F(Entry, eager, 4))

ZV_PROTO_RECORD(FileEntry, FileEntry, F(FileEntry, relative_path, 1), F(FileEntry, size, 2),
                F(FileEntry, is_dir, 3), F(FileEntry, mtime_unix_ns, 4),
                F(FileEntry, attributes, 5))

// ---- handshake and session ----

ZV_PROTO_RECORD(Hello, Hello, F(Hello, proto_ver, 1), F(Hello, device_id, 2), F(Hello, nonce_c, 3),
                F(Hello, client_name, 4), F(Hello, client_version, 5), F(Hello, os, 6),
                F(Hello, resume_session_id, 7), F(Hello, resume_token, 8), F(Hello, t1_ns, 9))

ZV_PROTO_RECORD(HelloAck, HelloAck, F(HelloAck, proto_ver, 1), F(HelloAck, negotiated_minor, 2),
                F(HelloAck, session_id, 3), F(HelloAck, host_device_id, 4), F(HelloAck, nonce_h, 5),
                F(HelloAck, host_name, 6), F(HelloAck, host_version, 7), F(HelloAck, t2_ns, 8),
                F(HelloAck, t3_ns, 9), F(HelloAck, resume_accepted, 10))

ZV_PROTO_RECORD(
    Capabilities, Capabilities, F(Capabilities, features, 1), F(Capabilities, encode, 2),
    F(Capabilities, decode, 3), F(Capabilities, max_width, 4), F(Capabilities, max_height, 5),
    F(Capabilities, max_fps, 6), F(Capabilities, display_count, 7),
    F(Capabilities, max_datagram_size, 8), F(Capabilities, cursor_cache_shapes, 9),
    F(Capabilities, cursor_cache_bytes, 10), F(Capabilities, audio_sample_rates, 11),
    F(Capabilities, max_bitrate_bps, 12), F(Capabilities, min_bitrate_bps, 13),
    F(Capabilities, fec_max_percent, 14), F(Capabilities, cursor_formats, 15),
    F(Capabilities, locale, 16), F(Capabilities, max_pixel_rate_mps, 17),
    F(Capabilities, avc444_recombine_shader, 18), F(Capabilities, tile_codec_ver, 19),
    F(Capabilities, tile_state_budget_kib, 20), F(Capabilities, hevc_scc, 21),
    F(Capabilities, clipboard_max_inline_bytes, 22), F(Capabilities, files_supports_zstd, 23),
    F(Capabilities, files_max_concurrent_jobs, 24), F(Capabilities, audio_frame_ms_options, 25),
    F(Capabilities, audio_min_bitrate_bps, 26), F(Capabilities, audio_max_bitrate_bps, 27),
    F(Capabilities, gamepad_max_slots, 28), F(Capabilities, platform, 29),
    F(Capabilities, clipboard_directions, 30), F(Capabilities, clipboard_sync_off, 31),
    F(Capabilities, files_directions, 32), F(Capabilities, clipboard_max_format_bytes, 33),
    F(Capabilities, clipboard_max_file_entries, 34),
    F(Capabilities, clipboard_max_file_group_bytes, 35))

ZV_PROTO_RECORD(AuthChallenge, AuthChallenge, F(AuthChallenge, methods, 1),
                F(AuthChallenge, salt, 2), F(AuthChallenge, argon2_m_kib, 3),
                F(AuthChallenge, argon2_t, 4), F(AuthChallenge, argon2_p, 5),
                F(AuthChallenge, nonce_h, 6), F(AuthChallenge, attempts_left, 7),
                F(AuthChallenge, retry_after_ms, 8))

ZV_PROTO_RECORD(AuthResponse, AuthResponse, F(AuthResponse, method, 1),
                F(AuthResponse, pin_proof, 2), F(AuthResponse, pairing_proof, 3),
                F(AuthResponse, totp_code, 4), F(AuthResponse, want_pairing, 5))

ZV_PROTO_RECORD(AuthResult, AuthResult, F(AuthResult, ok, 1), F(AuthResult, code, 2),
                F(AuthResult, message, 3), F(AuthResult, pairing_token, 4),
                F(AuthResult, resume_token, 5), F(AuthResult, permissions, 6),
                F(AuthResult, retry_after_ms, 7))

ZV_PROTO_RECORD(SessionConfigRequest, SessionConfigRequest, F(SessionConfigRequest, display_id, 1),
                F(SessionConfigRequest, width, 2), F(SessionConfigRequest, height, 3),
                F(SessionConfigRequest, fps, 4), F(SessionConfigRequest, preferred, 5),
                F(SessionConfigRequest, bitrate_hint_bps, 6),
                F(SessionConfigRequest, channels_wanted, 7),
                F(SessionConfigRequest, relative_pointer, 8),
                F(SessionConfigRequest, client_width, 9),
                F(SessionConfigRequest, client_height, 10),
                F(SessionConfigRequest, client_scale, 11),
                F(SessionConfigRequest, cursor_mode_preference, 12))

ZV_PROTO_RECORD(SessionConfig, SessionConfig, F(SessionConfig, epoch_ns, 1),
                F(SessionConfig, display_id, 2), F(SessionConfig, chosen, 3),
                F(SessionConfig, width, 4), F(SessionConfig, height, 5), F(SessionConfig, fps, 6),
                F(SessionConfig, slices, 7), F(SessionConfig, ltr_slots, 8),
                F(SessionConfig, intra_refresh_ms, 9), F(SessionConfig, fec_percent, 10),
                F(SessionConfig, target_bitrate_bps, 11), F(SessionConfig, mtu_hint, 12),
                F(SessionConfig, channels_enabled, 13), F(SessionConfig, jitter_target_ms, 14),
                F(SessionConfig, assembly_deadline_ms, 15), F(SessionConfig, keepalive_ms, 16),
                F(SessionConfig, server_cursor, 17), F(SessionConfig, permissions, 18))

ZV_PROTO_RECORD(Error, Error, F(Error, code, 1), F(Error, message, 2), F(Error, severity, 3),
                F(Error, min_supported_ver, 4), F(Error, max_supported_ver, 5),
                F(Error, retry_after_ms, 6), F(Error, detail_key, 7))

ZV_PROTO_RECORD(Bye, Bye, F(Bye, reason, 1), F(Bye, message, 2), F(Bye, expect_resume, 3),
                F(Bye, pending_file_jobs, 4))

// ---- displays ----

ZV_PROTO_RECORD(DisplayList, DisplayList, F(DisplayList, displays, 1),
                F(DisplayList, generation, 2))

ZV_PROTO_RECORD(SwitchDisplay, SwitchDisplay, F(SwitchDisplay, display_id, 1),
                F(SwitchDisplay, layout, 2), F(SwitchDisplay, visible_weight, 3),
                F(SwitchDisplay, request_id, 4))

ZV_PROTO_RECORD(DisplaySwitchState, DisplaySwitchState, F(DisplaySwitchState, request_id, 1),
                F(DisplaySwitchState, display_id, 2), F(DisplaySwitchState, result, 3),
                F(DisplaySwitchState, detail, 4))

ZV_PROTO_RECORD(StreamResolutionRequest, StreamResolutionRequest,
                F(StreamResolutionRequest, request_id, 1), F(StreamResolutionRequest, mode, 2),
                F(StreamResolutionRequest, width, 3), F(StreamResolutionRequest, height, 4),
                F(StreamResolutionRequest, refresh_mhz, 5),
                F(StreamResolutionRequest, display_id, 6))

ZV_PROTO_RECORD(StreamResolutionState, StreamResolutionState,
                F(StreamResolutionState, request_id, 1), F(StreamResolutionState, mode, 2),
                F(StreamResolutionState, width, 3), F(StreamResolutionState, height, 4),
                F(StreamResolutionState, refresh_mhz, 5), F(StreamResolutionState, result, 6),
                F(StreamResolutionState, detail, 7))

// ---- media, pointer, path and status ----

ZV_PROTO_RECORD(CursorShape, CursorShape, F(CursorShape, shape_id, 1), F(CursorShape, width, 2),
                F(CursorShape, height, 3), F(CursorShape, hotspot_x, 4),
                F(CursorShape, hotspot_y, 5), F(CursorShape, format, 6), F(CursorShape, data, 7),
                F(CursorShape, stride, 8), F(CursorShape, is_monochrome, 9),
                F(CursorShape, nominal_dpi, 10))

ZV_PROTO_RECORD(CursorShapeRequest, CursorShapeRequest, F(CursorShapeRequest, shape_id, 1))

ZV_PROTO_RECORD(CodecSwitch, CodecSwitch, F(CodecSwitch, to, 1), F(CodecSwitch, width, 2),
                F(CodecSwitch, height, 3), F(CodecSwitch, fps, 4),
                F(CodecSwitch, first_frame_id, 5), F(CodecSwitch, reason, 6),
                F(CodecSwitch, sequence_header, 7), F(CodecSwitch, host_encoder, 8))

ZV_PROTO_RECORD(QualityHint, QualityHint, F(QualityHint, target_bitrate_bps, 1),
                F(QualityHint, max_fps, 2), F(QualityHint, rtt_us, 3), F(QualityHint, jitter_us, 4),
                F(QualityHint, loss_permille, 5), F(QualityHint, spare_bps, 6),
                F(QualityHint, prefer_sharpness, 7), F(QualityHint, allow_resolution_drop, 8))

ZV_PROTO_RECORD(FrameMeta, FrameMeta, F(FrameMeta, display_id, 1), F(FrameMeta, frame_id, 2),
                F(FrameMeta, t_capture_us, 3), F(FrameMeta, t_ingest_us, 4),
                F(FrameMeta, t_csc_done_us, 5), F(FrameMeta, t_enc_submit_us, 6),
                F(FrameMeta, t_last_slice_us, 7), F(FrameMeta, t_pacer_exit_us, 8),
                F(FrameMeta, bytes_total, 9), F(FrameMeta, pkt_total, 10), F(FrameMeta, qp_avg, 11),
                F(FrameMeta, is_keyframe, 12), F(FrameMeta, ltr_marked_slot, 13),
                F(FrameMeta, dirty_rect_cnt, 14), F(FrameMeta, coalesced, 15),
                F(FrameMeta, ltr_use_bitmap, 16), F(FrameMeta, ltr_use_frame_id, 17))

ZV_PROTO_RECORD(AudioStats, AudioStats, F(AudioStats, glitch_count, 1),
                F(AudioStats, jitter_buffer_depth_frames, 2), F(AudioStats, av_sync_delta_us, 3),
                F(AudioStats, plc_frames, 4), F(AudioStats, resample_drift_ppm, 5),
                F(AudioStats, seq, 6), F(AudioStats, window_ms, 7), F(AudioStats, packets, 8),
                F(AudioStats, lost, 9), F(AudioStats, late, 10), F(AudioStats, underruns, 11),
                F(AudioStats, depth_us, 12), F(AudioStats, target_us, 13),
                F(AudioStats, audio_latency_us, 14), F(AudioStats, video_latency_us, 15))

ZV_PROTO_RECORD(AudioPlayback, AudioPlayback, F(AudioPlayback, enabled, 1))

ZV_PROTO_RECORD(VideoPlayback, VideoPlayback, F(VideoPlayback, enabled, 1),
                F(VideoPlayback, decoder_kept, 2))

ZV_PROTO_RECORD(PathCandidates, PathCandidates, F(PathCandidates, gen, 1),
                F(PathCandidates, cands, 2), F(PathCandidates, port_mapped, 3))

ZV_PROTO_RECORD(PlatformStatus, PlatformStatus, F(PlatformStatus, platform, 1),
                F(PlatformStatus, capture_backend, 2), F(PlatformStatus, injector_backend, 3),
                F(PlatformStatus, screen_capture_perm, 4), F(PlatformStatus, input_perm, 5),
                F(PlatformStatus, detail, 6))

// ---- clipboard ----

ZV_PROTO_RECORD(ClipboardFormatList, ClipboardFormatList, F(ClipboardFormatList, entries, 1),
                F(ClipboardFormatList, transaction_id, 2), F(ClipboardFormatList, owner_marker, 3),
                F(ClipboardFormatList, t_copy_ns, 4), F(ClipboardFormatList, files_too_large, 5))

ZV_PROTO_RECORD(ClipboardDataRequest, ClipboardDataRequest,
                F(ClipboardDataRequest, transaction_id, 1), F(ClipboardDataRequest, format, 2),
                F(ClipboardDataRequest, custom_name, 3), F(ClipboardDataRequest, offset, 4),
                F(ClipboardDataRequest, max_len, 5))

ZV_PROTO_RECORD(ClipboardData, ClipboardData, F(ClipboardData, transaction_id, 1),
                F(ClipboardData, format, 2), F(ClipboardData, custom_name, 3),
                F(ClipboardData, offset, 4), F(ClipboardData, last, 5),
                F(ClipboardData, compressed, 6), F(ClipboardData, data, 7),
                F(ClipboardData, blake3, 8), F(ClipboardData, stream_job_id, 9))

ZV_PROTO_RECORD(ClipboardSync, ClipboardSync, F(ClipboardSync, enabled, 1))

ZV_PROTO_RECORD(ClipboardFileGroup, ClipboardFileGroup, F(ClipboardFileGroup, transaction_id, 1),
                F(ClipboardFileGroup, group_id, 2), F(ClipboardFileGroup, entries, 3),
                F(ClipboardFileGroup, last, 4))

ZV_PROTO_RECORD(ClipboardFileContentsRequest, ClipboardFileContentsRequest,
                F(ClipboardFileContentsRequest, transaction_id, 1),
                F(ClipboardFileContentsRequest, group_id, 2),
                F(ClipboardFileContentsRequest, file_idx, 3),
                F(ClipboardFileContentsRequest, offset, 4),
                F(ClipboardFileContentsRequest, length, 5),
                F(ClipboardFileContentsRequest, job_id, 6))

// ---- file transfer ----

ZV_PROTO_RECORD(FileJobRequest, FileJobRequest, F(FileJobRequest, job_id, 1),
                F(FileJobRequest, to_host, 2), F(FileJobRequest, src_path, 3),
                F(FileJobRequest, dst_path, 4), F(FileJobRequest, total_size, 5),
                F(FileJobRequest, mtime_unix_ns, 6), F(FileJobRequest, block_size, 7),
                F(FileJobRequest, overwrite, 8), F(FileJobRequest, preserve_mtime, 9),
                F(FileJobRequest, is_directory, 10), F(FileJobRequest, file_count, 11),
                F(FileJobRequest, source, 12), F(FileJobRequest, compression, 13),
                F(FileJobRequest, resume_key, 14), F(FileJobRequest, manifest_blake3, 15),
                F(FileJobRequest, entry_count, 16))

ZV_PROTO_RECORD(FileJobAccept, FileJobAccept, F(FileJobAccept, job_id, 1),
                F(FileJobAccept, accepted, 2), F(FileJobAccept, code, 3),
                F(FileJobAccept, resume_offset, 4), F(FileJobAccept, block_size, 5),
                F(FileJobAccept, window_blocks, 6))

ZV_PROTO_RECORD(FileDigest, FileDigest, F(FileDigest, job_id, 1), F(FileDigest, size, 2),
                F(FileDigest, mtime_unix_ns, 3), F(FileDigest, blake3_full, 4),
                F(FileDigest, blake3_blocks, 5), F(FileDigest, verified_prefix, 6))

ZV_PROTO_RECORD(FileResumeRequest, FileResumeRequest, F(FileResumeRequest, job_id, 1),
                F(FileResumeRequest, have_bytes, 2), F(FileResumeRequest, have_digest, 3))

ZV_PROTO_RECORD(FileBlockAck, FileBlockAck, F(FileBlockAck, job_id, 1),
                F(FileBlockAck, block_id, 2), F(FileBlockAck, bytes_committed, 3),
                F(FileBlockAck, digest_ok, 4), F(FileBlockAck, window_credit, 5))

ZV_PROTO_RECORD(FileJobDone, FileJobDone, F(FileJobDone, job_id, 1), F(FileJobDone, ok, 2),
                F(FileJobDone, code, 3), F(FileJobDone, bytes_total, 4),
                F(FileJobDone, blake3_full, 5))

ZV_PROTO_RECORD(FileCancel, FileCancel, F(FileCancel, job_id, 1), F(FileCancel, reason, 2),
                F(FileCancel, keep_offset, 3), F(FileCancel, code, 4))

ZV_PROTO_RECORD(FileDirListRequest, FileDirListRequest, F(FileDirListRequest, job_id, 1),
                F(FileDirListRequest, path, 2), F(FileDirListRequest, cursor, 3))

ZV_PROTO_RECORD(FileDirListResponse, FileDirListResponse, F(FileDirListResponse, job_id, 1),
                F(FileDirListResponse, entries, 2), F(FileDirListResponse, has_more, 3),
                F(FileDirListResponse, cursor, 4))

ZV_PROTO_RECORD(FileControl, FileControl, F(FileControl, job_id, 1), F(FileControl, op, 2))

ZV_PROTO_RECORD(FileProgress, FileProgress, F(FileProgress, job_id, 1),
                F(FileProgress, file_idx, 2), F(FileProgress, transferred_bytes, 3),
                F(FileProgress, total_bytes, 4), F(FileProgress, throughput_bps, 5),
                F(FileProgress, eta_ms, 6))

ZV_PROTO_RECORD(FileManifest, FileManifest, F(FileManifest, job_id, 1), F(FileManifest, page, 2),
                F(FileManifest, entries, 3), F(FileManifest, last, 4))

#undef F

}  // namespace zv::proto::codec
