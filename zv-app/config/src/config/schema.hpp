#pragma once
// Run-time view of the key lists: one entry per key, with the accessors that the file
// reader, the environment reader, the layering and the key table share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/app/config.hpp"

namespace zv::app::config {

// A value read from a file or a variable, before it is stored in its typed field.
using Parsed = std::variant<std::string, std::filesystem::path, bool, std::uint64_t, float,
                            std::uint8_t, ClipboardDirection, ClientResolution>;

struct KeyInfo {
  std::string_view section;
  std::string_view name;
  std::string_view dotted;  // "video.fps"
  ValueKind kind;
  std::span<const std::string_view> words;
  std::string env_name;   // "ZV_VIDEO_FPS"
  bool env_named = true;  // false: errors name the variable "ZV_*"
  void (*set)(PartialConfig&, Parsed&&);
  bool (*is_set)(const PartialConfig&);
  // Copies the layer's value into the configuration (listen address parsed, rendezvous
  // texts trimmed); only called when the layer sets the key.
  std::optional<AppError> (*apply)(ResolvedConfig&, const PartialConfig&);
  nlohmann::json (*json)(const ResolvedConfig&);
};

struct SectionInfo {
  std::string_view name;
  std::string_view record;  // "PartialVideo"
  std::vector<const KeyInfo*> keys;
};

const std::vector<KeyInfo>& all_keys();
const std::vector<SectionInfo>& all_sections();
const KeyInfo* key_by_env_name(std::string_view name);
const KeyInfo* key_by_dotted(std::string_view dotted);

// Expected text of a kind in messages: "a string", "u32", ...
std::string_view expected_text(ValueKind kind);

// White space as the Unicode standard defines it, trimmed at both ends.
std::string_view trim_unicode(std::string_view text);
// The exact direction words; nullopt when the text is none of them.
std::optional<ClipboardDirection> read_direction(std::string_view text);
std::string_view direction_refusal(const KeyInfo& key);

bool valid_utf8(std::string_view text);
// Plain decimal (no exponent) of the shortest form that reads back as the same value.
std::string plain_decimal(double value, bool as_float32);

}  // namespace zv::app::config
