#pragma once
// The peer's files pasted by an X program: X has no virtual files, so a paste of the files
// offer writes every file of the group, read from its FileContents stream, into a private
// folder "$XDG_RUNTIME_DIR/zv/clip/<tid>-<n>/" (0700) through a RootedFs, and the program is
// given the URIs of what was copied. A failed paste leaves no folder behind; folders are
// removed when the offer is replaced, at the session's end and, for those a crash left, when
// the clipboard thread starts.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "clipboard/vfile_object.hpp"

namespace zv::host::clipboard {

// "$XDG_RUNTIME_DIR/zv/clip", or empty when the variable is not set to an absolute path.
std::filesystem::path default_clip_root();

// Creates `root` (0700, no links on the way) and removes every entry left inside it.
bool prepare_clip_root(const std::filesystem::path& root);

// A new folder name "<tid>-<n>" under `root`, n counting the pastes of this process.
std::filesystem::path next_paste_folder(const std::filesystem::path& root, std::uint32_t tid);

struct PasteOutcome {
  bool ok = false;
  std::string error;                         // why not, for the log
  std::vector<std::filesystem::path> roots;  // the pasted top-level entries
};

// One paste of `object` into `folder` (created here, 0700): the paste's start, every
// descriptor entry written, the paste's end with its result. On failure the folder is gone.
PasteOutcome materialise_vfiles(VirtualFileDataObject& object, const std::filesystem::path& folder,
                                std::stop_token stop);

// text/uri-list ("file://" URIs, CRLF after each) and x-special/gnome-copied-files ("copy",
// then one URI a line) of `paths`.
Bytes uri_list_bytes(const std::vector<std::filesystem::path>& paths);
Bytes gnome_copied_files_bytes(const std::vector<std::filesystem::path>& paths);

}  // namespace zv::host::clipboard
