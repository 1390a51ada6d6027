// The text side of host.toml, without files: the default document, the viewer's server in
// client.toml's text, the PIN record read back, and the PIN record put into a document.
#include "corvane/app_host/host_toml.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::app_host {

using i18n::UiMessage;

namespace {

constexpr std::string_view kAuth = "auth";

constexpr std::string_view kDefaultHead =
    "# Corvane: режим «Пока открыто приложение» (ADR-0182 п.2).\n"
    "# Файл пишет Corvane; PIN хранится только записью pin_hash.\n"
    "[host]\n"
    "listen = \"0.0.0.0:47990\"\n"
    "\n"
    "[rendezvous]\n";

}  // namespace

std::string write_app_host_toml(const std::optional<std::string>& server) {
  std::string doc(kDefaultHead);
  if (server) {
    const std::string_view trimmed = zv::text::trim_unicode_space(*server);
    doc += trimmed.empty() ? "enabled = false\n" : "enabled = true\n";
    doc += "server = " + zv::toml::basic_string_literal(trimmed) + "\n";
  }
  doc += "direct = true\n";
  return doc;
}

std::optional<std::string> client_rendezvous_server_of(std::string_view client_toml_text) {
  auto doc = zv::toml::parse(client_toml_text);
  if (!doc) return std::nullopt;
  const auto* section = doc->root.find("rendezvous");
  if (!section || !section->is_table()) return std::nullopt;
  const auto* server = section->as_table().find("server");
  if (!server || !server->is_string()) return std::nullopt;
  return server->as_string();
}

bool host_toml_text_has_pin_record(std::string_view text) {
  if (!zv::text::is_valid_utf8(text)) return false;
  auto doc = zv::toml::parse(text);
  if (!doc) return false;
  const auto* auth = doc->root.find(kAuth);
  if (!auth || !auth->is_table()) return false;
  const auto* hash = auth->as_table().find("pin_hash");
  if (!hash || !hash->is_string()) return false;
  return zv::identity::parse_pin_record(hash->as_string()).has_value();
}

std::expected<void, UiMessage> put_pin_record(zv::toml::Document& doc,
                                              std::string_view record_text) {
  const auto not_table = [] {
    return std::unexpected(UiMessage::key("host.settings.err.not_table", {{"section", "auth"}}));
  };
  const auto* auth = doc.root.find(kAuth);
  if (auth && !auth->is_table()) return not_table();
  // set_table_key appends a missing [auth] at the end, and writes into an inline one in place.
  zv::toml::Document before = doc;
  if (!zv::toml::set_table_key(doc, kAuth, "pin_hash",
                               zv::toml::basic_string_literal(record_text)) ||
      !zv::toml::remove_table_key(doc, kAuth, "pin")) {
    doc = std::move(before);
    return not_table();
  }
  return {};
}

}  // namespace corvane::app_host
