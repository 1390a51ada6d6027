#pragma once
// The policy for vendor runtime files loaded by full path: only absolute drive paths without
// "." or ".." components that lie below the system folder or one of the allowed program
// roots. Pure text logic over the target platform's path form ("C:\Windows\System32\x.dll");
// "/" is read as "\" and letters A to Z compare without case.
#include <span>
#include <string>
#include <string_view>

namespace zv::codec_sys {

// Empty on success, otherwise one of the three rejection texts.
std::string check_dll_path(std::string_view path, std::string_view windows_dir,
                           std::span<const std::string> allowed_roots);

// Whether the lower-case `path` lies strictly below `root` (the root itself is not below it).
bool path_is_under(std::string_view lower_path, std::string_view root);

inline constexpr std::string_view kDllPathNotAbsolute = "путь не абсолютный (нужен вид C:\\...)";
inline constexpr std::string_view kDllPathDots = "путь содержит . или ..";
inline constexpr std::string_view kDllPathOutside =
    "путь вне System32 и Program Files — такой DLL служба под SYSTEM не грузит";

}  // namespace zv::codec_sys
