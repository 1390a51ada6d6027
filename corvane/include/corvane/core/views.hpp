#pragma once
// The JSON forms of the records the pages draw directly: the host settings of one host mode and
// the OpenH264 state, and the known-hosts list as the command answer it is. Members in the records'
// order; missing optional values null; maps by key; messages in the form the pages translate. Each
// writer stops at the first value that has no JSON form and gives that failure instead of a text.
//
// The records are their owners' (corvane/settings/host_settings_view.hpp,
// corvane/update/codec_view.hpp; the known-hosts list and its form are the settings', in
// corvane/settings/known_hosts.hpp): the owners fill them and write no second form. A body
// answers one with answer_result() or respond() (answer.hpp), which use the writers below.
#include <expected>
#include <string>
#include <vector>

#include "corvane/core/answer.hpp"
#include "corvane/i18n/json_writer.hpp"
#include "corvane/settings/host_settings_view.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "corvane/update/codec_view.hpp"
#include "corvane/update/update_view.hpp"

namespace corvane {

// {mode, loaded, values, live_keys, overridden, read_only, restart_required, pin_set, message,
// errors}.
void write_host_settings_view(JsonWriter& w, const settings::HostSettingsView& view);
std::expected<std::string, JsonFailure> serialize_host_settings_view(
    const settings::HostSettingsView& view);

// {installed, version, hw_encoder, offer, needs_admin, available, attribution, license_url,
// license_text, message, restart, source, source_version, can_download}.
void write_codec_view(JsonWriter& w, const update::CodecView& view);
std::expected<std::string, JsonFailure> serialize_codec_view(const update::CodecView& view);

// {supported, enabled, current, phase, latest, notes, done, total, error, offered, ask}: the
// absent latest version, error and question are null, the byte counts always numbers.
void write_update_view(JsonWriter& w, const update::UpdateView& view);
std::expected<std::string, JsonFailure> serialize_update_view(const update::UpdateView& view);
// {version, client, host}.
void write_confirm(JsonWriter& w, const update::Confirm& confirm);
std::expected<std::string, JsonFailure> serialize_confirm(const update::Confirm& confirm);

// The answer of list_hosts, forget_host, favorite_toggle and favorite_edit: the settings' form of
// the known-hosts list.
template <>
struct AnswerJson<std::vector<settings::HostListEntry>> {
  static void write(JsonWriter& w, const std::vector<settings::HostListEntry>& list) {
    w.raw(settings::serialize_host_list(list));
  }
};
template <>
struct AnswerJson<settings::HostSettingsView> {
  static void write(JsonWriter& w, const settings::HostSettingsView& view) {
    write_host_settings_view(w, view);
  }
};
template <>
struct AnswerJson<update::UpdateView> {
  static void write(JsonWriter& w, const update::UpdateView& view) { write_update_view(w, view); }
};
template <>
struct AnswerJson<update::Confirm> {
  static void write(JsonWriter& w, const update::Confirm& confirm) { write_confirm(w, confirm); }
};
template <>
struct AnswerJson<update::CodecView> {
  static void write(JsonWriter& w, const update::CodecView& view) { write_codec_view(w, view); }
};

}  // namespace corvane
