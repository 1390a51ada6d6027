// Loopback capture through the PulseAudio client library, driven by a mainloop that the
// reading thread iterates itself: a read waits in poll on the daemon's socket (and the
// library's timers) until a fragment, a change or its deadline, and no thread is started.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "zv/platform/audio_loopback.hpp"
#include "zv/platform/sink_mute.hpp"

namespace zv::platform {
namespace {

using PulseClock = std::chrono::steady_clock;

// Translates a position to its speaker bit in the wave-format channel mask. The 0 of the default
// case makes describe_sink give up the mask for the whole sink, so one auxiliary channel is enough
// to keep the source order.
std::uint32_t pulse_position_bit(pa_channel_position_t p) {
  switch (p) {
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return 0x1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return 0x2;
    case PA_CHANNEL_POSITION_FRONT_CENTER:
      return 0x4;
    case PA_CHANNEL_POSITION_LFE:
      return 0x8;
    case PA_CHANNEL_POSITION_REAR_LEFT:
      return 0x10;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
      return 0x20;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      return 0x40;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return 0x80;
    case PA_CHANNEL_POSITION_REAR_CENTER:
      return 0x100;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
      return 0x200;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
      return 0x400;
    case PA_CHANNEL_POSITION_TOP_CENTER:
      return 0x800;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
      return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
      return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
      return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return 0x20000;
    default:
      return 0;  // mono, auxiliary and the rest
  }
}

// Formats without a counterpart give nullopt, which open turns into an error instead of capturing
// data it cannot describe.
std::optional<SinkSampleFormat> pulse_sample_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SinkSampleFormat::U8;
    case PA_SAMPLE_ALAW:
      return SinkSampleFormat::Alaw;
    case PA_SAMPLE_ULAW:
      return SinkSampleFormat::Ulaw;
    case PA_SAMPLE_S16LE:
      return SinkSampleFormat::S16LE;
    case PA_SAMPLE_S16BE:
      return SinkSampleFormat::S16BE;
    case PA_SAMPLE_FLOAT32LE:
      return SinkSampleFormat::F32LE;
    case PA_SAMPLE_FLOAT32BE:
      return SinkSampleFormat::F32BE;
    case PA_SAMPLE_S32LE:
      return SinkSampleFormat::S32LE;
    case PA_SAMPLE_S32BE:
      return SinkSampleFormat::S32BE;
    case PA_SAMPLE_S24LE:
      return SinkSampleFormat::S24LE;
    case PA_SAMPLE_S24BE:
      return SinkSampleFormat::S24BE;
    case PA_SAMPLE_S24_32LE:
      return SinkSampleFormat::S24_32LE;
    case PA_SAMPLE_S24_32BE:
      return SinkSampleFormat::S24_32BE;
    default:
      return std::nullopt;
  }
}

// Pairs the step that failed with the library's text and number for the code; the last field is
// true for PA_ERR_BUSY alone.
LoopbackError pulse_error(std::string_view step, int code) {
  return {std::string(step), fmt::format("{} (код {})", pa_strerror(code), code),
          code == PA_ERR_BUSY};
}

}  // namespace

// State shared by open, read and the library's callbacks. The callbacks hold a raw pointer to it,
// so it must keep one heap address for its whole life; moving a LoopbackDevice moves only the
// unique_ptr. The callbacks run inside iterate on the calling thread, which is why the flags need
// no lock.
struct LoopbackDevice::Impl {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* record = nullptr;
  pa_stream* silent = nullptr;

  // Name of the default sink at open time. It is not updated later: on_server_info compares the
  // current default with it to notice a change.
  std::string sink;
  std::string monitor;
  std::uint32_t sink_index = PA_INVALID_INDEX;
  // The user's sink whose sound this one takes while the speakers are silent: streams that
  // start on it are moved here (PA_INVALID_INDEX: none).
  std::string follow;
  std::uint32_t follow_index = PA_INVALID_INDEX;
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
  SinkLayout layout;
  // Size of one sample on every channel. Staging, topping up and the fragment size all work in
  // whole frames of this length.
  std::size_t frame_bytes = 0;
  std::size_t sample_bytes = 0;
  std::size_t fragment_bytes = 0;
  // True when layout.order is 0, 1, 2 and so on, which lets stage copy a chunk in one piece.
  bool identity_order = true;

