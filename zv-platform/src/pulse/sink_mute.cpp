// The sink mute through the PulseAudio client library: one short connection per call, driven
// by a mainloop of its own on the calling thread.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zv/platform/sink_mute.hpp"

namespace zv::platform {
namespace {

// Builds the error from the name of the library call and its code; the last field is set for
// PA_ERR_BUSY only.
LoopbackError sink_error(std::string_view step, int code) {
  return {std::string(step), fmt::format("{} (код {})", pa_strerror(code), code),
          code == PA_ERR_BUSY};
}

// Owns one loop and one context for the length of a public call. connect must succeed before
// context or finish is used, and it is called once per object. Results reach the callers through
// pointers to their locals, which finish waits to have filled.
class PulseLink {
 public:
  PulseLink() = default;
  // Two copies would free the same loop and context twice.
  PulseLink(const PulseLink&) = delete;
  PulseLink& operator=(const PulseLink&) = delete;
  ~PulseLink() {
    // A connect that failed halfway leaves one or both pointers null. The context goes first, as
    // it runs on the loop's API.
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
    // A missing daemon is an error here, not a reason to start one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return sink_error("pa_context_connect", pa_context_errno(context_));
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return std::nullopt;
      // The argument 1 makes the iteration block until something happens, so this waits without
      // spinning and without a deadline.
      if (!PA_CONTEXT_IS_GOOD(s) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return sink_error("pa_context_connect", pa_context_errno(context_));
    }
  }

  // Waits for the operation to end; the daemon's error when the connection failed first.
  std::optional<int> finish(pa_operation* op) {
    // No operation means that the request was refused on the spot; the context holds the reason.
    if (op == nullptr) return pa_context_errno(context_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
          pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        break;
    }
    // An operation cancelled by a broken connection is not DONE either. An empty result says only
    // that the exchange ended: the callback has run, but it may have stored a failure or nothing
    // at all.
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

// Keeps a sink that was not found apart from one that is not muted.
struct SinkQuery {
  bool found = false;
  bool muted = false;
};

// The daemon's verdict on a change. It arrives through the callback, separately from the end of
// the operation, and stays false when no callback came.
struct SetResult {
  bool ok = false;
};

// What a divert needs of a sink.
struct SinkFacts {
  std::uint32_t index = PA_INVALID_INDEX;
  // The module that created the sink; end_sink_divert unloads it to remove the sink.
  // PA_INVALID_INDEX means there is none to unload.
  std::uint32_t owner_module = PA_INVALID_INDEX;
  pa_sample_spec sample{};
  pa_channel_map map{};
};

// Three outcomes: an error when the daemon could not be asked, an empty optional when there is no
// such sink, and otherwise its facts. Callers have to test both levels.
std::expected<std::optional<SinkFacts>, LoopbackError> sink_facts(PulseLink& c,
                                                                  std::string_view sink) {
  std::optional<SinkFacts> facts;
  auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    *static_cast<std::optional<SinkFacts>*>(out) =
        SinkFacts{info->index, info->owner_module, info->sample_spec, info->channel_map};
  };
  // The library needs a terminated string, which a string_view does not promise; the copy lives
  // until the operation has ended.
  const std::string name(sink);
  pa_operation* op = pa_context_get_sink_info_by_name(c.context(), name.c_str(), cb, &facts);
  if (auto e = c.finish(op)) {
    // The daemon answers an unknown name with an error of the operation, not an empty list.
    if (*e == PA_ERR_NOENTITY) return std::optional<SinkFacts>{};
    return std::unexpected(sink_error("pa_context_get_sink_info_by_name", *e));
  }
  return facts;
}

// The name stays empty when the daemon has no default; unlike default_sink_name, this does not
// make it an error.
std::expected<std::string, LoopbackError> default_sink_of(PulseLink& c) {
  std::string name;
  auto cb = [](pa_context*, const pa_server_info* info, void* out) {
    if (info != nullptr && info->default_sink_name != nullptr)
      *static_cast<std::string*>(out) = info->default_sink_name;
  };
  if (auto e = c.finish(pa_context_get_server_info(c.context(), cb, &name)))
    return std::unexpected(sink_error("pa_context_get_server_info", *e));
  return name;
}

std::expected<void, LoopbackError> set_default_sink(PulseLink& c, std::string_view sink) {
  SetResult r;
  auto cb = [](pa_context*, int success, void* out) {
    static_cast<SetResult*>(out)->ok = success != 0;
  };
  const std::string name(sink);
  if (auto e = c.finish(pa_context_set_default_sink(c.context(), name.c_str(), cb, &r)))
    return std::unexpected(sink_error("pa_context_set_default_sink", *e));
  // The request travelled there and back, but the daemon turned it down.
  if (!r.ok)
    return std::unexpected(
        sink_error("pa_context_set_default_sink", pa_context_errno(c.context())));
  return {};
}

// Moves every stream of sink `from` to sink `to`; how many went. A stream that refuses to move
// (one opened as not movable) stays where it plays.
std::expected<std::uint32_t, LoopbackError> move_streams(PulseLink& c, std::uint32_t from,
                                                         std::uint32_t to) {
  // The streams are first collected and moved only after the listing has ended. A move waits in
  // finish, which runs the loop, and that cannot be done from a callback the loop is dispatching.
  struct Listing {
    std::uint32_t sink;
    std::vector<std::uint32_t> inputs;
  } listing{from, {}};
  auto cb = [](pa_context*, const pa_sink_input_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    auto* l = static_cast<Listing*>(out);
    // The listing covers all sinks, so the ones to move are picked out here.
    if (info->sink == l->sink) l->inputs.push_back(info->index);
  };
  if (auto e = c.finish(pa_context_get_sink_input_info_list(c.context(), cb, &listing)))
    return std::unexpected(sink_error("pa_context_get_sink_input_info_list", *e));
  std::uint32_t moved = 0;
  for (const std::uint32_t input : listing.inputs) {
    SetResult r;
    auto done = [](pa_context*, int success, void* out) {
      static_cast<SetResult*>(out)->ok = success != 0;
    };
    // Only a broken connection ends the loop. Any other failure concerns this one stream, for
    // example one that closed after the listing, and the rest are still tried.
    if (auto e = c.finish(pa_context_move_sink_input_by_index(c.context(), input, to, done, &r));
        e && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context())))
      return std::unexpected(sink_error("pa_context_move_sink_input_by_index", *e));
    // Counts only confirmed moves: three streams of which one refuses give 2.
    moved += r.ok ? 1u : 0u;
  }
  return moved;
}

}  // namespace

