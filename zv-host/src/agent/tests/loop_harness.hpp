#pragma once
// The encode loop on a scripted clock: the test lists what happens when (a frame arrives, a
// command comes, a channel closes); the clock runs the script while the loop waits, and
// otherwise lets the wait time out at once by moving its time on. The channels are the real
// ones, the stage is the recording fake.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/encode_loop.hpp"
#include "fake_stage.hpp"

namespace zv::host::agent::testing {

constexpr std::uint64_t kMs = 1'000'000;

class ScriptedClock final : public LoopClock {
 public:
  std::uint64_t t = 1000 * kMs;
  // Past this time the capture channel closes, so a test never runs forever.
  std::uint64_t end = 600'000 * kMs;
  std::shared_ptr<CaptureChannel> captures;
  std::multimap<std::uint64_t, std::function<void()>> script;
  // Runs at every wait: the harness drains the slice channel here, as the writer thread would.
  std::function<void()> on_wait;

  std::uint64_t now_ns() override { return t; }

  runtime::RecvResult<capture::CaptureEvent> next_capture(CaptureChannel& c, std::uint64_t timeout,
                                                          std::stop_token) override {
    if (on_wait) on_wait();
    const std::uint64_t deadline = t + timeout;
    while (true) {
      if (auto r = c.try_recv(); r.status != runtime::RecvStatus::empty) return r;
      if (!step(deadline)) return {runtime::RecvStatus::timed_out, std::nullopt};
    }
  }
  ReceiveEither<capture::CaptureEvent, proto::AgentCommand>::Result next_either(
      CaptureChannel& c, CommandChannel& cmds, std::uint64_t timeout) override {
    if (on_wait) on_wait();
    const std::uint64_t deadline = t + timeout;
    while (true) {
      auto a = c.try_recv();
      auto b = a.status == runtime::RecvStatus::empty ? cmds.try_recv()
                                                      : runtime::RecvResult<proto::AgentCommand>{};
      if (a.status != runtime::RecvStatus::empty || b.status != runtime::RecvStatus::empty) {
        if (a.status == runtime::RecvStatus::empty) a.status = runtime::RecvStatus::stopped;
        if (b.status == runtime::RecvStatus::empty) b.status = runtime::RecvStatus::stopped;
        return {std::move(a), std::move(b)};
      }
      if (!step(deadline))
        return {{runtime::RecvStatus::stopped, std::nullopt},
                {runtime::RecvStatus::stopped, std::nullopt}};
    }
  }

 private:
  // Runs the next scripted step due by `deadline`; false (time at the deadline) when none.
  bool step(std::uint64_t deadline) {
    if (!script.empty() && script.begin()->first <= deadline) {
      auto node = script.extract(script.begin());
      t = std::max(t, node.key());
      node.mapped()();
      return true;
    }
    t = deadline;
    if (t > end && captures && !captures->closed()) captures->close();
    return captures && captures->closed();  // a closed channel is seen on the next try
  }
};

struct Harness {
  explicit Harness(std::size_t slice_capacity = 16) {
    auto s = std::make_unique<FakeStage>();
    stage = s.get();
    in.stage = std::move(s);
    in.slices = std::make_shared<SliceChannel>(slice_capacity);
    in.captures = std::make_shared<CaptureChannel>(kCaptureChannelCapacity);
    in.commands = std::make_shared<CommandChannel>(kCommandChannelCapacity);
    in.events = std::make_shared<EventChannel>(4096);
    auto c = std::make_unique<ScriptedClock>();
    clock = c.get();
    clock->captures = in.captures;
    in.clock = std::move(c);
    clock->on_wait = [this] {
      if (!drain) return;
      while (auto r = in.slices->try_recv()) sent.push_back(std::move(*r));
    };
    stage->now = [this] { return clock->t; };
    stage->advance_clock = [this](std::uint64_t d) { clock->t += d; };
  }

  EncodeLoopInputs in;
  FakeStage* stage;
  bool drain = true;  // the slices are taken as the writer thread would
  std::vector<ipc::EncodedSlice> sent;
  ScriptedClock* clock;
  std::uint64_t start() const { return 1000 * kMs; }

  // At `at_ms` after the start.
  void at(std::uint64_t at_ms, std::function<void()> act) {
    clock->script.emplace(start() + at_ms * kMs, std::move(act));
  }
  void command(std::uint64_t at_ms, proto::AgentCommand c) {
    at(at_ms, [this, c] { (void)in.commands->try_send(proto::AgentCommand(c)); });
  }
  void frame(std::uint64_t at_ms, std::uint32_t sequence = 0) {
    at(at_ms, [this, sequence] {
      capture::FrameEvent f{.backing = capture::TextureBacking::opaque(3 + sequence),
                            .width = 1280,
                            .height = 720,
                            .present_ns = clock->t,
                            .capture_ns = clock->t,
                            .sequence = sequence};
      (void)in.captures->try_send(capture::CaptureEvent{std::move(f)});
    });
  }
  void event(std::uint64_t at_ms, capture::CaptureEvent e) {
    at(at_ms, [this, e = std::move(e)]() mutable { (void)in.captures->try_send(std::move(e)); });
  }
  void close_captures(std::uint64_t at_ms) {
    at(at_ms, [this] { in.captures->close(); });
  }

  std::string run() { return encode_thread_main(in, {}); }

  // Every slice the loop sent.
  std::vector<ipc::EncodedSlice> slices() {
    std::vector<ipc::EncodedSlice> out = std::move(sent);
    sent.clear();
    while (auto r = in.slices->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<ipc::AgentEvent> events() {
    std::vector<ipc::AgentEvent> out;
    while (auto r = in.events->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Times (ms after the start) of the stage's encode calls whose text begins with `prefix`.
  std::vector<double> encode_times(std::string_view prefix) const {
    std::vector<double> out;
    for (const auto& e : stage->encodes)
      if (e.call.rfind(prefix, 0) == 0) out.push_back(double(e.at_ns - start()) / kMs);
    return out;
  }
};

}  // namespace zv::host::agent::testing