  // Set by the library's callbacks while the loop dispatches.
  bool default_changed = false;
  // Never cleared: once a stream has failed, ended or moved, each later read that finds the
  // connection alive answers DeviceChanged, and the device has to be opened anew.
  bool stream_lost = false;
  // Raised by on_overflow and handed over to the next chunk that stage takes.
  bool overflowed = false;
  // Keeps at most one server query under way from on_event.
  bool server_info_pending = false;

  // The chunk taken from the daemon, handed out a fragment at a time.
  std::vector<std::byte> staged;
  // Offset of the first byte not yet handed out; equal to staged.size() when a new chunk is
  // needed.
  std::size_t staged_at = 0;
  bool staged_hole = false;
  bool staged_discontinuity = false;
  std::vector<std::byte> zeros;  // the silent stream's source, one buffer long

  // Also cleans up after an open that stopped halfway, hence the null checks. Streams go before
  // their context, and the context before the loop whose API it was built on.
  ~Impl() {
    for (pa_stream* s : {record, silent}) {
      if (s == nullptr) continue;
      // The callbacks are removed first because disconnecting changes the state, and the library
      // would otherwise call back into an object that is being destroyed.
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_moved_callback(s, nullptr, nullptr);
      pa_stream_set_overflow_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop != nullptr) pa_mainloop_free(loop);
  }

  bool context_dead() const {
    const pa_context_state_t s = pa_context_get_state(context);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }

