#pragma once
// The JSON forms of the records the pages draw directly: the known-hosts list, the host
// settings of one host mode and the OpenH264 state. Members in the records' order; missing
// optional values null; maps by key; messages in the form the pages translate. Each writer
// stops at the first value that has no JSON form and gives that failure instead of a text.
//
// The records are their owners' (the known-hosts list's entry of the settings,
// corvane/settings/host_settings_view.hpp, corvane/update/codec_view.hpp): the owners fill them
// and write no second form. A body answers one with answer_result() or respond()
// (answer.hpp), which use the writers below.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/core/answer.hpp"
#include "corvane/core/json_writer.hpp"
#include "corvane/settings/host_settings_view.hpp"
#include "corvane/update/codec_view.hpp"

namespace corvane {

// One entry of the known-hosts list, as the settings keep it: the host key, how the host is
// reached (`mode`: the text "id" or "address", or the settings' word for it, named by
// connect_mode_text), where, its fingerprints, and its marks.
template <typename E>
concept HostListRecord = requires(const E& e) {
  requires std::same_as<decltype(E::key), std::string>;
  e.mode;
  requires std::same_as<decltype(E::address), std::string>;
  requires std::same_as<decltype(E::server), std::string>;
  requires std::same_as<decltype(E::id), std::string>;
  requires std::same_as<decltype(E::fingerprint), std::string>;
  requires std::same_as<decltype(E::trusted), bool>;
  requires std::same_as<decltype(E::recent), bool>;
  requires std::same_as<decltype(E::favorite), bool>;
  requires std::same_as<decltype(E::name), std::string>;
  requires std::same_as<decltype(E::pin_saved), bool>;
  requires std::same_as<decltype(E::pin_fingerprint), std::string>;
  requires std::same_as<decltype(E::fingerprint_changed), std::optional<std::string>>;
};

template <typename M>
std::string_view host_mode_word(const M& mode) {
  if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    return mode;
  } else {
    return connect_mode_text(mode);  // the settings' own word, found beside its type
  }
}

// The answer of list_hosts, forget_host, favorite_toggle and favorite_edit: an array of
// {key, mode, address, server, id, fingerprint, trusted, recent, favorite, name, pin_saved,
// pin_fingerprint, fingerprint_changed}.
template <HostListRecord E>
void write_host_list(JsonWriter& w, const std::vector<E>& list) {
  w.begin_array();
  for (const auto& e : list) {
    w.begin_object();
    w.key("key").string(e.key);
    w.key("mode").string(host_mode_word(e.mode));
    w.key("address").string(e.address);
    w.key("server").string(e.server);
    w.key("id").string(e.id);
    w.key("fingerprint").string(e.fingerprint);
    w.key("trusted").boolean(e.trusted);
    w.key("recent").boolean(e.recent);
    w.key("favorite").boolean(e.favorite);
    w.key("name").string(e.name);
    w.key("pin_saved").boolean(e.pin_saved);
    w.key("pin_fingerprint").string(e.pin_fingerprint);
    w.key("fingerprint_changed");
    if (e.fingerprint_changed)
      w.string(*e.fingerprint_changed);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
}
template <HostListRecord E>
std::expected<std::string, JsonFailure> serialize_host_list(std::vector<E> list) {
  JsonWriter w;
  write_host_list(w, list);
  return std::move(w).finish();
}

// {mode, loaded, values, live_keys, overridden, read_only, restart_required, pin_set, message,
// errors}.
void write_host_settings_view(JsonWriter& w, const settings::HostSettingsView& view);
std::expected<std::string, JsonFailure> serialize_host_settings_view(
    const settings::HostSettingsView& view);

// {installed, version, hw_encoder, offer, needs_admin, available, attribution, license_url,
// license_text, message, restart}.
void write_codec_view(JsonWriter& w, const update::CodecView& view);
std::expected<std::string, JsonFailure> serialize_codec_view(const update::CodecView& view);

template <HostListRecord E>
struct AnswerJson<std::vector<E>> {
  static void write(JsonWriter& w, const std::vector<E>& list) { write_host_list(w, list); }
};
template <>
struct AnswerJson<settings::HostSettingsView> {
  static void write(JsonWriter& w, const settings::HostSettingsView& view) {
    write_host_settings_view(w, view);
  }
};
template <>
struct AnswerJson<update::CodecView> {
  static void write(JsonWriter& w, const update::CodecView& view) { write_codec_view(w, view); }
};

}  // namespace corvane
