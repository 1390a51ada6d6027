#pragma once
// Channel-8 streams of the clipboard. Host to viewer: the send task opens one stream per
// transfer (tagged with the low 16 bits of its transaction id) within 5 s and hands it to the
// pacing thread's P6 slot, which writes it in chunks of max(max datagram − 24, 1), at most
// 1132 bytes. Viewer to host: admission (at most 4 readers, the direction and the pause),
// and the reader that decodes the stream's clip frames, binds it to one transfer and passes
// each item on to the peer, waiting at most 2 s for room while the request queue is three
// quarters full.
#include <cstdint>
#include <memory>

#include "service/clip/clip_files.hpp"
#include "service/clip/clip_hub.hpp"
#include "service/connection/session_connection.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service::clip {

inline constexpr std::uint64_t kMaxClipChunk = 1132;
inline constexpr auto kStreamOpenLimit = std::chrono::seconds(5);
inline constexpr auto kForwardLimit = std::chrono::seconds(2);

// The chunk for a connection's largest datagram (none: 1132).
std::uint64_t clip_chunk_size(std::optional<std::size_t> max_datagram) noexcept;
// The stream tag of a transaction; a tag of 0 travels as none.
std::optional<std::uint16_t> clip_stream_tag(std::uint32_t tid) noexcept;

runtime::Task<void> run_clip_send_task(std::shared_ptr<ClipShared> shared, ClipTransfer first);

// Admits one viewer stream (mutex held); never waits.
void run_clip_stream(ClipSession& s, SessionStreamPtr stream);

// Puts `item` while the queue holds fewer than three quarters of its capacity, waiting at
// most 2 s; false when it could not.
runtime::Task<bool> queue_to_helper_within(std::shared_ptr<RequestQueue> requests,
                                           ipc::ClipRequest item);
// The same for a piece of a clipboard files job (HelperFileBytes, HelperFileEnd): a job that
// has ended meanwhile stops the wait. The code the job fails with when the piece did not go:
// the job's own once it has one, else 0x0105.
runtime::Task<std::expected<void, std::uint32_t>> queue_file_piece_within(
    std::shared_ptr<RequestQueue> requests, ipc::ClipRequest item,
    std::shared_ptr<ClipFilesJobStatus> status);

}  // namespace zv::host::service::clip
