#pragma once
// The clipboard thread "zv-clipboard-agent": the owner of the clipboard engine in the process
// that touches the desktop's clipboard. It turns the hub's request items into engine inputs
// (a session start builds a new engine, a session end drops it) and the engine's outputs
// into hub items, cutting local data into pieces of 64 KiB. Items wait at most 5 ms. While a
// session lets the viewer's files be pasted, the engine's paste worker sits in the link's slot:
// the thread hands it the file-paste items, the fetches it asks for and the engine's notices
// of the viewer's files.
//
//   auto agent = spawn_clipboard_agent_thread(process_clip_link(), x11_engine_factory(), probe);
//   ...
//   agent->stop_and_join();
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "service/clip/clip_link.hpp"
#include "zv/clipboard/clip_engine.hpp"
#include "zv/clipboard/vfile_registry.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service::clip {

inline constexpr std::size_t kAnswerPiece = 65536;
inline constexpr std::uint32_t kLocalFormatCap = 1048576;

// One running engine as the thread drives it.
class ClipEngine {
 public:
  virtual ~ClipEngine() = default;
  // False when the engine takes no more inputs.
  virtual bool deliver_clip_input(clipboard::ClipInbound input) = 0;
  virtual runtime::Channel<clipboard::ClipOutput>& engine_outputs() = 0;
  // Where the viewer's files come from when a program pastes them.
  virtual void set_paste_source(std::shared_ptr<clipboard::VfileSource> source) { (void)source; }
};

// Starts an engine from its initial state; none when it cannot start.
using ClipEngineFactory =
    std::function<std::unique_ptr<ClipEngine>(clipboard::ClipboardSyncState state)>;
// The engine on the X display's CLIPBOARD ($DISPLAY).
ClipEngineFactory clipboard_engine_factory(clipboard::SecureProbe probe = {});

class ClipboardAgentHandle {
 public:
  ClipboardAgentHandle(std::shared_ptr<std::atomic<bool>> stop, runtime::EdgeThread thread);
  ClipboardAgentHandle(ClipboardAgentHandle&&) noexcept = default;
  ClipboardAgentHandle& operator=(ClipboardAgentHandle&&) noexcept = default;
  ~ClipboardAgentHandle();
  void stop_and_join();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  runtime::EdgeThread thread_;
};

std::optional<ClipboardAgentHandle> spawn_clipboard_agent_thread(
    std::shared_ptr<ClipLinkState> shared, ClipEngineFactory factory,
    clipboard::SecureProbe probe = {});

// The engine's initial state for a HelperSessionStart item.
clipboard::ClipboardSyncState engine_state_for(const ipc::ClipRequest& start);

// The pieces of one answer, as hub items (offsets and `last` on the final one).
std::vector<ipc::ClipMessage> answer_pieces(std::uint32_t tid, std::uint32_t format,
                                            const std::vector<std::uint8_t>& bytes);

}  // namespace zv::host::service::clip
