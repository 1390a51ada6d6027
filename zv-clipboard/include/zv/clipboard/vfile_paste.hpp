#pragma once
// The peer's files pasted by an X program: X has no virtual files, so a paste of the files
// offer writes every file of the group, read from its FileContents stream, into a private
// folder "$XDG_RUNTIME_DIR/zv/clip/<tid>-<n>/" (0700) through a RootedFs, and the program is
// given the URIs of what was copied. A failed paste leaves no folder behind; folders are
// removed when the offer is replaced, at the session's end and, for those a run that has ended
// left (a crash), when the clipboard thread starts. Other processes of the same user (another
// host, the clipboard helper of another session) paste into the same root: each folder has an
// owner marker ".<tid>-<n>.owner" beside it naming its process, so that neither takes nor
// sweeps the other's.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zv/clipboard/vfile_object.hpp"

namespace zv::clipboard {

// "$XDG_RUNTIME_DIR/zv/clip", or empty when the variable is not set to an absolute path.
std::filesystem::path default_clip_root();

// Creates `root` (0700, no links on the way) and removes the paste folders (with their
// markers) whose owner marker names a process that no longer runs.
bool prepare_clip_root(const std::filesystem::path& root);

// The owner marker of a paste folder.
std::filesystem::path paste_owner_marker(const std::filesystem::path& folder);
// A new paste folder "<tid>-<n>" under `root` (0700), n counting the pastes of this process,
// claimed for this process: its owner marker is made first, then the folder, each only where
// nothing had the name (a name in use goes to the next n); none when none could be made.
std::optional<std::filesystem::path> claim_paste_folder(const std::filesystem::path& root,
                                                        std::uint32_t tid);
// Removes a paste folder and its owner marker.
void remove_paste_folder(const std::filesystem::path& folder);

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

}  // namespace zv::clipboard
