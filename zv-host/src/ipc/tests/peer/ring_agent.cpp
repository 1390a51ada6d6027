// A fake agent for the slice ring's two-process test: opens the ring that the test created,
// writes its clock sample to standard output, then writes slices into the ring.
//
//   zv-ring-test-agent <ring> <data> <space> <capacity> stream <count> <seed>
//       count slices of the shared test traffic, then one of 3,000,000 bytes
//   zv-ring-test-agent <ring> <data> <space> <capacity> corrupt-length
//       one good slice, then a record whose length exceeds the ring
//   zv-ring-test-agent <ring> <data> <space> <capacity> corrupt-header
//       one good slice, then a wrong magic
//
// Exit codes: 0 done, 2 bad arguments, 3 the ring did not open, 4 a slice was refused.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../ring_traffic.hpp"
#include "ipc/ring.hpp"
#include "ipc/wire_io.hpp"
#include "zv/base/clock.hpp"

using namespace zv::host::ipc;

namespace {

bool push_until_accepted(SliceRing& ring, const EncodedSlice& s) {
  for (;;) {
    const PushResult r = ring.push(s);
    if (r.kind == PushResult::Kind::Pushed) return true;
    if (r.kind == PushResult::Kind::TooLarge) return false;
  }
}

EncodedSlice good_slice() {
  EncodedSlice s;
  s.frame_id = 0;
  s.data = zv::SharedBytes(std::vector<std::uint8_t>(10, 0x42));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  RingSetup setup;
  setup.ring_name = argv[1];
  setup.data_name = argv[2];
  setup.space_name = argv[3];
  setup.capacity = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const std::string_view mode = argv[5];

  auto ring = SliceRing::open(setup);
  if (!ring) {
    std::fprintf(stderr, "%s\n", ring.error().message().c_str());
    return 3;
  }
  const ClockSample clock = take_clock_sample();
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(clock.frequency),
              static_cast<unsigned long long>(clock.counter),
              static_cast<unsigned long long>(clock.mono_ns));
  std::fflush(stdout);

  if (mode == "stream" && argc == 8) {
    const std::uint64_t count = std::strtoull(argv[6], nullptr, 10);
    const zv::host::ipc::test::RingTraffic traffic(std::strtoull(argv[7], nullptr, 10));
    const zv::SharedBytes pattern(traffic.pattern());
    for (std::uint64_t i = 0; i <= count; ++i) {
      const auto item = traffic.item(i, count);
      EncodedSlice s;
      s.frame_id = static_cast<std::uint32_t>(i);
      s.slice_index = static_cast<std::uint8_t>(i);
      s.stamp_ns = zv::mono_now_ns();
      if (i % 3 == 2) {
        FrameBlock b;
        b.t_capture = s.stamp_ns - 2000;
        b.t_enc_slice_done_last = s.stamp_ns;
        b.bytes_total = static_cast<std::uint32_t>(item.size);
        s.block = b;
      }
      s.data = pattern.slice(item.offset, item.size);
      if (!push_until_accepted(*ring, s)) return 4;
    }
    return 0;
  }
  if (mode == "corrupt-length" || mode == "corrupt-header") {
    if (!push_until_accepted(*ring, good_slice())) return 4;
    std::uint8_t* h = ring->region();
    if (mode == "corrupt-header") {
      std::memcpy(h, "XXXX", 4);
      return 0;
    }
    // A record head that declares more bytes than the whole ring, published as written.
    const std::uint64_t write = wire::get_u64(h + 16);
    EncodedSlice liar = good_slice();
    std::uint8_t head[kSliceHeadLen];
    write_slice_head(liar, std::span<std::uint8_t, kSliceHeadLen>(head, kSliceHeadLen));
    wire::put_u32(head + 4, setup.capacity);
    std::memcpy(h + kRingHeaderLen + write % setup.capacity, head, kSliceHeadLen);
    wire::put_u64(h + 16, write + kSliceHeadLen + 10);
    return 0;
  }
  return 2;
}
