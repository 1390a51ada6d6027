// The slice ring between two real processes: this test is the service, the program
// zv-ring-test-agent is the agent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../ring_traffic.hpp"
#include "ipc/ring.hpp"
#include "zv/base/clock.hpp"

namespace zv::host::ipc {
namespace {

using namespace std::chrono_literals;

// A started fake agent: its pid and the read end of its standard output.
class FakeAgent {
 public:
  FakeAgent(const RingNames& names, std::uint64_t capacity, std::vector<std::string> mode) {
    std::vector<std::string> args{ZV_RING_TEST_AGENT, names.ring, names.data, names.space,
                                  std::to_string(capacity)};
    args.insert(args.end(), mode.begin(), mode.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~FakeAgent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  // The clock sample the agent announces, as AgentHello carries it.
  std::optional<ClockSample> clock() {
    unsigned long long f = 0, c = 0, m = 0;
    if (!out_ || std::fscanf(out_, "%llu %llu %llu", &f, &c, &m) != 3) return std::nullopt;
    return ClockSample{f, c, m};
  }
  int exit_code() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* out_ = nullptr;
};

RingNames fresh_names() {
  return make_ring_names(static_cast<std::uint32_t>(::getpid()), next_ring_seed());
}

TEST(SliceRingProcesses, OneHundredThousandSlicesArriveInOrderWithTheirStamps) {
  constexpr std::uint64_t kCount = 100'000;
  constexpr std::uint64_t kSeed = 20240611;
  const RingNames names = fresh_names();
  auto ring = SliceRing::create(names);
  ASSERT_TRUE(ring) << ring.error().message();
  const ClockSample service_clock = take_clock_sample();
  const std::uint64_t launched_ns = mono_now_ns();

  FakeAgent agent(names, kRingCapacity, {"stream", std::to_string(kCount), std::to_string(kSeed)});
  const auto agent_clock = agent.clock();
  ASSERT_TRUE(agent_clock) << "the agent did not announce its clock";
  const AgentClockMap map{*agent_clock, service_clock};

  const test::RingTraffic traffic(kSeed);
  std::atomic<std::uint32_t> next_frame{0};
  std::uint64_t pos = 0, head_wraps = 0, payload_wraps = 0, blocks = 0;
  // A stall is a wait with no slice at all, not a slow run: on a loaded machine the 10 GB
  // that the stream moves can take minutes, while a ring that lost a wake-up never recovers.
  for (std::uint64_t i = 0; i <= kCount; ++i) {
    std::optional<EncodedSlice> s;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!s) {
      auto r = ring->pop();
      ASSERT_TRUE(r) << r.error().message();
      s = std::move(*r);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled at slice " << i;
    }
    translate_slice_stamps(*s, map);
    raise_next_frame(next_frame, s->frame_id);
    const std::uint64_t now_ns = mono_now_ns();

    const auto item = traffic.item(i, kCount);
    ASSERT_EQ(s->frame_id, i);
    ASSERT_EQ(s->slice_index, static_cast<std::uint8_t>(i));
    ASSERT_EQ(s->data.size(), item.size) << "slice " << i;
    ASSERT_EQ(std::memcmp(s->data.data(), traffic.pattern().data() + item.offset, item.size), 0)
        << "slice " << i;
    // Stamped by the agent on its own clock; read here on the service's.
    ASSERT_GE(s->stamp_ns, launched_ns) << "slice " << i;
    ASSERT_LE(s->stamp_ns, now_ns) << "slice " << i;
    ASSERT_EQ(s->block.has_value(), i % 3 == 2);
    if (s->block) {
      ++blocks;
      ASSERT_EQ(s->block->t_enc_slice_done_last, s->stamp_ns);
      ASSERT_EQ(s->block->t_capture, s->stamp_ns - 2000);
      ASSERT_EQ(s->block->t_ingest, 0u);
    }
    const std::uint64_t at = pos % kRingCapacity;
    head_wraps += at + kSliceHeadLen > kRingCapacity;
    const std::uint64_t data_at = (pos + kSliceHeadLen) % kRingCapacity;
    payload_wraps += data_at + item.size > kRingCapacity;
    pos += kSliceHeadLen + item.size;
  }
  EXPECT_EQ(agent.exit_code(), 0);
  EXPECT_EQ(next_frame.load(), kCount + 1);
  EXPECT_GT(head_wraps, 0u) << "no record head crossed the end of the data area";
  EXPECT_GT(payload_wraps, 0u) << "no record's bytes crossed the end of the data area";
  EXPECT_GT(blocks, 0u);
  EXPECT_EQ(ring->dropped(), 0u);
}

TEST(SliceRingProcesses, CorruptionByTheAgentEndsItsRunWithoutHarm) {
  struct Row {
    const char* mode;
    const char* text;
  } const rows[] = {
      {"corrupt-length",
       "разделяемое кольцо: длина слайса 8388608 Б больше предела кольца 8388536 Б"},
      {"corrupt-header", "разделяемое кольцо: magic кольца 0x58585858 вместо 0x4752565A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    const RingNames names = fresh_names();
    auto ring = SliceRing::create(names);
    ASSERT_TRUE(ring);
    FakeAgent agent(names, kRingCapacity, {row.mode});
    ASSERT_TRUE(agent.clock());
    ASSERT_EQ(agent.exit_code(), 0);
    int good = 0;
    std::optional<IpcError> error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!error && std::chrono::steady_clock::now() < deadline) {
      auto r = ring->pop();
      if (!r) {
        error = r.error();
      } else if (*r) {
        ++good;
        EXPECT_EQ((*r)->data.size(), 10u);
      }
    }
    ASSERT_TRUE(error) << "the corruption went unnoticed";
    EXPECT_EQ(error->kind, IpcError::Kind::Ring);
    EXPECT_EQ(error->message(), row.text);
    EXPECT_LE(good, 1);
  }
}

TEST(SliceRingProcesses, AnAgentWithoutTheRingsNamesCannotOpenIt) {
  RingNames names = fresh_names();
  auto ring = SliceRing::create(names);
  ASSERT_TRUE(ring);
  names.ring += "-other";
  FakeAgent agent(names, kRingCapacity, {"stream", "1", "1"});
  EXPECT_EQ(agent.exit_code(), 3);
}

}  // namespace
}  // namespace zv::host::ipc
