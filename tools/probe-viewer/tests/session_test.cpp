// The probe viewer against the host's real accept loop and session handler, in process, over
// QUIC on loopback: the handshake with the PIN, the host key check, the host's refusals and
// their close codes, and the input script reaching the host's input link.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "host_loop.hpp"
#include "service/session/accept_loop.hpp"
#include "service/session/input_link.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/probe/viewer.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::probe {
namespace {

using namespace std::chrono_literals;
namespace svc = host::service;

// An input link that keeps every tick the session delivers.
class RecordingInput final : public svc::InputLink {
 public:
  svc::OfferResult offer(svc::InputTick& tick) override {
    std::lock_guard lock(mu);
    for (auto& e : tick.events) events.push_back(e);
    return svc::OfferResult::Accepted;
  }
  std::vector<input::InjectEvent> taken() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<input::InjectEvent> events;
};

struct ViewerRun {
  ProbeExit exit = ProbeExit::Failure;
  std::vector<std::string> lines;
  bool has(std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  std::string line(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l;
    return {};
  }
  std::string text() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

class ProbeSessionTest : public testing::HostLoopTest {
 protected:
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();

  void start(std::optional<std::string_view> pin) {
    svc::AcceptLoopInputs in;
    in.hub = std::make_shared<svc::ControlHub>();
    in.input = input;
    start_loop(std::move(in), pin);
  }

  ProbeOptions options(std::optional<std::string> pin, std::chrono::milliseconds duration = 800ms) {
    ProbeOptions o;
    o.host = host;
    o.pin = std::move(pin);
    o.duration = duration;
    auto fp = transport::parse_spki_fingerprint(fingerprint);
    EXPECT_TRUE(fp) << fingerprint;
    if (fp) o.fingerprint = *fp;
    return o;
  }
  // `seen` gets every line as it is printed.
  static ViewerRun run(const ProbeOptions& o,
                       const std::function<void(std::string_view)>& seen = {}) {
    ViewerRun r;
    std::mutex mu;
    r.exit = run_probe(o, [&](std::string_view l) {
      std::lock_guard lock(mu);
      r.lines.emplace_back(l);
      if (seen) seen(l);
    });
    return r;
  }
};

TEST_F(ProbeSessionTest, ARightPinMakesTheSessionActiveAndTheViewerLeavesAtItsTime) {
  start("482913");
  const auto r = run(options("482913"));
  EXPECT_EQ(r.exit, ProbeExit::Ok) << r.text() << log.dump();
  EXPECT_EQ(r.line("отпечаток: "), "отпечаток: " + fingerprint + " pinned=1");
  EXPECT_TRUE(r.has("сессия: активна width=")) << r.text();
  // The viewer's Bye is answered by the host's close or followed by the viewer's own.
  EXPECT_TRUE(r.has("закрыто: code=0 reason=\"user requested close\" by=viewer") ||
              r.has("закрыто: code=0 reason=\"bye\" by=host"))
      << r.text();
  ASSERT_TRUE(r.has("итог: ")) << r.text();
  // No video from the stand-in media; the host may answer the Bye with its own close.
  EXPECT_TRUE(r.lines.back().starts_with("итог: кадров=0 декодировано=0 ")) << r.text();
}

TEST_F(ProbeSessionTest, WithoutAFingerprintTheKeyIsTrustedOnFirstUseAndPrinted) {
  start("482913");
  auto o = options("482913");
  o.fingerprint.reset();
  const auto r = run(o);
  EXPECT_EQ(r.exit, ProbeExit::Ok) << r.text() << log.dump();
  EXPECT_EQ(r.line("отпечаток: "), "отпечаток: " + fingerprint + " pinned=0");
}

TEST_F(ProbeSessionTest, AnotherHostKeyIsRefusedBeforeTheHandshake) {
  start("482913");
  auto o = options("482913");
  o.fingerprint->bytes[0] ^= 0x55;
  const auto r = run(o);
  EXPECT_EQ(r.exit, ProbeExit::Failure) << r.text();
  EXPECT_TRUE(r.has("probe: ключ хоста ")) << r.text();
  EXPECT_FALSE(r.has("сессия: ")) << r.text();
}

TEST_F(ProbeSessionTest, TheHostsRefusalsReachTheViewerWithTheirCloseCodes) {
  start("482913");
  {
    const auto r = run(options("111111", 5000ms));
    EXPECT_EQ(r.exit, ProbeExit::PinRefused) << r.text();
    EXPECT_TRUE(r.has("аутентификация: отказ code=32 ")) << r.text();
    EXPECT_TRUE(r.has("закрыто: code=32 ")) << r.text();
    EXPECT_NE(r.lines.back().find("код_закрытия=32"), std::string::npos) << r.text();
  }
  // A second viewer while one is active is told "busy".
  std::promise<void> active;
  auto first = std::async(std::launch::async, [&] {
    return run(options("482913", 4000ms), [&](std::string_view l) {
      if (l.starts_with("сессия: активна")) active.set_value();
    });
  });
  ASSERT_EQ(active.get_future().wait_for(10s), std::future_status::ready) << log.dump();
  const auto second = run(options("482913", 2000ms));
  EXPECT_EQ(second.exit, ProbeExit::Busy) << second.text();
  EXPECT_TRUE(second.has("закрыто: code=0 reason=\"busy\" by=host")) << second.text();
  EXPECT_EQ(first.get().exit, ProbeExit::Ok);
}

TEST_F(ProbeSessionTest, AHostWithoutAPinRefusesWith37) {
  start(std::nullopt);
  const auto r = run(options("482913", 5000ms));
  EXPECT_EQ(r.exit, ProbeExit::NoPin) << r.text();
  EXPECT_TRUE(r.has("закрыто: code=37 ")) << r.text();
}

TEST_F(ProbeSessionTest, AHostThatIsNotThereIsUnreachable) {
  ProbeOptions o;
  o.host = transport::quic::make_address("127.0.0.1", 9);  // nothing listens (discard port)
  o.connect_timeout = 1500ms;
  const auto r = run(o);
  EXPECT_EQ(r.exit, ProbeExit::Unreachable) << r.text();
}

TEST_F(ProbeSessionTest, TheScriptsInputReachesTheHostsInputLink) {
  start("482913");
  auto o = options("482913", 3000ms);
  auto script = parse_script("move 100 200; click 1; type \"abc\"; key Return");
  ASSERT_TRUE(script);
  o.script = *script;
  const auto r = run(o);
  EXPECT_EQ(r.exit, ProbeExit::Ok) << r.text() << log.dump();
  EXPECT_TRUE(r.has("ввод: отправлено events=6")) << r.text();
  const auto events = input->taken();
  ASSERT_EQ(events.size(), 6u) << r.text() << log.dump();
  const auto* move = std::get_if<input::MoveAbs>(&events[0]);
  ASSERT_TRUE(move);
  // The stand-in display is 1920 x 1080 unless the session says otherwise.
  EXPECT_GT(move->x_norm, 0);
  EXPECT_GT(move->y_norm, 0);
  EXPECT_EQ(std::get<input::Button>(events[1]), (input::Button{true, 1}));
  EXPECT_EQ(std::get<input::Button>(events[2]), (input::Button{false, 1}));
  EXPECT_EQ(std::get<input::Text>(events[3]).text, "abc");
  EXPECT_EQ(std::get<input::Key>(events[4]).scancode, 0x1C);
  EXPECT_TRUE(std::get<input::Key>(events[4]).down);
  EXPECT_FALSE(std::get<input::Key>(events[5]).down);
}

}  // namespace
}  // namespace zv::probe