  // One pass of the loop: dispatches what is ready and waits at most `wait` (none: forever)
  // for more.
  bool iterate(std::optional<std::chrono::microseconds> wait) {
    int timeout = -1;
    // The library takes the timeout as an int of microseconds. A wait above INT_MAX, about 35
    // minutes, is cut to that; read then finds time left and waits again.
    if (wait) timeout = static_cast<int>(std::clamp<std::int64_t>(wait->count(), 0, INT_MAX));
    // Prepare, poll and dispatch must run in this order, and a negative result from any of them
    // ends the pass. Callbacks fire in the dispatch.
    if (pa_mainloop_prepare(loop, timeout) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
  }

  // Waits for the operation of a query to end; false when the daemon went away first.
  bool finish(pa_operation* op) {
    // A null operation means the request could not even be sent. Otherwise this function takes
    // over the reference and drops it below.
    if (op == nullptr) return false;
    // The wait has no deadline of its own: it ends with the operation, with the connection, or
    // when the loop fails. Other callbacks, on_event among them, can run meanwhile.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !context_dead()) {
      if (!iterate(std::nullopt)) break;
    }
    // The query's callback has run before the state turns to DONE, so on true the caller may read
    // what it stored. DONE does not prove that something was found; callers check their results
    // for that.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Waits for a stream to become ready; the daemon's error when it fails.
  std::optional<int> await_ready(pa_stream* s) {
    // The state is looked at before each pass, so a stream that is already ready returns without
    // blocking. A dead context is checked as well, since an endless wait would have nothing left
    // to wake it.
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) return std::nullopt;
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED || context_dead())
        return pa_context_errno(context);
      if (!iterate(std::nullopt)) return pa_context_errno(context);
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    // The flag is cleared before the answer is examined, so a query that brought no info does not
    // block later ones. A server without a default sink counts as changed too.
    auto* impl = static_cast<Impl*>(self);
    impl->server_info_pending = false;
    if (info != nullptr &&
        (info->default_sink_name == nullptr || impl->sink != info->default_sink_name))
      impl->default_changed = true;
  }

  // A stream on the followed sink moves to this one; the daemon's answer is not awaited.
  static void on_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // The callback serves both single queries and the full listing of open. The closing call has a
    // nonzero eol and no info to read.
    if (eol != 0 || info == nullptr || impl->follow_index == PA_INVALID_INDEX) return;
    // Streams on other sinks stay where they are. One that has already been moved no longer
    // matches, so seeing it again, in the listing and in an event, does not move it twice.
    if (info->sink != impl->follow_index) return;
    if (pa_operation* op =
            pa_context_move_sink_input_by_index(c, info->index, impl->sink_index, nullptr, nullptr))
      pa_operation_unref(op);
  }

  // An event carries only its kind and an index, so each case asks the daemon for details and
  // leaves the decision to on_input or on_server_info. It must not wait for the answer here,
  // because it runs inside the loop's own dispatch.
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                       void* self) {
    auto* impl = static_cast<Impl*>(self);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      // Only new streams matter. Change events, which the moves themselves cause, are ignored.
      if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW ||
          impl->follow_index == PA_INVALID_INDEX)
        return;
      if (pa_operation* op = pa_context_get_sink_input_info(c, index, on_input, impl))
        pa_operation_unref(op);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
    // A burst of server events is served by the query already under way; its answer clears the
    // flag, and the next event asks again.
    if (impl->server_info_pending) return;
    if (pa_operation* op = pa_context_get_server_info(c, on_server_info, impl)) {
      // Set only when the request was accepted: a refused one gets no answer, and the flag would
      // then stay up and silence all later server events.
      impl->server_info_pending = true;
      pa_operation_unref(op);
    }
  }

  // Notes the end of either stream for read. While open is still waiting, await_ready looks at the
  // state directly and reports the error itself.
  static void on_stream_state(pa_stream* s, void* self) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
      static_cast<Impl*>(self)->stream_lost = true;
  }
  // A moved stream is treated like a lost one, because sink, layout and monitor describe the
  // device it was opened on.
  static void on_moved(pa_stream*, void* self) { static_cast<Impl*>(self)->stream_lost = true; }
  static void on_overflow(pa_stream*, void* self) { static_cast<Impl*>(self)->overflowed = true; }

  // Fills the silent stream's buffer with zeros; the daemon's error when a write fails.
  std::optional<int> top_up() {
    std::size_t free = pa_stream_writable_size(silent);
    // The library reports a failed query as the largest size_t, which must be caught before it is
    // taken for free space.
    if (free == static_cast<std::size_t>(-1)) return pa_context_errno(context);
    while (free >= frame_bytes) {
      // Writes whole frames, at most one buffer at a time. With 8-byte frames, 9600 bytes of zeros
      // and 19204 free, two writes of 9600 go out and the 4 bytes left end the loop.
      const std::size_t n = std::min(free, zeros.size()) / frame_bytes * frame_bytes;
      // Without this a zeros buffer shorter than a frame would keep the loop turning without
      // progress.
      if (n == 0) break;
      // With no free callback the library copies the data, so zeros stays ours and can be written
      // again at once.
      if (pa_stream_write(silent, zeros.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return pa_context_errno(context);
      free -= n;
    }
    return std::nullopt;
  }

  // Takes the daemon's next chunk into `staged`; false when it has none.
  std::expected<bool, LoopbackError> stage() {
    const void* data = nullptr;
    std::size_t n = 0;
    // Peek has three successful outcomes: no data and no length when the queue is empty, a length
    // without data for a hole, and both for a real chunk. The last two must be dropped afterwards;
    // the empty one must not.
    if (pa_stream_peek(record, &data, &n) < 0)
      return std::unexpected(pulse_error("pa_stream_peek", pa_context_errno(context)));
    if (n == 0) return false;
    // Cuts to whole frames, so the reordering below never reads past the chunk.
    n = n / frame_bytes * frame_bytes;
    staged.resize(n);
    staged_at = 0;
    staged_hole = data == nullptr;
    if (staged_hole) {
      // A hole keeps its length in zero bytes, so the time line does not shrink; the packet's hole
      // flag tells it from captured data.
      std::fill(staged.begin(), staged.end(), std::byte{0});
    } else if (identity_order) {
      std::memcpy(staged.data(), data, n);
    } else {
      const auto* src = static_cast<const std::byte*>(data);
      const std::size_t channels = layout.order.size();
      // Output channel k of each frame comes from source channel order[k]. With 4-byte samples and
      // the order 0, 1, 4, 5, 2, 3, output channel 2 is written at byte 8 and read from byte 16.
      for (std::size_t f = 0; f < n; f += frame_bytes)
        for (std::size_t k = 0; k < channels; ++k)
          std::memcpy(staged.data() + f + k * sample_bytes,
                      src + f + layout.order[k] * sample_bytes, sample_bytes);
    }
    // Only now, after the copy: the peeked memory belongs to the library and is no longer valid
    // once dropped.
    pa_stream_drop(record);
    // Takes the overflow flag and clears it, so one overflow marks one chunk.
    staged_discontinuity = std::exchange(overflowed, false);
    return true;
  }

  // Counts in the sink's own sample format; the library answers in whole microseconds, and the
  // factor 1000 makes them nanoseconds.
  std::chrono::nanoseconds bytes_duration(std::size_t bytes) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(
        pa_bytes_to_usec(static_cast<std::uint64_t>(bytes), &sample_spec) * 1000));
  }

  // Hands out up to one fragment of the staged chunk.
  std::expected<bool, LoopbackError> take(LoopbackPacket& packet) {
    // True before the first chunk as well, when both are 0. An error or an empty queue is passed
    // on as it is, with the packet untouched.
    if (staged_at >= staged.size()) {
      auto got = stage();
      if (!got || !*got) return got;
    }
    // The last piece of a chunk may be shorter: 10000 staged bytes with a fragment of 3840 go out
    // as 3840, 3840 and 2320.
    const std::size_t n = std::min(fragment_bytes, staged.size() - staged_at);
    // The packet borrows from staged. Its bytes stay valid until a later take stages the next
    // chunk over them, so the caller must use or copy them before reading again.
    packet.bytes = std::span<const std::byte>(staged.data() + staged_at, n);
    packet.hole = staged_hole;
    // The break lies in front of the chunk, so only its first fragment is marked.
    packet.discontinuity = staged_at == 0 && staged_discontinuity;
    // The daemon's latency is the age of what it still holds; what is staged is older by its
    // length.
    pa_usec_t usec = 0;
    int negative = 0;
    // The caller may pass the same packet again; without the reset an old age would survive when
    // the latency is not known yet.
    packet.age.reset();
    if (pa_stream_get_latency(record, &usec, &negative) == 0) {
      // A stream on a monitor can report a negative latency, which counts here as nothing held.
      const auto held = negative != 0
                            ? std::chrono::nanoseconds(0)
                            : std::chrono::nanoseconds(static_cast<std::int64_t>(usec * 1000));
      // Taken before staged_at advances, so it is the age of the packet's first byte: 5 ms held by
      // the daemon and 20 ms still staged make 25 ms.
      packet.age = held + bytes_duration(staged.size() - staged_at);
    }
    staged_at += n;
    return true;
  }
};

