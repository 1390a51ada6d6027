#pragma once
// The policy for vendor runtime files loaded by full path: only absolute paths without "." or
// ".." components that lie strictly below the system library folder or one of the allowed
// program roots. Paths compare exactly: on this platform a differently cased folder is another
// folder.
#include <span>
#include <string>
#include <string_view>

namespace zv::codec_sys {

// Empty on success, otherwise one of the three rejection texts.
std::string check_dll_path(std::string_view path, std::string_view system_dir,
                           std::span<const std::string> allowed_roots);

inline constexpr std::string_view kDllPathNotAbsolute = "путь не абсолютный (нужен вид C:\\...)";
inline constexpr std::string_view kDllPathDots = "путь содержит . или ..";
inline constexpr std::string_view kDllPathOutside =
    "путь вне System32 и Program Files — такой DLL служба под SYSTEM не грузит";

}  // namespace zv::codec_sys
