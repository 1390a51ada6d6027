/*
 * Lets a test script an encoder stage and see what the loop asked of it. The three encode entry
 * points log the call and its time, then normally meet in produce(), which advances the clock,
 * takes a queued outcome or makes a default one, and fills the slice list. Between calls the stage
 * carries a pending key frame, whether there is an input to repeat, and whether the last output
 * was a declared skip. The setters log and return the answer field the test chose. Nothing is
 * locked, so with the loop on another thread, set the fields before it starts and read them after
 * the join.
 */
#pragma once
// An encoder stage for the encode loop's tests: it records every call in order, answers
// from fields the test sets, and "encodes" a frame into the number of slices the test asks
// for, taking as long as the test says on the test's clock.
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/stage.hpp"

namespace zv::host::agent::testing {

// Left at its defaults it gives one key frame and then non-key frames, each a single slice of 1000
// bytes, and stamps times as 0 until `now` is set.
class FakeStage final : public EncoderStage {
 public:
  // Calls in order, as "encode(7)", "request_idr", "set_fps(1)"..., with the time of each
  // encode call on the test's clock.
  std::vector<std::string> calls;
  // The time is read before the clock advances, so it marks the start of the encode. With a clock
  // at 5,000,000 that `advance_clock` moves by the default 1,000,000, at_ns is 5,000,000 and the
  // default result's completed_ns is 6,000,000.
  struct Timed {
    std::string call;
    std::uint64_t at_ns;
  };
  // Holds fresh encodes and both kinds of repeat, while `frames_encoded` below gets fresh frames
  // alone.
  std::vector<Timed> encodes;
  // The capture sequence of every frame given to `encode`, with the time of the call.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frames_encoded;
  // rfind at position 0 is a starts-with test. "encode(" counts fresh frames alone, while "encode"
  // also counts encode_again and encode_again_mode.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // What an encode produces.
  std::uint8_t slices_per_frame = 1;
  std::uint32_t slice_bytes = 1000;
  bool next_is_idr = true;             // the first frame is a key frame; request_idr sets it again
  // A queued error comes back with no slices; a queued success sets the number of slices and the
  // key flag itself.
  std::deque<EncodeOutcome> scripted;  // consumed before the default behaviour
  // Each encode call advances this clock by `encode_ns` (the loop's fake clock).
  std::function<void(std::uint64_t)> advance_clock;
  // Without `advance_clock` this has no effect and an encode takes no fake time.
  std::uint64_t encode_ns = 1'000'000;
  std::function<MonoNs()> now;
  // Set by the first successful encode and not cleared by any reset here.
  bool has_input = false;
  std::optional<capture::FrameEvent> last_frame;
  bool declare_skips = false;  // an empty output counts as a declared skip

