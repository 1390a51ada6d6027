// Every heap block freed while a decode, a wipe or an encode runs is searched for the texts of
// the message: a PIN or member text found in freed memory is a copy that was not zeroed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/testing/replace_allocation.hpp"

namespace {

thread_local bool g_spying = false;
thread_local std::size_t g_leaks = 0;        // freed blocks that still held a marked text
thread_local std::size_t g_allocations = 0;  // blocks allocated while spying
thread_local std::size_t g_first = 0;        // the size of the first of them

// The blocks allocated while spying, with their sizes, and how many of them were freed with a
// byte that was not zero.
struct Block {
  const void* p;
  std::size_t size;
};
constexpr std::size_t kMostBlocks = 4096;
thread_local Block g_blocks[kMostBlocks];
thread_local std::size_t g_block_count = 0;
thread_local std::size_t g_unzeroed = 0;

// Texts that appear only in the messages of these tests.
constexpr std::string_view kPin = "680514";
constexpr std::string_view kMarker = "qzxv";

bool holds(const void* p, std::size_t size, std::string_view text) {
  const auto* b = static_cast<const char*>(p);
  if (size < text.size()) return false;
  for (std::size_t i = 0; i + text.size() <= size; ++i)
    if (std::memcmp(b + i, text.data(), text.size()) == 0) return true;
  return false;
}

}  // namespace

void* zv::testing::allocation::allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_spying) {
    if (g_allocations++ == 0) g_first = size;
    if (g_block_count < kMostBlocks) g_blocks[g_block_count++] = {p, size};
  }
  return p;
}

void zv::testing::allocation::release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_spying) {
    const std::size_t size = malloc_usable_size(p);
    if (holds(p, size, kPin) || holds(p, size, kMarker)) ++g_leaks;
    for (std::size_t i = 0; i < g_block_count; ++i) {
      if (g_blocks[i].p != p) continue;
      const auto* b = static_cast<const unsigned char*>(p);
      if (std::any_of(b, b + g_blocks[i].size, [](unsigned char c) { return c != 0; }))
        ++g_unzeroed;
      g_blocks[i].p = nullptr;
      break;
    }
  }
  std::free(p);
}

namespace zv::control {
namespace {

// A stream over bytes already in memory, handing them out a few at a time.
struct MemoryStream {
  std::span<const std::uint8_t> data;
  std::size_t chunk = 3;
  std::expected<void, FrameError> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (data.empty()) return std::unexpected(FrameError::unexpected_eof());
      const std::size_t n = std::min({chunk, out.size() - done, data.size()});
      std::memcpy(out.data() + done, data.data(), n);
      data = data.subspan(n);
      done += n;
    }
    return {};
  }
};

WipedBytes frame_of(std::string_view body) {
  WipedBytes f;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

class Spy {
 public:
  Spy() {
    g_leaks = g_allocations = g_first = g_block_count = g_unzeroed = 0;
    g_spying = true;
  }
  ~Spy() { stop(); }
  void stop() { g_spying = false; }
  std::size_t leaks() const { return g_leaks; }
};

// The SetPin messages of every path: accepted, refused for its level, refused by the PIN
// rule, and malformed around a PIN already read.
struct PinCase {
  const char* name;
  std::string_view body;
  std::optional<AccessLevel> level;
  bool decodes;
};

const PinCase kPinCases[] = {
    {"accepted", R"({"type":"SetPin","id":4,"pin":"680514","qzxv-extra":"qzxv-value"})",
     AccessLevel::T2, true},
    {"denied", R"({"type":"SetPin","id":4,"pin":"680514"})", AccessLevel::T0, false},
    {"rule", R"({"type":"SetPin","id":4,"pin":"6805140"})", AccessLevel::T2, false},
    {"no id", R"({"type":"SetPin","pin":"680514"})", AccessLevel::T2, false},
    {"pin not a string", R"({"type":"SetPin","id":4,"pin":["680514"]})", AccessLevel::T2, false},
    {"long pin", R"({"type":"SetPin","id":4,"pin":"680514680514680514680514680514"})", std::nullopt,
     false},
};

TEST(ControlWipe, NoTextOfADecodedMessageSurvivesInFreedMemory) {
  for (const auto& c : kPinCases) {
    const WipedBytes frame = frame_of(c.body);
    {
      Spy spy;
      {
        MemoryStream stream{frame};
        auto value = read_frame_body(stream);
        ASSERT_TRUE(value) << c.name;
        auto request = decode_request_and_wipe(std::move(*value), c.level);
        EXPECT_EQ(request.has_value(), c.decodes) << c.name;
        if (request) {
          ASSERT_TRUE(std::holds_alternative<SetPin>(*request));
          EXPECT_EQ(std::get<SetPin>(*request).pin.view(), kPin);
        }
      }
      EXPECT_EQ(spy.leaks(), 0u) << c.name;
    }
    {
      // The same message as a control line.
      WipedString line("ZVCTL ");
      line.append(c.body.data(), c.body.size());
      line.push_back('\n');
      Spy spy;
      { const ControlLine parsed = parse_ctl_line(view_of(line)); }
      EXPECT_EQ(spy.leaks(), 0u) << c.name << " (line)";
    }
  }
}

TEST(ControlWipe, MalformedTextAfterAPinLeavesNoCopy) {
  for (std::string_view body :
       {R"({"type":"SetPin","id":4,"pin":"680514")", R"({"type":"SetPin","id":4,"pin":"680514"} x)",
        R"({"qzxv":{"pin":"680514","a":[1,2,)"}) {
    const WipedBytes frame = frame_of(body);
    Spy spy;
    {
      MemoryStream stream{frame};
      auto value = read_frame_body(stream);
      ASSERT_FALSE(value) << body;
      EXPECT_EQ(frame_error_category(value.error()), "json");
    }
    EXPECT_EQ(spy.leaks(), 0u) << body;
  }
}

TEST(ControlWipe, WipingAParsedValueEmptiesItAndFreesOnlyZeros) {
  const std::string_view text =
      R"({"qzxv-name":"qzxv-value","list":["680514",{"deep":{"qzxv-a":["qzxv-b"]}}],)"
      R"("long":"qzxv-a text longer than any string kept inside the object 680514"})";
  Spy spy;
  {
    auto value = parse_json_text(text);
    ASSERT_TRUE(value);
    wipe_json_value(*value);
    EXPECT_TRUE(value->is_object());
    EXPECT_TRUE(value->empty());
  }
  EXPECT_EQ(spy.leaks(), 0u);
}

TEST(ControlWipe, EncodingARequestLeavesNoTextInTheScratch) {
  const Request r = SetPin{9, SecretText(kPin)};
  Spy spy;
  {
    auto frame = serialize_request(r);
    ASSERT_TRUE(frame);
    const std::string_view body(reinterpret_cast<const char*>(frame->data()) + 4,
                                frame->size() - 4);
    EXPECT_EQ(body, R"({"type":"SetPin","id":9,"pin":"680514"})");
    wipe_and_free_bytes(*frame);
    EXPECT_TRUE(frame->empty());
  }
  EXPECT_EQ(spy.leaks(), 0u);
}

// The sizes of the blocks allocated while spying.
std::vector<std::size_t> block_sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < g_block_count; ++i) sizes.push_back(g_blocks[i].size);
  return sizes;
}