namespace {

// Runs one open step: tells the observer, times it, and keeps the outcome.
template <class F>
auto open_step(OpenStepObserver* observer, std::string_view label, F&& call) {
  if (observer != nullptr) observer->step_started(label);
  const auto start = PulseClock::now();
  auto result = call();
  if (observer != nullptr)
    observer->step_finished(label, !result.has_value(), PulseClock::now() - start);
  return result;
}

}  // namespace

std::expected<LoopbackDevice, LoopbackError> LoopbackDevice::open(OpenStepObserver* observer) {
  // Each early return below destroys this object, and its destructor releases whatever the steps
  // had created so far.
  auto impl = std::make_unique<Impl>();
  Impl& d = *impl;
  // Each step answers the daemon's error, or nothing when it went through.
  auto failed = open_step(observer, "pa_mainloop_new", [&]() -> std::optional<int> {
    d.loop = pa_mainloop_new();
    if (d.loop == nullptr) return PA_ERR_INTERNAL;
    d.context = pa_context_new(pa_mainloop_get_api(d.loop), "zv-audio");
    if (d.context == nullptr) return PA_ERR_INTERNAL;
    return std::nullopt;
  });
  if (failed) return std::unexpected(pulse_error("pa_mainloop_new", *failed));

  failed = open_step(observer, "pa_context_connect", [&]() -> std::optional<int> {
    // Connects to the default server and, with NOAUTOSPAWN, fails instead of starting a daemon.
    if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_context_errno(d.context);
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(d.context);
      if (s == PA_CONTEXT_READY) return std::nullopt;
      // The good states are the intermediate ones of connecting plus READY; anything else is
      // final. The pass blocks without limit until the state moves.
      if (!PA_CONTEXT_IS_GOOD(s) || !d.iterate(std::nullopt)) return pa_context_errno(d.context);
    }
  });
  if (failed) return std::unexpected(pulse_error("pa_context_connect", *failed));

  failed = open_step(observer, "pa_context_get_server_info", [&]() -> std::optional<int> {
    // The library takes plain function pointers, so the lambda captures nothing and gets the
    // object through its last argument. What it needs is copied, as info is valid only during the
    // call.
    auto cb = [](pa_context*, const pa_server_info* info, void* self) {
      auto* impl = static_cast<Impl*>(self);
      if (info != nullptr && info->default_sink_name != nullptr)
        impl->sink = info->default_sink_name;
    };
    if (!d.finish(pa_context_get_server_info(d.context, cb, &d)))
      return pa_context_errno(d.context);
    // The query can succeed on a server that has no default sink; that is reported as a missing
    // entity.
    if (d.sink.empty()) return PA_ERR_NOENTITY;
    return std::nullopt;
  });
  if (failed) return std::unexpected(pulse_error("pa_context_get_server_info", *failed));

  bool found = false;
  failed = open_step(observer, "pa_context_get_sink_info_by_name", [&]() -> std::optional<int> {
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
      if (eol != 0 || info == nullptr) return;
      auto* impl = static_cast<Impl*>(self);
      impl->sample_spec = info->sample_spec;
      impl->map = info->channel_map;
      impl->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
      impl->sink_index = info->index;
      // The property is written by divert_default_sink when it loads the null sink. Only a sink
      // that bears it makes this device follow another one.
      const char* from = pa_proplist_gets(info->proplist, kDivertedFromProperty.data());
      impl->follow = from != nullptr ? from : "";
    };
    if (!d.finish(pa_context_get_sink_info_by_name(d.context, d.sink.c_str(), cb, &d)))
      return pa_context_errno(d.context);
    // A sink that was not found and one without a monitor source both leave the name empty, and
    // neither can be captured.
    found = !d.monitor.empty();
    return found ? std::nullopt : std::optional<int>(PA_ERR_NOENTITY);
  });
  if (failed) return std::unexpected(pulse_error("pa_context_get_sink_info_by_name", *failed));

  const auto format = pulse_sample_format(d.sample_spec.format);
  // The two channel counts must agree: the frame size comes from the sample spec and the order
  // from the map, and stage indexes one with the other.
  if (!format || d.sample_spec.channels != d.map.channels)
    return std::unexpected(
        LoopbackError{"pa_context_get_sink_info_by_name",
                      fmt::format("формат приёмника {} не известен",
                                  pa_sample_format_to_string(d.sample_spec.format)),
                      false});
  std::vector<std::uint32_t> bits;
  for (std::uint8_t i = 0; i < d.map.channels; ++i)
    bits.push_back(pulse_position_bit(d.map.map[i]));
  d.layout = describe_sink(*format, d.sample_spec.rate, bits);
  d.frame_bytes = pa_frame_size(&d.sample_spec);
  d.sample_bytes = pa_sample_size(&d.sample_spec);
  // The order is a permutation of 0 to n - 1, so being sorted means being the identity.
  d.identity_order = std::is_sorted(d.layout.order.begin(), d.layout.order.end());
  d.fragment_bytes = pa_usec_to_bytes(std::chrono::microseconds(kFragment).count(), &d.sample_spec);
  // At least one frame, so that take advances with each call even for a very short fragment time.
  if (d.fragment_bytes < d.frame_bytes) d.fragment_bytes = d.frame_bytes;

  // This comes before the subscription, whose mask depends on whether follow_index was found.
  if (!d.follow.empty()) {
    // A follow that cannot be set up leaves the capture as it is: only the streams that start
    // on the user's sink later are not taken.
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
      if (eol == 0 && info != nullptr) static_cast<Impl*>(self)->follow_index = info->index;
    };
    (void)d.finish(pa_context_get_sink_info_by_name(d.context, d.follow.c_str(), cb, &d));
  }
  failed = open_step(observer, "pa_context_subscribe", [&]() -> std::optional<int> {
    // Installed before subscribing, so the first event already finds its handler.
    pa_context_set_subscribe_callback(d.context, Impl::on_event, &d);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER |
        (d.follow_index != PA_INVALID_INDEX ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
    // The subscription stands before the existing streams are listed. In the reverse order a
    // stream that started between the two would be in neither.
    if (!d.finish(pa_context_subscribe(d.context, mask, nullptr, nullptr)))
      return pa_context_errno(d.context);
    // Streams that started on the user's sink before this open come along too.
    if (d.follow_index != PA_INVALID_INDEX)
      (void)d.finish(pa_context_get_sink_input_info_list(d.context, Impl::on_input, &d));
    return std::nullopt;
  });
  if (failed) return std::unexpected(pulse_error("pa_context_subscribe", *failed));

  failed = open_step(observer, "pa_stream_connect_record", [&]() -> std::optional<int> {
    // Uses the sink's own sample spec and map, so the bytes arrive in the format that
    // describe_sink was given.
    d.record = pa_stream_new(d.context, "zv-loopback", &d.sample_spec, &d.map);
    if (d.record == nullptr) return pa_context_errno(d.context);
    // The callbacks are set before connecting, so a failure right after it is not missed.
    pa_stream_set_state_callback(d.record, Impl::on_stream_state, &d);
    pa_stream_set_moved_callback(d.record, Impl::on_moved, &d);
    pa_stream_set_overflow_callback(d.record, Impl::on_overflow, &d);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // For recording only fragsize and maxlength count; the value -1 leaves a field to the daemon.
    // The fragment size asks for delivery in pieces as long as those take hands out.
    attr.fragsize = static_cast<std::uint32_t>(d.fragment_bytes);
    // The timing flags keep the latency estimate current without a query for each packet, which
    // take relies on. The two channel flags stop the daemon from rearranging or mixing channels
    // behind the layout's back.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_NO_REMAP_CHANNELS | PA_STREAM_NO_REMIX_CHANNELS);
    if (pa_stream_connect_record(d.record, d.monitor.c_str(), &attr, flags) < 0)
      return pa_context_errno(d.context);
    return d.await_ready(d.record);
  });
  if (failed) return std::unexpected(pulse_error("pa_stream_connect_record", *failed));

  failed = open_step(observer, "pa_stream_connect_playback", [&]() -> std::optional<int> {
    // Plays zeros on the captured sink for as long as the device is open; read refills it on each
    // pass.
    d.silent = pa_stream_new(d.context, "zv-silent-render", &d.sample_spec, &d.map);
    if (d.silent == nullptr) return pa_context_errno(d.context);
    pa_stream_set_state_callback(d.silent, Impl::on_stream_state, &d);
    pa_stream_set_moved_callback(d.silent, Impl::on_moved, &d);
    // The same length serves as the daemon's target and as the size of zeros, so a single write
    // can fill an empty buffer.
    const std::size_t buffer =
        pa_usec_to_bytes(std::chrono::microseconds(kSilentBuffer).count(), &d.sample_spec);
    d.zeros.assign(buffer, std::byte{0});
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(buffer);
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS | PA_STREAM_NO_REMIX_CHANNELS);
    if (pa_stream_connect_playback(d.silent, d.sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return pa_context_errno(d.context);
    // A stream accepts data only once it is ready, so the first fill has to wait for that. With
    // prebuf left to the daemon, playback starts after the buffer has been filled.
    if (auto e = d.await_ready(d.silent)) return e;
    return d.top_up();
  });
  if (failed) return std::unexpected(pulse_error("pa_stream_connect_playback", *failed));
  return LoopbackDevice(std::move(impl));
}

LoopbackDevice::LoopbackDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackDevice::LoopbackDevice(LoopbackDevice&&) noexcept = default;
LoopbackDevice& LoopbackDevice::operator=(LoopbackDevice&&) noexcept = default;
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
LoopbackDevice::~LoopbackDevice() = default;

const MixFormatRecord& LoopbackDevice::format() const {
  return impl_->layout.record;
}
const std::string& LoopbackDevice::device_id() const {
  return impl_->sink;
}
// Reports the fragment size the daemon granted, which may differ from the one requested in open,
// converted to frames; 0 when the stream has no attributes to give.
std::uint32_t LoopbackDevice::capture_buffer_frames() const {
  const pa_buffer_attr* a = pa_stream_get_buffer_attr(impl_->record);
  if (a == nullptr || impl_->frame_bytes == 0) return 0;
  return static_cast<std::uint32_t>(a->fragsize / impl_->frame_bytes);
}

// Each pass dispatches, checks the connection, then a change of device, refills the silent stream
// and only then looks for data. A change therefore wins over sound that is still staged.
std::expected<LoopbackRead, LoopbackError> LoopbackDevice::read(std::chrono::nanoseconds timeout,
                                                                LoopbackPacket& packet) {
  Impl& d = *impl_;
  // A negative timeout counts as zero, which still allows one full pass: data already there is
  // returned even when there is no time to wait.
  const auto deadline = PulseClock::now() + std::max(timeout, std::chrono::nanoseconds(0));
  std::optional<std::chrono::microseconds> wait = std::chrono::microseconds(0);
  for (;;) {
    // Dispatch what has come (without waiting on the first pass), then look.
    if (!d.iterate(wait) && !d.context_dead())
      return std::unexpected(LoopbackError{"pa_mainloop_poll", "цикл событий остановился", false});
    if (d.context_dead())
      return std::unexpected(pulse_error("pa_context", pa_context_errno(d.context)));
    // default_changed is reported once and cleared, while stream_lost stays set. The exchange
    // stands first, so it also clears the flag when both are up.
    if (std::exchange(d.default_changed, false) || d.stream_lost)
      return LoopbackRead::DeviceChanged;
    // A failed top-up of a stream that still stands only costs the silence.
    (void)d.top_up();
    if (d.stream_lost) return LoopbackRead::DeviceChanged;
    // Comes before the deadline check, so a fragment that arrives in the last wait is returned
    // rather than lost to a timeout.
    auto got = d.take(packet);
    if (!got) return std::unexpected(got.error());
    if (*got) return LoopbackRead::Data;
    const auto left = deadline - PulseClock::now();
    if (left <= PulseClock::duration::zero()) return LoopbackRead::TimedOut;
    // Rounded up: 400 ns left would otherwise become a wait of 0, and the loop would spin until
    // the deadline.
    wait = std::chrono::ceil<std::chrono::microseconds>(left);
  }
}

}  // namespace zv::platform
