#pragma once
// Reading a whole file with the system's error when it cannot be read.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zv::platform {

// The file's bytes. A missing file is the error `no_such_file_or_directory`; a folder is
// `is_a_directory`; interrupted reads are repeated.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace zv::platform
