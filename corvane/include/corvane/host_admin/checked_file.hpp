#pragma once
// The guarded reader of the small files that the unelevated application leaves for its root
// helper (the plan, the staged codec) and of files the helper reads beside the host: no
// symbolic link on the way or at the end, nothing but a regular file, never more than a limit.
//
// In order: each folder from the parent up to, not including, "/" must not be a link
// (admin.win.reparse_in_path); the entry is opened as itself (admin.win.open_failed); a pipe,
// socket or device is refused (admin.win.not_disk_file), then a link (admin.win.is_reparse),
// then a folder (admin.win.is_dir); a size above the limit is refused (admin.win.too_big); the
// same file is then opened for reading, without waiting, and at most the limit is read
// (admin.win.read_failed). A failed look at a folder is "lstat(<folder>): <system error>".
// `what` names the file in every message; messages are in the dialog language.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::host_admin {

std::expected<std::string, std::string> read_checked_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes,
                                                          const std::string& what);

}  // namespace corvane::host_admin