// Reaching the ready state is the whole test; the connection is closed again on return.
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
    // An empty name is treated like a missing one, and both end in PA_ERR_NOENTITY below.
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
    // The closing call, with a nonzero eol, has no sink to read. For an unknown name it is the
    // only call, and found stays false.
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

// Changes the mute flag of the named sink alone. It succeeds only when the operation has ended and
// the daemon confirmed the change.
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

std::expected<bool, LoopbackError> sink_exists(std::string_view sink) {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  auto facts = sink_facts(c, sink);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // A missing sink is a plain false; errors are kept for a server that could not be reached or
  // asked.
  return facts->has_value();
}

// Makes `quiet` the default sink, creating it when it is missing, and brings the streams of `from`
// over; the result is how many were moved here. Nothing is rolled back when a later step fails,
// but a repeated call finds the sink already loaded and goes on from there.
std::expected<std::uint32_t, LoopbackError> divert_default_sink(std::string_view from,
                                                                std::string_view quiet) {
  // Checked before connecting: a sink cannot be diverted to itself.
  if (from == quiet)
    return std::unexpected(LoopbackError{
        "divert_default_sink", fmt::format("{} — уже приёмник звука сеанса", from), false});
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  auto source = sink_facts(c, from);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source)
    return std::unexpected(sink_error("pa_context_get_sink_info_by_name", PA_ERR_NOENTITY));
  auto target = sink_facts(c, quiet);
  if (!target) return std::unexpected(std::move(target.error()));
  // An existing sink of that name is used as it is, and no second module is loaded.
  if (!*target) {
    // The same format and channels as the user's sink: the capture reads what it read there.
    std::array<char, PA_CHANNEL_MAP_SNPRINT_MAX> map{};
    // Gives the map as text for the module's arguments, such as front-left,front-right for stereo.
    pa_channel_map_snprint(map.data(), map.size(), &(*source)->map);
    // The user's sink is named in the null sink's properties when its name needs no quoting
    // (the daemon's own names never do).
    const bool plain = from.find_first_of("'\"\\ \t\n") == std::string_view::npos;
    const std::string follow =
        plain ? fmt::format(" {}=\"{}\"", kDivertedFromProperty, from) : std::string();
    // A stereo S16LE sink at 48000 Hz gives format=s16le rate=48000 channels=2 and its own channel
    // map.
    const std::string args = fmt::format(
        "sink_name={} format={} rate={} channels={} channel_map={} "
        "sink_properties='device.description=\"Звук сеанса ZV-Host\"{}'",
        quiet, pa_sample_format_to_string((*source)->sample.format), (*source)->sample.rate,
        unsigned{(*source)->sample.channels}, map.data(), follow);
    struct Loaded {
      std::uint32_t index = PA_INVALID_INDEX;
    } loaded;
    auto cb = [](pa_context*, std::uint32_t index, void* out) {
      static_cast<Loaded*>(out)->index = index;
    };
    if (auto e = c.finish(
            pa_context_load_module(c.context(), "module-null-sink", args.c_str(), cb, &loaded)))
      return std::unexpected(sink_error("pa_context_load_module", *e));
    // A module that could not be loaded is reported by this index, though the operation itself
    // ended normally.
    if (loaded.index == PA_INVALID_INDEX)
      return std::unexpected(sink_error("pa_context_load_module", pa_context_errno(c.context())));
    // Loading answers with the index of the module, not of the sink, so the sink is looked up by
    // name to get the index the moves need.
    target = sink_facts(c, quiet);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return std::unexpected(sink_error("pa_context_load_module", PA_ERR_NOENTITY));
  }
  // The default changes before the streams are moved, so one that starts in between already goes
  // to the quiet sink.
  if (auto d = set_default_sink(c, quiet); !d) return std::unexpected(std::move(d.error()));
  // The daemon moves the streams that follow the default by itself; the others (opened on
  // that sink by name) are moved here.
  return move_streams(c, (*source)->index, (*target)->index);
}

