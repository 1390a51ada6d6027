// BLAKE3 against the published test vectors (every mode, every length, the extended
// output) on every code path this processor has, and the incremental hasher's edge cases.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulated16.hpp"
#include "hex.hpp"
#include "impl.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/testing/shared.hpp"

namespace b3 = zv::blake3;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// A way to hash: each path this processor has, and the AVX-512 path's kernel over plain
// arrays, which runs everywhere.
struct Path {
  std::string name;
  std::function<bool()> use;
};
void PrintTo(const Path& p, std::ostream* os) {
  *os << p.name;
}

std::vector<Path> paths() {
  std::vector<Path> out;
  for (auto b : {b3::Backend::portable, b3::Backend::sse41, b3::Backend::avx2, b3::Backend::avx512})
    if (b3::backend_supported(b))
      out.push_back({std::string(b3::backend_name(b)), [b] { return b3::select_backend(b); }});
  out.push_back({"avx512_kernel_emulated", [] {
                   zv::blake3::detail::use_emulated16();
                   return true;
                 }});
  return out;
}

// Restores the default path after a test that switched it.
struct BackendGuard {
  ~BackendGuard() { b3::select_backend(b3::best_backend()); }
};

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

std::optional<Vectors> load_vectors() {
  auto dir = zv::testing::shared_testdata("blake3");
  if (!dir) return std::nullopt;
  std::ifstream f(*dir / "test_vectors.json");
  if (!f) return std::nullopt;
  auto j = nlohmann::json::parse(f);
  return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(),
                 j.at("cases")};
}

b3::Hasher make_hasher(int mode, const Vectors& v) {
  if (mode == 1) {
    b3::Key k;
    std::memcpy(k.data(), v.key.data(), k.size());
    return b3::Hasher::keyed(k);
  }
  if (mode == 2) return b3::Hasher::derive_key(v.context);
  return b3::Hasher();
}

constexpr const char* mode_field[] = {"hash", "keyed_hash", "derive_key"};

}  // namespace

// Loads the vectors (skipping when they are absent) and switches to the path under test.
class Blake3Vectors : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    auto loaded = load_vectors();
    if (!loaded)
      GTEST_SKIP() << "shared test data not found (blake3/test_vectors.json): ../shared is absent";
    vectors_ = std::move(*loaded);
    ASSERT_TRUE(GetParam().use());
  }
  void TearDown() override { b3::select_backend(b3::best_backend()); }
  Vectors vectors_;
};

// Whole input at once, full extended output and the default 32 bytes, every mode.
TEST_P(Blake3Vectors, OneShotMatchesEveryCase) {
  const Vectors* v = &vectors_;
  for (const auto& c : v->cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    const auto input = pattern(len);
    for (int mode = 0; mode < 3; ++mode) {
      const std::string want = c.at(mode_field[mode]).get<std::string>();
      auto h = make_hasher(mode, *v);
      h.update(input);
      std::vector<std::uint8_t> out(want.size() / 2);
      h.finalize(out);
      EXPECT_EQ(hex(out), want) << mode_field[mode] << " len " << len;
      EXPECT_EQ(hex(h.finalize()), want.substr(0, 64)) << mode_field[mode] << " len " << len;
    }
  }
}

// Input fed in pieces of awkward sizes crosses block, chunk and subtree boundaries at
// every possible alignment; the result must not depend on the split.
TEST_P(Blake3Vectors, IncrementalSplitsMatch) {
  const Vectors* v = &vectors_;
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4096 + 17, 8 * 1024 + 1};
  for (const auto& c : v->cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    const auto input = pattern(len);
    for (std::size_t piece : pieces) {
      if (piece > 64 && len > 20000 && piece < 1024) continue;  // long inputs: large pieces only
      for (int mode = 0; mode < 3; ++mode) {
        auto h = make_hasher(mode, *v);
        for (std::size_t pos = 0; pos < len; pos += piece)
          h.update(std::span(input).subspan(pos, std::min(piece, len - pos)));
        EXPECT_EQ(hex(h.finalize()), c.at(mode_field[mode]).get<std::string>().substr(0, 64))
            << mode_field[mode] << " len " << len << " piece " << piece;
      }
    }
  }
}

