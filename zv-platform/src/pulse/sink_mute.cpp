// The sink mute through the PulseAudio client library: one short connection per call, driven
// by a mainloop of its own on the calling thread.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <optional>
#include <string>

#include "zv/platform/sink_mute.hpp"

namespace zv::platform {
namespace {

LoopbackError sink_error(std::string_view step, int code) {
  return {std::string(step), fmt::format("{} (код {})", pa_strerror(code), code),
          code == PA_ERR_BUSY};
}

class PulseLink {
 public:
  PulseLink() = default;
  PulseLink(const PulseLink&) = delete;
  PulseLink& operator=(const PulseLink&) = delete;
  ~PulseLink() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  std::optional<LoopbackError> connect() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return sink_error("pa_mainloop_new", PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "zv-mute");
    if (context_ == nullptr) return sink_error("pa_context_new", PA_ERR_INTERNAL);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return sink_error("pa_context_connect", pa_context_errno(context_));
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(s) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return sink_error("pa_context_connect", pa_context_errno(context_));
    }
  }

  // Waits for the operation to end; the daemon's error when the connection failed first.
  std::optional<int> finish(pa_operation* op) {
    if (op == nullptr) return pa_context_errno(context_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
          pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        break;
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) return pa_context_errno(context_);
    return std::nullopt;
  }

  pa_context* context() const { return context_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SinkQuery {
  bool found = false;
  bool muted = false;
};

struct SetResult {
  bool ok = false;
};

}  // namespace

std::expected<void, LoopbackError> probe_sound_server() {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  return {};
}

std::expected<std::string, LoopbackError> default_sink_name() {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  std::optional<std::string> name;
  auto cb = [](pa_context*, const pa_server_info* info, void* out) {
    if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0')
      *static_cast<std::optional<std::string>*>(out) = info->default_sink_name;
  };
  if (auto e = c.finish(pa_context_get_server_info(c.context(), cb, &name)))
    return std::unexpected(sink_error("pa_context_get_server_info", *e));
  if (!name) return std::unexpected(sink_error("pa_context_get_server_info", PA_ERR_NOENTITY));
  return *name;
}

std::expected<bool, LoopbackError> sink_muted(std::string_view sink) {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  SinkQuery q;
  auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    auto* r = static_cast<SinkQuery*>(out);
    r->found = true;
    r->muted = info->mute != 0;
  };
  const std::string name(sink);
  if (auto e = c.finish(pa_context_get_sink_info_by_name(c.context(), name.c_str(), cb, &q)))
    return std::unexpected(sink_error("pa_context_get_sink_info_by_name", *e));
  if (!q.found)
    return std::unexpected(sink_error("pa_context_get_sink_info_by_name", PA_ERR_NOENTITY));
  return q.muted;
}

std::expected<void, LoopbackError> set_sink_muted(std::string_view sink, bool muted) {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  SetResult r;
  auto cb = [](pa_context*, int success, void* out) {
    static_cast<SetResult*>(out)->ok = success != 0;
  };
  const std::string name(sink);
  if (auto e = c.finish(
          pa_context_set_sink_mute_by_name(c.context(), name.c_str(), muted ? 1 : 0, cb, &r)))
    return std::unexpected(sink_error("pa_context_set_sink_mute_by_name", *e));
  if (!r.ok)
    return std::unexpected(
        sink_error("pa_context_set_sink_mute_by_name", pa_context_errno(c.context())));
  return {};
}

}  // namespace zv::platform
