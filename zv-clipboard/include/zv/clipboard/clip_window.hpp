#pragma once
// The clipboard thread "zv-clipboard": owns a connection to the X display's CLIPBOARD
// selection and runs the synchronisation engine against it. Local copies are read after a
// 100 ms debounce and offered; the peer's offer is put on CLIPBOARD and its data fetched
// from the peer only when a program pastes. Other threads talk to it only through
// `submit_inbound` and the outbound channel.
#include <filesystem>
#include <memory>
#include <string>

#include "zv/clipboard/clip_engine.hpp"
#include "zv/clipboard/vfile_registry.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::clipboard {

class ClipboardWindow {
 public:
  struct Shared;

  // Starts the thread on `display` ("" for $DISPLAY); the error says why it could not. The
  // peer's files are pasted into folders under `clip_root` (empty: "$XDG_RUNTIME_DIR/zv/clip").
  static std::expected<std::unique_ptr<ClipboardWindow>, std::string> start(
      std::string display, ClipboardSyncState state, SecureProbe probe,
      std::filesystem::path clip_root = {});
  ClipboardWindow(const ClipboardWindow&) = delete;
  ClipboardWindow& operator=(const ClipboardWindow&) = delete;
  // Ends the engine's session (`Shutdown`) and joins the thread.
  ~ClipboardWindow();

  // False when the engine no longer takes messages (the message is dropped).
  bool submit_inbound(ClipInbound msg);
  // The engine's outputs for the host integration and the clipboard notices.
  Channel<ClipOutput>& outbound() noexcept;
  // Where the peer's files come from; without a source a files offer puts only its other
  // formats on the clipboard.
  void set_file_source(std::shared_ptr<VfileSource> source);

 private:
  explicit ClipboardWindow(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace zv::clipboard