// Undoes a divert and tells how it ended. Only when `quiet` is still the default is the default
// set back; a choice made in the meantime is kept, and the streams are moved to it instead.
std::expected<EndedDivert, LoopbackError> end_sink_divert(std::string_view quiet,
                                                          std::optional<std::string_view> back) {
  PulseLink c;
  if (auto e = c.connect()) return std::unexpected(std::move(*e));
  auto facts = sink_facts(c, quiet);
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto now = default_sink_of(c);
  if (!now) return std::unexpected(std::move(now.error()));
  // The sink is already gone, so nothing is left to move or unload, and the present default is
  // returned.
  if (!*facts) return EndedDivert{DivertEnd::Gone, *now};

  EndedDivert ended;
  // Where the remaining streams go; empty when no destination is known, and then none are moved
  // here.
  std::optional<SinkFacts> to;
  if (*now == quiet) {
    std::optional<SinkFacts> back_facts;
    if (back) {
      auto b = sink_facts(c, *back);
      if (!b) return std::unexpected(std::move(b.error()));
      back_facts = *b;
    }
    // The default is restored before the module is unloaded, so streams the daemon has to rehome
    // find the right sink. `back` may be absent or name a sink that has disappeared; both end as
    // BackMissing.
    if (back_facts) {
      if (auto d = set_default_sink(c, *back); !d) return std::unexpected(std::move(d.error()));
      ended.how = DivertEnd::Back;
      to = back_facts;
    } else {
      ended.how = DivertEnd::BackMissing;
    }
  } else {
    ended.how = DivertEnd::UserChoice;
    // The chosen default may have vanished since it was asked for; then `to` stays empty and the
    // streams are left to the daemon.
    auto chosen = sink_facts(c, *now);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    to = *chosen;
  }
  if (to) {
    // Explicit moves come before the unload, while the streams can still be found on the quiet
    // sink.
    if (auto m = move_streams(c, (*facts)->index, to->index); !m)
      return std::unexpected(std::move(m.error()));
  }
  // Streams still on the null sink go to the daemon's new default when it is unloaded.
  if ((*facts)->owner_module != PA_INVALID_INDEX) {
    SetResult r;
    auto cb = [](pa_context*, int success, void* out) {
      static_cast<SetResult*>(out)->ok = success != 0;
    };
    if (auto e = c.finish(pa_context_unload_module(c.context(), (*facts)->owner_module, cb, &r)))
      return std::unexpected(sink_error("pa_context_unload_module", *e));
    if (!r.ok)
      return std::unexpected(sink_error("pa_context_unload_module", pa_context_errno(c.context())));
  }
  // Asked again because both the restore and the unload can change the default. After BackMissing
  // this is how the caller learns which sink the daemon picked.
  auto after = default_sink_of(c);
  if (!after) return std::unexpected(std::move(after.error()));
  ended.output = *after;
  return ended;
}

}  // namespace zv::platform