// A request's text goes into one 65536-byte buffer that never grows, the frame is allocated
// with exactly its size, and every block freed on the way, the text buffer first, holds only
// zeros: after success and after each failure.
TEST(ControlWipe, ARequestUsesOneFixedTextBufferAndAnExactFrameAndFreesOnlyZeros) {
  SetConfig at_limit{5, std::string(65536 - 66, 'r'), {}, {}};
  SetConfig over = at_limit;
  over.base_revision += "r";
  SetConfig not_a_number{5, "r", {}, {}};
  not_a_number.set["video.fps"] = std::nan("");
  const struct {
    const char* name;
    Request request;
    std::size_t text;  // 0: the encoding fails
  } cases[] = {
      {"pin", SetPin{9, SecretText(kPin)}, 39},
      {"at the limit", at_limit, 65536},
      {"over the limit", over, 0},
      {"not UTF-8", SetPin{9, SecretText("680514\xff")}, 0},
      {"not a number", not_a_number, 0},
  };
  for (const auto& c : cases) {
    Spy spy;
    std::size_t size = 0;
    {
      auto frame = serialize_request(c.request);
      if (frame) {
        size = frame->size();
        wipe_and_free_bytes(*frame);
      }
    }
    spy.stop();
    EXPECT_EQ(size, c.text == 0 ? 0 : c.text + 4) << c.name;
    // The text buffer comes first and once; the read-back copy lives in zeroing memory of
    // its own.
    const auto sizes = block_sizes();
    EXPECT_EQ(g_first, 65536u) << c.name;
    EXPECT_EQ(std::ranges::count(sizes, 65536u), 1) << c.name;
    if (c.text != 0) {
      EXPECT_EQ(std::ranges::count(sizes, c.text + 4), 1) << c.name;
    }
    EXPECT_EQ(g_unzeroed, 0u) << c.name;
    EXPECT_EQ(spy.leaks(), 0u) << c.name;
  }
}

TEST(ControlWipe, AFrameBodyIsAllocatedOnlyAfterItsLengthPassed) {
  for (const std::uint32_t n : {0u, 65537u, 0xFFFFFFFFu}) {
    WipedBytes head;
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    head.resize(64, '{');  // whatever follows must stay unread
    MemoryStream stream{head, 64};
    Spy spy;
    auto value = read_frame_body(stream);
    ASSERT_FALSE(value);
    EXPECT_EQ(frame_error_category(value.error()), "length");
    EXPECT_EQ(g_allocations, 0u) << n;
    EXPECT_EQ(stream.data.size(), 60u);
  }
  // The body buffer has exactly the announced length.
  const WipedBytes frame = frame_of(R"({"type":"GetStatus","id":1}   )");
  MemoryStream stream{frame};
  Spy spy;
  auto value = read_frame_body(stream);
  ASSERT_TRUE(value);
  EXPECT_EQ(g_first, frame.size() - 4);
}

}  // namespace
}  // namespace zv::control
