// Encoding allocates once: the exact size is computed before writing, so the buffer never
// grows. Counted with a replacement of the global allocation functions in this program.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "zv/proto/control.hpp"

namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;

void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

struct Counting {
  Counting() {
    g_allocations = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  long count() const { return g_allocations; }
};
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zv::proto {
namespace {

Capabilities typical_capabilities() {
  Capabilities c;
  c.features = 0x80000000006Bull;
  for (auto codec : {CodecKind::Hevc, CodecKind::H264}) {
    c.encode.push_back({.codec = codec, .chroma = ChromaFormat::Yuv444, .profile_idc = 1, .level_idc = 153,
                        .bit_depth = 8, .max_width = 3840, .max_height = 2160, .max_fps = 144, .max_slices = 8,
                        .ltr_slots = 2, .intra_refresh = true, .hardware = true});
  }
  c.decode = c.encode;
  c.max_width = 3840;
  c.max_height = 2160;
  c.max_fps = 144;
  c.audio_sample_rates = {48000};
  c.cursor_formats = {1, 2, 3};
  c.locale = "ru-RU";
  c.audio_frame_ms_options = {5, 10, 20};
  c.clipboard_max_file_group_bytes = 1ull << 32;
  return c;
}

DisplayList typical_display_list() {
  DisplayList l{.generation = 3};
  for (std::uint32_t i = 1; i <= 2; ++i) {
    l.displays.push_back({.display_id = i, .origin_x = -1920 * static_cast<std::int32_t>(i - 1), .width = 1920,
                          .height = 1080, .refresh_mhz = 60000, .scale = 1.25f, .primary = i == 1,
                          .name = "DISPLAY" + std::to_string(i),
                          .modes = {{.width = 1920, .height = 1080, .refresh_mhz = {60000, 144000}},
                                    {.width = 1280, .height = 720, .refresh_mhz = {60000}}},
                          .native = DisplayMode{.width = 1920, .height = 1080, .refresh_mhz = {144000}},
                          .captured = i == 1});
  }
  return l;
}

TEST(EncodeAllocations, OneAllocationPerMessage) {
  const ControlMessage messages[] = {
      typical_capabilities(),
      typical_display_list(),
      SessionConfig{.epoch_ns = 123456789, .chosen = CodecProfile{.codec = CodecKind::Hevc}, .width = 1920,
                    .height = 1080, .fps = 60, .slices = 4, .keepalive_ms = 500, .permissions = 7},
      FileDigest{.job_id = 1, .blake3_full = Bytes(32, 1), .blake3_blocks = {Bytes(32, 2), Bytes(32, 3)}},
  };
  for (const auto& m : messages) {
    {
      Counting c;
      auto env = encode_control_envelope(m);
      EXPECT_EQ(c.count(), 1) << msg_type_of(m);
      EXPECT_TRUE(env.has_value());
    }
    {
      Counting c;
      auto body = encode_control_body(m);
      EXPECT_EQ(c.count(), 1) << msg_type_of(m);
      EXPECT_EQ(body.capacity(), body.size());
    }
  }
}

TEST(EncodeAllocations, DisplayListIntoReservedBuffer) {
  auto list = typical_display_list();
  Bytes out;
  out.reserve(encoded_len(list) + 16);
  Counting c;
  ASSERT_TRUE(encode_display_list(list, out).has_value());
  EXPECT_EQ(c.count(), 0);
}

}  // namespace
}  // namespace zv::proto
