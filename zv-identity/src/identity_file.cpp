#include "identity_file.hpp"

#include <string>

#include "zv/toml/toml.hpp"

namespace zv::identity::detail {
namespace {

// Wipes what the TOML reader copied out of the file: its copy of the source text and the
// decoded string values.
void wipe_document(toml::Document& doc) {
  secure_wipe(doc.text.data(), doc.text.capacity());
  for (toml::Entry& e : doc.root.entries()) {
    if (e.value.is_string()) {
      auto& s = const_cast<std::string&>(e.value.as_string());
      secure_wipe(s.data(), s.capacity());
    }
  }
}

// The position of an error as "строка L, столбец C". The line itself is not quoted: it
// may hold the secret key.
std::string position(std::string_view text, std::size_t offset) {
  const auto lc = toml::line_column(text, offset);
  return "строка " + std::to_string(lc.line) + ", столбец " + std::to_string(lc.column);
}

}  // namespace

std::expected<IdentityFileKeys, std::string> read_identity_keys(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed)
    return std::unexpected(position(text, parsed.error().span.begin) + ": " +
                           parsed.error().message);
  toml::Document& doc = *parsed;

  IdentityFileKeys keys;
  std::string error;
  auto string_key = [&](std::string_view name) -> const std::string* {
    const toml::Entry* e = doc.root.find_entry(name);
    if (e == nullptr) {
      error = "нет ключа " + std::string(name);
      return nullptr;
    }
    if (!e->value.is_string()) {
      error = position(text, e->value.span().begin) + ": ключ " + std::string(name) +
              ": ожидалась строка";
      return nullptr;
    }
    return &e->value.as_string();
  };

  const toml::Entry* version = doc.root.find_entry("version");
  if (version == nullptr) {
    error = "нет ключа version";
  } else if (!version->value.is_integer()) {
    error = position(text, version->value.span().begin) + ": ключ version: ожидалось целое число";
  } else {
    const toml::Integer& v = version->value.as_integer();
    if ((v.negative && v.magnitude != 0) || v.magnitude > 0xFFFFFFFFu) {
      error = position(text, version->value.span().begin) + ": ключ version: число " +
              v.to_string() + " вне диапазона u32";
    } else {
      keys.version = static_cast<std::uint32_t>(v.magnitude);
    }
  }
  if (error.empty()) {
    if (const std::string* s = string_key("algorithm")) keys.algorithm = *s;
  }
  if (error.empty()) {
    if (const std::string* s = string_key("fingerprint")) keys.fingerprint = *s;
  }
  if (error.empty()) {
    if (const std::string* s = string_key("secret_key")) keys.secret_key += *s;
  }
  wipe_document(doc);
  if (!error.empty()) return std::unexpected(error);
  return keys;
}

}  // namespace zv::identity::detail