// Reading the extended output from an offset gives the same bytes as reading it all.
TEST_P(Blake3Vectors, SeekIntoExtendedOutput) {
  const Vectors* v = &vectors_;
  for (const auto& c : v->cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    const std::string want = c.at("hash").get<std::string>();
    b3::Hasher h;
    h.update(pattern(len));
    for (std::size_t seek : {1u, 31u, 63u, 64u, 65u, 100u}) {
      std::vector<std::uint8_t> out(want.size() / 2 - seek);
      h.finalize(out, seek);
      EXPECT_EQ(hex(out), want.substr(2 * seek)) << "len " << len << " seek " << seek;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Blake3Vectors, ::testing::ValuesIn(paths()),
                         [](const auto& info) { return info.param.name; });

TEST(Blake3, EveryPathAgreesOnLargeOddInputs) {
  BackendGuard guard;
  // Lengths around the widths hashed side by side (4, 8 and 16 chunks) and deep trees.
  const std::size_t lens[] = {3 * 1024,      4 * 1024 + 1,  8 * 1024 - 1, 9 * 1024,
                              16 * 1024 - 1, 16 * 1024,     17 * 1024,    31 * 1024 + 1,
                              33 * 1024 + 5, 65 * 1024 + 3, 1 << 20,      (1 << 20) + 1};
  std::vector<std::uint8_t> data((1 << 20) + 1);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  b3::Key key{};
  key[0] = 7;
  for (std::size_t len : lens) {
    std::string ref_plain, ref_keyed;
    for (const auto& path : paths()) {
      ASSERT_TRUE(path.use());
      auto in = std::span(data).first(len);
      std::string plain = hex(b3::hash(in));
      std::string keyed = hex(b3::keyed_hash(key, in));
      if (ref_plain.empty()) {
        ref_plain = plain;
        ref_keyed = keyed;
      }
      EXPECT_EQ(plain, ref_plain) << path.name << " len " << len;
      EXPECT_EQ(keyed, ref_keyed) << path.name << " len " << len;
    }
  }
}

// The one-shot helpers take a shortcut for inputs of one block; it must give the
// hasher's result on every path, around the block boundary too.
TEST(Blake3, OneShotHelpersMatchTheHasher) {
  BackendGuard guard;
  const auto input = pattern(130);
  b3::Key key{};
  key[31] = 9;
  for (const auto& path : paths()) {
    ASSERT_TRUE(path.use());
    for (std::size_t len = 0; len <= input.size(); ++len) {
      const auto in = std::span(input).first(len);
      EXPECT_EQ(b3::hash(in), b3::Hasher().update(in).finalize()) << len;
      EXPECT_EQ(b3::keyed_hash(key, in), b3::Hasher::keyed(key).update(in).finalize()) << len;
    }
  }
}

TEST(Blake3, HasherKeepsWorkingAfterFinalizeAndReset) {
  b3::Hasher h;
  h.update(std::string_view("abc"));
  const auto abc = h.finalize();
  EXPECT_EQ(abc, b3::hash(std::string_view("abc")));
  h.update(std::string_view("def"));
  EXPECT_EQ(h.finalize(), b3::hash(std::string_view("abcdef")));
  h.update(std::span<const std::uint8_t>());
  EXPECT_EQ(h.finalize(), b3::hash(std::string_view("abcdef")));
  h.reset();
  EXPECT_EQ(h.finalize(), b3::hash(std::string_view("")));

  b3::Key key{};
  key.fill(0x42);
  auto k = b3::Hasher::keyed(key);
  k.update(std::string_view("x"));
  k.reset();  // keeps the key
  k.update(std::string_view("y"));
  EXPECT_EQ(k.finalize(),
            b3::keyed_hash(key, std::span(reinterpret_cast<const std::uint8_t*>("y"), 1)));
  EXPECT_NE(k.finalize(), b3::hash(std::string_view("y")));
}

TEST(Blake3, DeriveKeyHelpersAgree) {
  const std::uint8_t material[] = {1, 2, 3};
  const auto k = b3::derive_key("zv test context", material);
  std::vector<std::uint8_t> longer(100);
  b3::derive_key("zv test context", material, longer);
  EXPECT_EQ(hex(k), hex(std::span(longer).first(32)));
  EXPECT_NE(k, b3::derive_key("zv test context 2", material));
}

TEST(Blake3, EmptyOutputWritesNothing) {
  b3::Hasher h;
  h.update(std::string_view("abc"));
  std::vector<std::uint8_t> none;
  h.finalize(none, 12345);
  EXPECT_TRUE(none.empty());
}

TEST(Blake3, BestPathIsActiveByDefault) {
  EXPECT_TRUE(b3::backend_supported(b3::Backend::portable));
  EXPECT_EQ(b3::active_backend(), b3::best_backend());
}

// The processor's features decide the path: each wide path also needs the narrower ones it
// hands its leftover inputs to.
TEST(Blake3, TheFeaturesChooseThePath) {
  struct Case {
    b3::CpuFeatures features;
    b3::Backend want;
  };
  const Case cases[] = {
      {{}, b3::Backend::portable},
      {{.sse41 = true}, b3::Backend::sse41},
      {{.sse41 = true, .avx2 = true}, b3::Backend::avx2},
      {{.sse41 = true, .avx2 = true, .avx512f = true}, b3::Backend::avx512},
      {{.sse41 = true, .avx512f = true}, b3::Backend::sse41},
      {{.avx2 = true, .avx512f = true}, b3::Backend::portable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b3::choose_backend(c.features), c.want)
        << c.features.sse41 << c.features.avx2 << c.features.avx512f;
  }
  // This processor: its best path is supported, every wider one is not.
  const auto best = b3::best_backend();
  EXPECT_EQ(best, b3::choose_backend(b3::cpu_features()));
  for (auto b : {b3::Backend::sse41, b3::Backend::avx2, b3::Backend::avx512})
    EXPECT_EQ(b3::backend_supported(b), b <= best) << b3::backend_name(b);
  if (best != b3::Backend::avx512)
    std::printf("this processor has no AVX-512: its kernel ran here over plain arrays only\n");
}

// The wide kernels against the portable one on what the tree never gives them below 4 TiB of
// input: block counters whose high word is set or carries from one lane to the next, a counter
// held for every input (parents), every flag, leftover inputs past the widest group, and
// inputs that lie out of order at odd addresses.
TEST(Blake3, WideKernelsMatchThePortableOneOnEveryCounter) {
  namespace d = zv::blake3::detail;
  struct Kernel {
    const char* name;
    b3::Backend needs;
    d::HashManyFn fn;
  };
  const Kernel kernels[] = {{"sse41", b3::Backend::sse41, d::sse41_hash_many},
                            {"avx2", b3::Backend::avx2, d::avx2_hash_many},
                            {"avx512", b3::Backend::avx512, d::avx512_hash_many}};
  struct Case {
    std::size_t inputs, blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, flags_start, flags_end;
  };
  const Case cases[] = {
      {8, 16, 0xFFFF'FFFDull, true, 0, d::CHUNK_START, d::CHUNK_END},
      {16, 16, 0x1'FFFF'FFF9ull, true, d::KEYED_HASH, d::CHUNK_START, d::CHUNK_END},
      {17, 2, 0xFFFF'FFF7ull, true, d::DERIVE_KEY_MATERIAL, d::CHUNK_START, d::CHUNK_END},
      {8, 1, 0xABCD'EF01'2345'6789ull, false, d::PARENT, 0, 0},
      {21, 1, 0xFFFF'FFFF'FFFF'FFFFull, false, d::PARENT | d::KEYED_HASH, 0, 0},
      {11, 3, 0x8000'0000'FFFF'FFFEull, true, d::DERIVE_KEY_CONTEXT, d::CHUNK_START, 0},
  };
  constexpr std::size_t max_inputs = 21, stride = d::CHUNK_LEN + 5;
  std::vector<std::uint8_t> data(max_inputs * stride + 3);
  std::uint32_t x = 777;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::uint8_t* inputs[max_inputs];
  for (std::size_t i = 0; i < max_inputs; ++i)
    inputs[i] = data.data() + 3 + (max_inputs - 1 - i) * stride;
  std::uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = d::IV[i] ^ (0x01010101u * static_cast<std::uint32_t>(i + 1));
  for (const auto& k : kernels) {
    if (!b3::backend_supported(k.needs)) continue;
    for (const auto& c : cases) {
      std::vector<std::uint8_t> want(c.inputs * d::OUT_LEN), got(c.inputs * d::OUT_LEN);
      d::portable_hash_many(inputs, c.inputs, c.blocks, key, c.counter, c.increment, c.flags,
                            c.flags_start, c.flags_end, want.data());
      k.fn(inputs, c.inputs, c.blocks, key, c.counter, c.increment, c.flags, c.flags_start,
           c.flags_end, got.data());
      EXPECT_EQ(hex(got), hex(want)) << k.name << ": " << c.inputs << " inputs, " << c.blocks
                                     << " blocks, counter " << c.counter;
    }
  }
}
