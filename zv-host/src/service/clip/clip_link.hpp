#pragma once
// The clipboard link between a session's hub and the clipboard peer (the process side that
// really touches the desktop's clipboard): the request queue (hub → peer), the hub queue
// (peer → hub), the peer's published status and whether a restartable helper serves it. In
// the in-process modes the peer is the host's own clipboard thread, and every session's hub
// uses the process's one link.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/msg.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service::clip {

inline constexpr std::size_t kClipQueueItems = 64;

class PasteWorker;

using RequestQueue = runtime::Channel<ipc::ClipRequest>;
using HubQueue = runtime::Channel<ipc::ClipMessage>;

struct ClipHelperStatus {
  std::uint64_t version = 0;
  bool connected = false;
  std::optional<std::string> user_sid;
  std::uint32_t session_id = 0;
  std::string text;
  std::uint64_t violation_version = 0;
};

struct ClipLinkState {
  std::shared_ptr<RequestQueue> requests = std::make_shared<RequestQueue>(kClipQueueItems);
  std::shared_ptr<HubQueue> messages = std::make_shared<HubQueue>(kClipQueueItems);
  std::mutex status_mu;
  ClipHelperStatus status;                // under status_mu
  std::atomic<std::uint64_t> version{0};  // a copy of status.version, read without the lock
  bool supervised = false;
  // The paste worker of the running engine, when the session lets the viewer's files be
  // pasted (paste_worker.hpp).
  std::mutex paste_mu;
  std::shared_ptr<PasteWorker> paste_worker;  // under paste_mu
};

// The link of an in-process peer (not supervised, connected).
std::shared_ptr<ClipLinkState> new_in_process_link();
// The process's link for the in-process clipboard thread and the sessions' hubs.
std::shared_ptr<ClipLinkState> process_clip_link();

// Item kinds of the request queue (hub → peer).
namespace helper {
inline constexpr std::uint8_t kSessionStart = 1;
inline constexpr std::uint8_t kFormatList = 2;
inline constexpr std::uint8_t kClipData = 3;
inline constexpr std::uint8_t kTransferAborted = 4;
inline constexpr std::uint8_t kDataRequest = 5;
inline constexpr std::uint8_t kRequestRefused = 6;
inline constexpr std::uint8_t kSessionEnd = 7;
inline constexpr std::uint8_t kLockChanged = 13;
inline constexpr std::uint8_t kSyncSwitch = 14;
inline constexpr std::uint8_t kFileListAnswer = 17;
inline constexpr std::uint8_t kFileGroupPage = 19;
inline constexpr std::uint8_t kTransferFailed = 20;
inline constexpr std::uint8_t kFileGroupBegin = 21;
inline constexpr std::uint8_t kFileBytes = 22;
inline constexpr std::uint8_t kFileEnd = 23;
inline constexpr std::uint8_t kFilesJobEnd = 24;
}  // namespace helper

// Item kinds of the hub queue (peer → hub).
namespace hub {
inline constexpr std::uint8_t kFormatList = 2;
inline constexpr std::uint8_t kClipData = 3;
inline constexpr std::uint8_t kDataRequest = 5;
inline constexpr std::uint8_t kRequestError = 6;
inline constexpr std::uint8_t kTransferWithdrawn = 8;
inline constexpr std::uint8_t kInboundStop = 9;
inline constexpr std::uint8_t kDirectionViolation = 10;
inline constexpr std::uint8_t kUnavailable = 11;
inline constexpr std::uint8_t kAvailable = 12;
inline constexpr std::uint8_t kClipDataAnswer = 15;
inline constexpr std::uint8_t kFileList = 16;
inline constexpr std::uint8_t kFileGroupAnswer = 18;
inline constexpr std::uint8_t kFileContentsRequest = 25;
inline constexpr std::uint8_t kPasteDropped = 26;
inline constexpr std::uint8_t kPasteProgress = 27;
}  // namespace hub

}  // namespace zv::host::service::clip