  // Answers of the read-outs.
  Size size{1280, 720};
  std::optional<std::uint32_t> floor;
  bool holds = true;
  RateGeneration generation;
  std::uint64_t refine = 0;
  StageTimings timings{.csc_us = 100, .encode_us = 900};
  std::optional<std::uint64_t> lag;
  std::uint8_t ltr_slots = 0;
  LtrStats stats;
  LtrEncodeResult ltr_record;
  bool pair = false;
  bool avc444 = false;
  bool yuv420 = false;
  bool hevc = false;
  // One-shot: take_params_changed() returns it and clears it.
  bool params_changed = false;
  bool pending_recovery = false;
  std::optional<LtrVerdict> verdict;  // answer of every LTR recovery operation
  std::expected<ConfigChange, StageError> config_answer = ConfigChange{};
  std::expected<AuxPauseChange, StageError> aux_answer = AuxPauseChange{};
  StageResult fps_answer{};
  StageResult bitrate_answer{};
  StageResult resolution_answer{};
  std::expected<SharedBytes, StageError> params =
      SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x67});

  Size resolution() const override { return size; }
  std::uint8_t slices() const override { return slices_per_frame; }

  // force_idr is not acted on: a key frame comes from `next_is_idr` or from a queued outcome. The
  // log holds the frame id, and the capture sequence goes to `frames_encoded`.
  EncodeOutcome encode(const capture::FrameEvent& frame, std::uint32_t frame_id, bool force_idr,
                       SliceList& out) override {
    calls.push_back(fmt::format("encode({})", frame_id));
    encodes.push_back({calls.back(), now ? now() : 0});
    frames_encoded.emplace_back(frame.sequence, now ? now() : 0);
    last_frame = frame;
    (void)force_idr;
    auto r = produce(frame_id, out, false);
    // A failed encode leaves the flag as it was, so an earlier input can still be repeated.
    if (r) has_input = true;
    return r;
  }
  EncodeOutcome encode_again(std::uint32_t frame_id, SliceList& out) override {
    calls.push_back(fmt::format("encode_again({})", frame_id));
    encodes.push_back({calls.back(), now ? now() : 0});
    // Nothing to repeat yet, but the call still costs encode time and counts as a declared skip
    // whatever `declare_skips` says. A queued outcome takes precedence, so a test can script a
    // repeat before any frame.
    if (!has_input && scripted.empty()) {
      last_skip_declared = true;
      tick();
      return EncodeResult{.idr = EncodeResult::kNothingEncoded};
    }
    return produce(frame_id, out, true);
  }
  EncodeOutcome encode_again_mode(std::uint32_t frame_id, std::uint8_t mode,
                                  SliceList& out) override {
    calls.push_back(fmt::format("encode_again_mode({},{})", frame_id, unsigned{mode}));
    encodes.push_back({calls.back(), now ? now() : 0});
    // Same rule as encode_again, with the mode's own marker; here skip_declared() keeps its
    // earlier answer.
    if (!has_input && scripted.empty()) {
      tick();
      return EncodeResult{.idr = EncodeResult::kNothingEncodedMode};
    }
    return produce(frame_id, out, true);
  }

  StageResult set_bitrate(std::uint32_t bps) override {
    calls.push_back(fmt::format("set_bitrate({})", bps));
    return bitrate_answer;
  }
  StageResult set_fps(std::uint32_t fps) override {
    calls.push_back(fmt::format("set_fps({})", fps));
    return fps_answer;
  }
  StageResult set_resolution(std::uint32_t w, std::uint32_t h) override {
    calls.push_back(fmt::format("set_resolution({}x{})", w, h));
    // The new size is taken only on success, so after a refused change resolution() still reports
    // the old one. Bitrate and fps are logged but not stored.
    if (resolution_answer) size = {w, h};
    return resolution_answer;
  }
  void request_idr() override {
    calls.push_back("request_idr");
    // Requests made before the same frame merge into one key frame.
    next_is_idr = true;
  }
  void count_backpressure_skip() override {
    calls.push_back("count_backpressure_skip");
    ++bp_skips;
  }
  std::uint64_t backpressure_skips() const override { return bp_skips; }
  bool skip_declared() const override { return last_skip_declared; }
  std::expected<SharedBytes, StageError> parameter_sets() override {
    calls.push_back("parameter_sets");
    return params;
  }
  std::string_view backend_name() const override { return "openh264"; }
  // Logged only: the input flag, the pending key frame and the counters stay.
  void reset_session_state() override { calls.push_back("reset_session_state"); }
  void reset_ltr(bool enable) override { calls.push_back(fmt::format("reset_ltr({})", enable)); }
  bool take_params_changed() override { return std::exchange(params_changed, false); }
  std::optional<std::string> fallback_reason() const override { return std::nullopt; }
  std::optional<std::uint32_t> bitrate_floor() const override { return floor; }
  bool holds_bitrate() const override { return holds; }
  RateGeneration rate_generation() const override { return generation; }
  std::uint64_t refine_resets() const override { return refine; }
  StageTimings stage_timings() const override { return timings; }
  std::optional<std::uint64_t> aux_lag() const override { return lag; }
  std::uint8_t ltr_supported() const override { return ltr_slots; }
  // Logged in nanoseconds, so 50 ms reads "set_rtt(50000000)".
  void set_rtt(std::chrono::nanoseconds rtt) override {
    calls.push_back(fmt::format("set_rtt({})", rtt.count()));
  }
  void note_rtt_time(MonoNs t) override { calls.push_back(fmt::format("note_rtt_time({})", t)); }
  std::optional<std::chrono::nanoseconds> ltr_on_ack(std::uint8_t slot,
                                                     std::uint32_t frame_id) override {
    calls.push_back(fmt::format("ltr_on_ack({},{})", unsigned{slot}, frame_id));
    return std::nullopt;
  }
  void ltr_invalidate(std::uint8_t slot, std::uint32_t frame_id) override {
    calls.push_back(fmt::format("ltr_invalidate({},{})", unsigned{slot}, frame_id));
  }
  // Shares `verdict` with the three LTR calls below. None of them changes `pending_recovery`,
  // which the test sets itself.
  std::optional<LtrVerdict> ltr_request_recovery(std::uint32_t lost, std::uint32_t last_good,
                                                 std::uint8_t attempt) override {
    calls.push_back(fmt::format("ltr_request_recovery({},{},{})", lost, last_good, attempt));
    return verdict;
  }
  std::optional<LtrVerdict> ltr_feedback(std::chrono::nanoseconds outage) override {
    calls.push_back(fmt::format("ltr_feedback({})", outage.count()));
    return verdict;
  }
  std::optional<LtrVerdict> ltr_on_resume() override {
    calls.push_back("ltr_on_resume");
    return verdict;
  }
  std::optional<LtrVerdict> ltr_on_loss(std::uint32_t frame_id) override {
    calls.push_back(fmt::format("ltr_on_loss({})", frame_id));
    return verdict;
  }
  bool recovery_pending() const override { return pending_recovery; }
  LtrStats ltr_stats() const override { return stats; }
  LtrEncodeResult frame_ltr_record() const override { return ltr_record; }
  bool avc444_configured() const override { return avc444; }
  bool is_pair() const override { return pair; }
  bool yuv420_forced() const override { return yuv420; }
  bool hevc_configured() const override { return hevc; }
  std::expected<ConfigChange, StageError> set_session_yuv420() override {
    calls.push_back("set_session_yuv420");
    return config_answer;
  }
  std::expected<ConfigChange, StageError> set_session_avc444(bool on) override {
    calls.push_back(fmt::format("set_session_avc444({})", on));
    return config_answer;
  }
  std::expected<ConfigChange, StageError> set_session_codec(codec::VideoCodec c) override {
    // The codec is logged as its enum number, not by name.
    calls.push_back(fmt::format("set_session_codec({})", static_cast<unsigned>(c)));
    return config_answer;
  }
  void request_aux_idr() override { calls.push_back("request_aux_idr"); }
  std::expected<AuxPauseChange, StageError> set_aux_paused(bool paused) override {
    calls.push_back(fmt::format("set_aux_paused({})", paused));
    return aux_answer;
  }
  StreamFormat stream_format() const override { return {}; }

 private:
  void tick() {
    if (advance_clock) advance_clock(encode_ns);
  }
  // Precondition: `out` arrives empty, because the skip test and the default result's totals look
  // at the whole list, not just at what this call added.
  EncodeOutcome produce(std::uint32_t frame_id, SliceList& out, bool repeat) {
    tick();
    if (!scripted.empty()) {
      auto r = std::move(scripted.front());
      scripted.pop_front();
      // The slice count comes from the queued outcome, not from `slices_per_frame`, and only an
      // idr value of 1 makes key slices.
      if (r && !r->nothing_encoded()) fill(frame_id, out, r->slices, r->idr == 1);
      // An error is not a skip: both a success and an empty list are needed.
      last_skip_declared = r && out.empty() && declare_skips;
      return r;
    }
    (void)repeat;
    // Only the default path uses up the pending key frame. After request_idr with two outcomes
    // queued, the third encode is the one that carries it. A repeat can carry it too.
    const bool idr = std::exchange(next_is_idr, false);
    fill(frame_id, out, slices_per_frame, idr);
    // With `slices_per_frame` at 0 the list stays empty, which is how a test gets a skip without
    // queueing an outcome.
    last_skip_declared = out.empty() && declare_skips;
    auto rep = out.report();
    return EncodeResult{.completed_ns = now ? now() : 0,
                        .bytes = rep.bytes,
                        .slices = rep.slices,
                        .idr = static_cast<std::uint8_t>(idr ? 1 : 0)};
  }
  void fill(std::uint32_t frame_id, SliceList& out, std::uint8_t n, bool idr) {
    for (std::uint8_t i = 0; i < n; ++i) {
      // Every byte is the low byte of the frame id, so payloads can be told apart: frame 7 gives
      // 0x07, and frame 258 gives 0x02 again.
      std::vector<std::uint8_t> bytes(slice_bytes, static_cast<std::uint8_t>(frame_id));
      out.push({.data = SharedBytes(std::move(bytes)),
                .produced_ns = now ? now() : 0,
                .frame_id = frame_id,
                .slice_index = i,
                .keyframe = idr});
    }
  }

  std::uint64_t bp_skips = 0;
  bool last_skip_declared = false;
};

}  // namespace zv::host::agent::testing
