#include "corvane/control/view.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/i18n/json_writer.hpp"

namespace corvane::control {
namespace {

// At t0 the view never holds clients or notes.
void clear_for_t0(View& v) {
  if (v.level != ctl::AccessLevel::T0) return;
  v.files.clear();
  if (v.status) v.status->clients.clear();
}

void drop_session(View& v, std::uint64_t session) {
  std::erase_if(v.files, [&](const FilesNote& n) { return n.session == session; });
  std::erase_if(v.status->clients, [&](const ctl::Client& c) { return c.session == session; });
}

// The rules with a status present; false when the reply changes nothing.
bool apply_to_status(View& v, ctl::Reply& reply) {
  ctl::StatusReport& s = *v.status;
  const bool t0 = v.level == ctl::AccessLevel::T0;
  return std::visit(
      [&](auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ctl::ClientConnected>) {
          if (t0) return false;
          drop_session(v, r.client.session);
          s.clients.push_back(std::move(r.client));
          return true;
        } else if constexpr (std::is_same_v<T, ctl::ClientDisconnected>) {
          drop_session(v, r.session);
          return true;
        } else if constexpr (std::is_same_v<T, ctl::RendezvousChanged>) {
          s.rendezvous = std::move(r.rendezvous);
          return true;
        } else if constexpr (std::is_same_v<T, ctl::AgentChanged>) {
          s.agent = std::move(r.agent);
          return true;
        } else if constexpr (std::is_same_v<T, ctl::EncoderChanged>) {
          s.encoder = std::move(r.encoder);
          return true;
        } else if constexpr (std::is_same_v<T, ctl::ListenChanged>) {
          s.listen = std::move(r.listen);
          s.reachable = std::move(r.reachable);
          return true;
        } else if constexpr (std::is_same_v<T, ctl::ConfigChanged>) {
          s.pin_set = r.pin_set;
          return true;
        } else if constexpr (std::is_same_v<T, ctl::FilesReceived>) {
          if (t0) return false;
          std::erase_if(v.files, [&](const FilesNote& n) { return n.session == r.session; });
          v.files.push_back(FilesNote{r.session, std::move(r.name), r.items, r.files, r.bytes});
          return true;
        } else {
          return false;
        }
      },
      reply);
}

}  // namespace

ctl::StatusReport clone_host_status(const ctl::StatusReport& status) {
  return status;  // a value type: the copy shares nothing with the original
}

bool apply_event_to_view(View& view, ctl::Reply reply) {
  bool changed = false;
  if (auto* s = std::get_if<ctl::Status>(&reply)) {
    std::erase_if(view.files, [&](const FilesNote& n) {
      return std::ranges::none_of(s->report.clients,
                                  [&](const ctl::Client& c) { return c.session == n.session; });
    });
    view.status = std::move(s->report);
    changed = true;
  } else if (view.status) {
    changed = apply_to_status(view, reply);
  }
  if (changed) clear_for_t0(view);
  return changed;
}

std::string view_json(const View& view) {
  // The pages get the view whatever a file's name holds (U+FFFD for a byte that is not UTF-8).
  auto w = JsonWriter::lenient();
  w.begin_object().key("connected").boolean(view.connected).key("level");
  if (view.level)
    w.string(ctl::wire_name(*view.level));
  else
    w.null();
  // The status record as the protocol writes it.
  w.key("status");
  if (view.status)
    w.raw(ctl::status_report_text(*view.status));
  else
    w.null();
  w.key("files").begin_array();
  for (const FilesNote& n : view.files) {
    w.begin_object().key("session").number(n.session).key("name").string(n.name);
    w.key("items").number(n.items).key("files").number(n.files).key("bytes").number(n.bytes);
    w.end_object();
  }
  w.end_array().key("error");
  if (view.error)
    w.message(*view.error);
  else
    w.null();
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

View SharedView::snapshot() const {
  std::lock_guard lock(mutex_);
  return view_;
}

void SharedView::replace(const View& view) {
  std::lock_guard lock(mutex_);
  view_ = view;
}

SharedView::Peek SharedView::peek() const {
  std::lock_guard lock(mutex_);
  return Peek{view_.connected, view_.status.has_value(), view_.generation};
}

void handle_control_event(SharedView& shared, const ControlCallbacks& callbacks, ctl::Reply reply) {
  if (callbacks.on_event) callbacks.on_event(reply);
  View copy = shared.snapshot();
  if (apply_event_to_view(copy, std::move(reply))) publish_view(shared, callbacks, std::move(copy));
}

void publish_view(SharedView& shared, const ControlCallbacks& callbacks, View view) {
  shared.replace(view);
  if (callbacks.on_view) callbacks.on_view(std::move(view));
}

View snapshot_host_view(const SharedView& shared) {
  return shared.snapshot();
}

}  // namespace corvane::control
