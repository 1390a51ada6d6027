#include "corvane/core/views.hpp"

#include <utility>

namespace corvane {

namespace {

void optional_message(JsonWriter& w, const std::optional<i18n::UiMessage>& message) {
  if (message)
    w.message(*message);
  else
    w.null();
}

template <typename T, typename Write>
std::expected<std::string, JsonFailure> written(const T& value, Write write) {
  JsonWriter w;
  write(w, value);
  return std::move(w).finish();
}

}  // namespace

void write_host_settings_view(JsonWriter& w, const settings::HostSettingsView& v) {
  w.begin_object();
  w.key("mode").string(zv::control::wire_name(v.mode));
  w.key("loaded").boolean(v.loaded);
  w.key("values").begin_object();
  for (const auto& [key, value] : v.values) w.key(key).value(value);
  w.end_object();
  w.key("live_keys").strings(v.live_keys);
  w.key("overridden").strings(v.overridden);
  w.key("read_only").strings(v.read_only);
  w.key("restart_required").strings(v.restart_required);
  w.key("pin_set").boolean(v.pin_set);
  w.key("message");
  optional_message(w, v.message);
  w.key("errors").begin_object();
  for (const auto& [key, message] : v.errors) w.key(key).message(message);
  w.end_object();
  w.end_object();
}

std::expected<std::string, JsonFailure> serialize_host_settings_view(
    const settings::HostSettingsView& view) {
  return written(view, write_host_settings_view);
}

void write_codec_view(JsonWriter& w, const update::CodecView& v) {
  w.begin_object();
  w.key("installed").boolean(v.installed);
  w.key("version").string(v.version);
  w.key("hw_encoder").boolean(v.hw_encoder);
  w.key("offer").boolean(v.offer);
  w.key("needs_admin").boolean(v.needs_admin);
  w.key("available").boolean(v.available);
  w.key("attribution").string(v.attribution);
  w.key("license_url").string(v.license_url);
  w.key("license_text").string(v.license_text);
  w.key("message");
  optional_message(w, v.message);
  w.key("restart").strings(v.restart);
  w.key("source").string(v.source);
  w.key("source_version").string(v.source_version);
  w.key("can_download").boolean(v.can_download);
  w.end_object();
}

std::expected<std::string, JsonFailure> serialize_codec_view(const update::CodecView& view) {
  return written(view, write_codec_view);
}

void write_confirm(JsonWriter& w, const update::Confirm& c) {
  w.begin_object();
  w.key("version").string(c.version);
  w.key("client").boolean(c.client);
  w.key("host").boolean(c.host);
  w.end_object();
}

std::expected<std::string, JsonFailure> serialize_confirm(const update::Confirm& confirm) {
  return written(confirm, write_confirm);
}

void write_update_view(JsonWriter& w, const update::UpdateView& v) {
  w.begin_object();
  w.key("supported").boolean(v.supported);
  w.key("enabled").boolean(v.enabled);
  w.key("current").string(v.current);
  w.key("phase").string(update::update_phase_word(v.phase));
  w.key("latest");
  if (v.latest)
    w.string(*v.latest);
  else
    w.null();
  w.key("notes").string(v.notes);
  w.key("done").number(v.done);
  w.key("total").number(v.total);
  w.key("error");
  optional_message(w, v.error);
  w.key("offered").boolean(v.offered);
  w.key("ask");
  if (v.ask)
    write_confirm(w, *v.ask);
  else
    w.null();
  w.key("has_server").boolean(v.has_server);
  w.end_object();
}

std::expected<std::string, JsonFailure> serialize_update_view(const update::UpdateView& view) {
  return written(view, write_update_view);
}

}  // namespace corvane
