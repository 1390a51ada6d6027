#include "corvane/control/view.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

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

void write_level(ctl::JsonSink& out, const std::optional<ctl::AccessLevel>& level) {
  if (level)
    ctl::write_json_string(out, ctl::wire_name(*level));
  else
    out.put("null");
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
  ctl::WipedString text;
  ctl::JsonSink out(text, static_cast<std::size_t>(-1));
  out.put(R"({"connected":)");
  out.put(view.connected ? "true" : "false");
  out.put(R"(,"level":)");
  write_level(out, view.level);
  out.put(R"(,"status":)");
  if (view.status)
    ctl::write_status_report(out, *view.status);
  else
    out.put("null");
  out.put(R"(,"files":[)");
  for (std::size_t i = 0; i < view.files.size(); ++i) {
    const FilesNote& n = view.files[i];
    if (i != 0) out.put(',');
    out.put(R"({"session":)" + std::to_string(n.session) + R"(,"name":)");
    ctl::write_json_string(out, n.name);
    out.put(R"(,"items":)" + std::to_string(n.items) + R"(,"files":)" + std::to_string(n.files) +
            R"(,"bytes":)" + std::to_string(n.bytes) + "}");
  }
  out.put(R"(],"error":)");
  out.put(view.error ? i18n::message_json_text(*view.error) : std::string("null"));
  out.put('}');
  return std::string(ctl::view_of(text));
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
