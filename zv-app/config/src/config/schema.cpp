// The run-time key table, generated from the key lists of config_schema.hpp.

#include "config/schema.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <type_traits>
#include <unordered_map>

namespace zv::app::config {
namespace {

template <ValueKind K, class T>
T from_parsed(Parsed&& v) {
  if constexpr (K == ValueKind::Str || K == ValueKind::Trimmed || K == ValueKind::Listen) {
    return std::get<std::string>(std::move(v));
  } else if constexpr (K == ValueKind::Path) {
    return std::get<std::filesystem::path>(std::move(v));
  } else if constexpr (K == ValueKind::Bool) {
    return std::get<bool>(v);
  } else if constexpr (K == ValueKind::U8 || K == ValueKind::U32 || K == ValueKind::U64 ||
                       K == ValueKind::Usize) {
    return static_cast<T>(std::get<std::uint64_t>(v));
  } else if constexpr (K == ValueKind::F32) {
    return std::get<float>(v);
  } else if constexpr (K == ValueKind::Word) {
    std::uint8_t index = std::get<std::uint8_t>(v);
    if constexpr (std::is_same_v<T, bool>) {
      return index != 0;
    } else {
      return static_cast<T>(index);
    }
  } else if constexpr (K == ValueKind::Direction) {
    return std::get<ClipboardDirection>(v);
  } else {
    return std::get<ClientResolution>(v);
  }
}

template <ValueKind K, class T, class L>
std::optional<AppError> apply_value(T& dst, const L& src, std::string_view dotted) {
  if constexpr (K == ValueKind::Listen) {
    auto addr = parse_socket_address(src);
    if (!addr)
      return AppError::value(std::string(dotted),
                             quote_text(src) + ": invalid socket address syntax");
    dst = *addr;
  } else if constexpr (K == ValueKind::Trimmed) {
    dst = std::string(trim_unicode(src));
  } else {
    dst = src;
  }
  return std::nullopt;
}

template <ValueKind K, class T>
nlohmann::json to_json(const T& v, std::span<const std::string_view> words) {
  if constexpr (K == ValueKind::Word) {
    return std::string(words[static_cast<std::size_t>(v)]);
  } else if constexpr (K == ValueKind::Direction) {
    return std::string(words[static_cast<std::size_t>(v)]);
  } else if constexpr (K == ValueKind::Listen) {
    return v.to_string();
  } else if constexpr (K == ValueKind::Path) {
    return v.string();
  } else if constexpr (K == ValueKind::Resolution) {
    return nullptr;  // not shown in the key table
  } else {
    return v;
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Variables that the error name table does not hold: errors about them say "ZV_*".
constexpr std::string_view kUnnamedVariables[] = {
    "ZV_HOST_RESOLUTION_SWITCH", "ZV_VIDEO_FEC",          "ZV_ENCODER_INTEL_AVC444",
    "ZV_AUTH_ALLOW_NO_PIN",      "ZV_METRICS_FRAMES_CSV", "ZV_NAT_PORT_MAPPING",
};

KeyInfo make_key(std::string_view section, std::string_view name, std::string_view dotted,
                 ValueKind kind, std::span<const std::string_view> words,
                 void (*set)(PartialConfig&, Parsed&&), bool (*is_set)(const PartialConfig&),
                 std::optional<AppError> (*apply)(ResolvedConfig&, const PartialConfig&),
                 nlohmann::json (*json)(const ResolvedConfig&)) {
  KeyInfo k{section, name, dotted, kind,  words, "ZV_" + upper(section) + "_" + upper(name),
            true,    set,  is_set, apply, json};
  k.env_named = std::find(std::begin(kUnnamedVariables), std::end(kUnnamedVariables), k.env_name) ==
                std::end(kUnnamedVariables);
  return k;
}

#define ZV_KEY_INFO(sec, key, kind, T, def, wl)                                                   \
  make_key(                                                                                       \
      #sec, #key, #sec "." #key, ValueKind::kind, std::span<const std::string_view>(words::wl),   \
      [](PartialConfig& p, Parsed&& v) {                                                          \
        p.sec.key = from_parsed<ValueKind::kind, typename LayerType<ValueKind::kind, T>::type>(   \
            std::move(v));                                                                        \
      },                                                                                          \
      [](const PartialConfig& p) { return p.sec.key.has_value(); },                               \
      [](ResolvedConfig& r, const PartialConfig& p) {                                             \
        return apply_value<ValueKind::kind>(r.sec.key, *p.sec.key, #sec "." #key);                \
      },                                                                                          \
      [](const ResolvedConfig& r) {                                                               \
        return to_json<ValueKind::kind>(r.sec.key, std::span<const std::string_view>(words::wl)); \
      }),

}  // namespace

const std::vector<KeyInfo>& all_keys() {
  static const std::vector<KeyInfo> keys = {ZV_CONFIG_ALL_KEYS(ZV_KEY_INFO)};
  return keys;
}

const std::vector<SectionInfo>& all_sections() {
  static const std::vector<SectionInfo> sections = [] {
    std::vector<SectionInfo> out;
#define ZV_SECTION_INFO(sec, Name) out.push_back(SectionInfo{#sec, "Partial" #Name, {}});
    ZV_CONFIG_SECTIONS(ZV_SECTION_INFO)
#undef ZV_SECTION_INFO
    for (const KeyInfo& k : all_keys()) {
      for (SectionInfo& s : out) {
        if (s.name == k.section) s.keys.push_back(&k);
      }
    }
    return out;
  }();
  return sections;
}

const KeyInfo* key_by_env_name(std::string_view name) {
  static const std::unordered_map<std::string_view, const KeyInfo*> by_env = [] {
    std::unordered_map<std::string_view, const KeyInfo*> m;
    for (const KeyInfo& k : all_keys()) m.emplace(k.env_name, &k);
    return m;
  }();
  auto it = by_env.find(name);
  return it == by_env.end() ? nullptr : it->second;
}

const KeyInfo* key_by_dotted(std::string_view dotted) {
  for (const KeyInfo& k : all_keys()) {
    if (k.dotted == dotted) return &k;
  }
  return nullptr;
}

std::string_view expected_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::Path:
      return "path string";
    case ValueKind::Bool:
      return "a boolean";
    case ValueKind::U8:
      return "u8";
    case ValueKind::U32:
      return "u32";
    case ValueKind::U64:
      return "u64";
    case ValueKind::Usize:
      return "usize";
    case ValueKind::F32:
      return "f32";
    default:
      return "a string";
  }
}

std::string_view direction_refusal(const KeyInfo& key) {
  return key.section == "clipboard"
             ? "clipboard.direction: ожидается off | to_host | to_client | both"
             : "files.direction: off | to_host | to_client | both";
}

}  // namespace zv::app::config
