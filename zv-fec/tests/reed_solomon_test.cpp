/*
 * Exercises the Reed-Solomon encoder and decoder through their public calls. The round-trip tests
 * fill shards from seeded generators, encode them, drop some and compare the restored data byte
 * for byte. The helpers encode and expect_restores keep the required call order of reset, add,
 * encode or decode, then copy, and paths() repeats the work for each kernel set the CPU can run.
 * Other tests pin the form rule, the count limits and the error codes for misuse. The last ones
 * compare against stored vectors and check that the vector checker can itself fail.
 */
#include "zv/fec/reed_solomon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <vector>

#include "vectors.hpp"
#include "zv/testing/shared.hpp"

namespace zv::fec {
namespace {

using Shards = std::vector<std::vector<std::uint8_t>>;

// AVX2 is listed only when the CPU has it. Encoder and Decoder fall back to portable on an
// unsupported path, so listing it regardless would run the portable code twice under the wrong
// name.
std::vector<Path> paths() {
  std::vector<Path> out{Path::portable};
  if (path_supported(Path::avx2)) out.push_back(Path::avx2);
  return out;
}

// The generator is taken by reference and moves on with each call, so the data depends on the seed
// and on the order of calls within a test.
Shards random_shards(std::size_t count, std::size_t len, std::mt19937_64& rng) {
  Shards s(count, std::vector<std::uint8_t>(len));
  for (auto& shard : s) {
    for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
  }
  return s;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. data must not be empty,
// as its first shard sets the length for the block.
Shards encode(Encoder& enc, const Shards& data, std::size_t r) {
  const std::size_t len = data.at(0).size();
  EXPECT_TRUE(enc.reset(data.size(), r, len));
  for (const auto& d : data) EXPECT_TRUE(enc.add_data_shard(d));
  EXPECT_TRUE(enc.encode());
  Shards rec(r, std::vector<std::uint8_t>(len));
  for (std::size_t i = 0; i < r; ++i) EXPECT_TRUE(enc.copy_recovery(i, rec[i]));
  return rec;
}

// Decodes from the shards whose flag is set (data shards first, then recovery shards) and
// checks that every data shard comes back.
void expect_restores(Path path, const Shards& data, const Shards& rec,
                     const std::vector<bool>& keep) {
  const std::size_t k = data.size();
  const std::size_t len = data[0].size();
  Decoder dec(path);
  // A failed ASSERT leaves only this helper; the loops in the calling test carry on with their
  // next pattern.
  ASSERT_TRUE(dec.reset(k, rec.size(), len));
  for (std::size_t i = 0; i < k; ++i) {
    if (keep[i]) {
      ASSERT_TRUE(dec.add_data_shard(i, data[i]));
    }
  }
  for (std::size_t j = 0; j < rec.size(); ++j) {
    if (keep[k + j]) {
      ASSERT_TRUE(dec.add_recovery_shard(j, rec[j]));
    }
  }
  // If all data shards were kept, decode returns before any transform, so only patterns that lose
  // a data shard test the restoring itself.
  ASSERT_TRUE(dec.decode());
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < k; ++i) {
    // Kept shards are read back from the stored input and lost ones from the work buffer, so both
    // sources are compared.
    ASSERT_TRUE(dec.copy_data(i, out));
    ASSERT_EQ(out, data[i]) << "data shard " << i;
  }
}

// Counts are compared after rounding up to powers of two, and ties go by the raw counts. 3 and 2
// become 4 and 2, high rate; 4 and 3 both become 4, and since 4 > 3 the form is low rate.
TEST(FecForm, RuleFollowsPowerOfTwoCounts) {
  struct Row {
    std::size_t k, r;
    Form form;
  } rows[] = {
      {1, 2, Form::low_rate},    {2, 2, Form::high_rate},       {3, 2, Form::high_rate},
      {2, 3, Form::low_rate},    {3, 3, Form::high_rate},       {4, 3, Form::low_rate},
      {3, 4, Form::high_rate},   {10, 2, Form::high_rate},      {100, 18, Form::high_rate},
      {30, 359, Form::low_rate}, {4096, 2048, Form::high_rate}, {1, 1, Form::high_rate},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(select_form(row.k, row.r), row.form) << row.k << "," << row.r;
  }
}

// The smaller rounded count plus the larger raw count may reach 65536 but not pass it. 65535 and 1
// give 1 + 65535 = 65536, accepted; 32769 and 32768 give 32768 + 32769 = 65537, refused.
TEST(FecForm, CountLimits) {
  struct Row {
    std::size_t k, r;
    bool ok;
  } rows[] = {
      {0, 2, false},        {2, 0, false},         {1, 1, true},      {4096, 2048, true},
      {32768, 32768, true}, {32769, 32768, false}, {65536, 1, false}, {65535, 1, true},
      {1, 65535, true},     {2, 65535, false},     {65537, 1, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(counts_supported(row.k, row.r), row.ok) << row.k << "," << row.r;
}

TEST(FecEncoder, RefusesBadUse) {
  Encoder enc(Path::portable);
  EXPECT_EQ(enc.reset(0, 2, 64).error(), Errc::unsupported_counts);
  EXPECT_EQ(enc.reset(2, 2, 0).error(), Errc::bad_shard_len);
  // A symbol takes two bytes, so an odd length is refused.
  EXPECT_EQ(enc.reset(2, 2, 63).error(), Errc::bad_shard_len);
  // A failed reset leaves no block open.
  std::vector<std::uint8_t> shard(64);
  EXPECT_EQ(enc.add_data_shard(shard).error(), Errc::unsupported_counts);

  ASSERT_TRUE(enc.reset(2, 2, 64));
  EXPECT_EQ(enc.add_data_shard(std::vector<std::uint8_t>(62)).error(), Errc::wrong_shard_size);
  ASSERT_TRUE(enc.add_data_shard(shard));
  EXPECT_EQ(enc.encode().error(), Errc::missing_shards);
  ASSERT_TRUE(enc.add_data_shard(shard));
  // The refused third shard must leave the block intact, since the encode below still has to
  // succeed with the two accepted ones.
  EXPECT_EQ(enc.add_data_shard(shard).error(), Errc::too_many_shards);
  std::vector<std::uint8_t> out(64);
  // All shards are in, but without an encode there is nothing to copy, which is reported as
  // missing_shards.
  EXPECT_EQ(enc.copy_recovery(0, out).error(), Errc::missing_shards);
  EXPECT_TRUE(enc.encode());
  EXPECT_TRUE(enc.copy_recovery(1, out));
  EXPECT_EQ(enc.copy_recovery(2, out).error(), Errc::bad_index);
  EXPECT_EQ(enc.copy_recovery(0, std::span(out).first(62)).error(), Errc::wrong_shard_size);
}

// Each refused call must leave the decoder usable, because the later steps build on the same block
// of three data and two recovery shards.
TEST(FecDecoder, RefusesBadUse) {
  Decoder dec(Path::portable);
  ASSERT_TRUE(dec.reset(3, 2, 4));
  std::vector<std::uint8_t> shard(4, 7);
  EXPECT_EQ(dec.add_data_shard(3, shard).error(), Errc::bad_index);
  EXPECT_EQ(dec.add_recovery_shard(2, shard).error(), Errc::bad_index);
  EXPECT_EQ(dec.add_data_shard(0, std::vector<std::uint8_t>(6)).error(), Errc::wrong_shard_size);
  ASSERT_TRUE(dec.add_data_shard(0, shard));
  EXPECT_EQ(dec.add_data_shard(0, shard).error(), Errc::duplicate_shard);
  ASSERT_TRUE(dec.add_recovery_shard(1, shard));
  // Only data shard 0 and recovery shard 1 count. If the duplicate were counted too, the total
  // would reach the three shards needed and decode would go ahead.
  EXPECT_EQ(dec.decode().error(), Errc::not_enough_shards);
}

// With one data shard the transforms have size 1 and no layers, so every recovery shard is a plain
// copy of the data.
TEST(FecEncoder, SingleDataShardIsRepeated) {
  for (Path path : paths()) {
    Encoder enc(path);
    const Shards data{{0xd6, 0xe3}};
    const Shards rec = encode(enc, data, 3);
    for (const auto& s : rec) EXPECT_EQ(s, data[0]) << path_name(path);
  }
}

// One non-zero symbol must only touch the two bytes of that symbol in every recovery
// shard; this pins the chunk layout, including the short last chunk.
TEST(FecEncoder, SymbolPositionsAreIndependent) {
  // The lengths cover a tail alone (2), an exact chunk (64), and one or two chunks followed by a
  // tail (66, 126, 190).
  for (std::size_t len : {2u, 64u, 66u, 126u, 190u}) {
    const std::size_t symbols = len / 2;
    const std::size_t full = len / 64 * 64;
    for (std::size_t sym : {std::size_t{0}, symbols / 2, symbols - 1}) {
      std::size_t lo, hi;
      // Each full chunk holds 32 symbols, with the high byte 32 after the low one. For length 190,
      // symbol 47 lies in the second chunk: lo = 64 + 15 = 79 and hi = 111.
      if (sym < full / 2) {
        lo = sym / 32 * 64 + sym % 32;
        hi = lo + 32;
      } else {
        // The tail keeps its low bytes in the first half and its high bytes in the second. For
        // length 190, symbol 94 has t = 62, so lo = 128 + 30 = 158 and hi = 158 + 31 = 189.
        const std::size_t t = len - full;
        lo = full + (sym - full / 2);
        hi = lo + t / 2;
      }
      Shards data(3, std::vector<std::uint8_t>(len));
      data[1][lo] = 0x5a;
      data[1][hi] = 0xc3;
      for (Path path : paths()) {
        Encoder enc(path);
        for (const auto& rec : encode(enc, data, 2)) {
          for (std::size_t b = 0; b < len; ++b) {
            if (b != lo && b != hi) {
              ASSERT_EQ(rec[b], 0) << "len " << len << " sym " << sym << " byte " << b;
            }
          }
          // One byte of a non-zero symbol may well be zero, so either byte is enough.
          EXPECT_TRUE(rec[lo] != 0 || rec[hi] != 0);
        }
      }
    }
  }
}

TEST(FecEncoder, PathsAgree) {
  // Without AVX2 the second encoder would fall back to portable and the test would compare that
  // code with itself.
  if (!path_supported(Path::avx2)) GTEST_SKIP() << "CPU without AVX2";
  std::mt19937_64 rng(7);
  // The rows mix both forms and tail sizes: 300 and 70 round to 512 and 128, high rate, while 17
  // and 40 round to 32 and 64, low rate. 1186 bytes are 18 chunks and a tail of 34.
  struct Row {
    std::size_t k, r, len;
  } rows[] = {{1, 2, 2},     {2, 2, 64},    {5, 3, 66},  {17, 40, 130},
              {64, 8, 1186}, {300, 70, 62}, {3, 900, 10}};
  for (const auto& row : rows) {
    const Shards data = random_shards(row.k, row.len, rng);
    Encoder a(Path::portable);
    Encoder b(Path::avx2);
    EXPECT_EQ(encode(a, data, row.r), encode(b, data, row.r))
        << row.k << "," << row.r << "," << row.len;
  }
}

// Reusing an encoder for a smaller block must not let the previous block leak in.
TEST(FecEncoder, ResetForgetsEarlierBlock) {
  std::mt19937_64 rng(11);
  for (Path path : paths()) {
    Encoder reused(path);
    // The work buffer is kept when a smaller block fits, so bytes of this one are still there
    // afterwards. Padding shards and short tails must therefore be zeroed each time.
    encode(reused, random_shards(40, 200, rng), 9);
    // Both forms are covered: 7 and 2 round to 8 and 2, high rate; 7 and 6 both round to 8, and 7
    // > 6 makes it low rate.
    for (std::size_t r : {2u, 6u}) {
      const Shards data = random_shards(7, 130, rng);
      Encoder fresh(path);
      EXPECT_EQ(encode(reused, data, r), encode(fresh, data, r));
    }
  }
}

// Every pattern of surviving shards, for all small (k, r).
TEST(FecDecoder, EveryErasurePatternForSmallBlocks) {
  std::mt19937_64 rng(3);
  for (Path path : paths()) {
    for (std::size_t k = 1; k <= 6; ++k) {
      for (std::size_t r = 1; r <= 5; ++r) {
        // One full chunk and a two-byte tail, so both layouts go through every pattern.
        const std::size_t len = 66;
        const Shards data = random_shards(k, len, rng);
        Encoder enc(path);
        const Shards rec = encode(enc, data, r);
        const std::size_t n = k + r;
        // Bits 0 to k-1 stand for data shards and the bits from k on for recovery shards. n is at
        // most 11, which keeps this to 2048 masks.
        for (unsigned mask = 0; mask < (1u << n); ++mask) {
          // Exactly k survivors is the hardest case decode accepts. For k = 2 and r = 1 the masks
          // 3, 5 and 6 remain.
          if (static_cast<std::size_t>(std::popcount(mask)) != k) continue;
          std::vector<bool> keep(n);
          for (std::size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
          SCOPED_TRACE(::testing::Message()
                       << path_name(path) << " k=" << k << " r=" << r << " mask=" << mask);
          expect_restores(path, data, rec, keep);
        }
      }
    }
  }
}

TEST(FecDecoder, RandomPatternsForLargeBlocks) {
  std::mt19937_64 rng(5);
  struct Row {
    std::size_t k, r, len;
  } rows[] = {{4096, 2048, 2}, {1000, 67, 64},  {100, 18, 130}, {30, 359, 4},
              {1, 2048, 6},    {2048, 2048, 2}, {513, 512, 2},  {200, 5, 1186}};
  for (Path path : paths()) {
    for (const auto& row : rows) {
      const Shards data = random_shards(row.k, row.len, rng);
      Encoder enc(path);
      const Shards rec = encode(enc, data, row.r);
      for (int trial = 0; trial < 2; ++trial) {
        // Drop as many shards as there are recovery shards, at random.
        std::vector<std::size_t> order(row.k + row.r);
        // The first r entries of a shuffled list of distinct indices are distinct too, so exactly
        // r shards are lost and k are left.
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<bool> keep(row.k + row.r, true);
        for (std::size_t i = 0; i < row.r; ++i) keep[order[i]] = false;
        SCOPED_TRACE(::testing::Message() << path_name(path) << " k=" << row.k << " r=" << row.r);
        expect_restores(path, data, rec, keep);
      }
    }
  }
}

TEST(FecVectors, IndependentEncoderOutputMatches) {
  ZV_REQUIRE_SHARED(dir, "fec");
  auto cases = vectors::load(dir / "index.json");
  ASSERT_TRUE(cases) << cases.error();
  // An empty list would let the loops below pass without checking anything.
  ASSERT_FALSE(cases->empty());
  for (Path path : paths()) {
    for (const auto& c : *cases) {
      const auto out = vectors::check(c, path);
      EXPECT_TRUE(out.passed) << path_name(path) << " " << c.name << ": " << out.detail;
    }
  }
}

// Pins the generator output for one seed, so a change to the generator fails here on its own.
TEST(FecVectors, GeneratorCheckValues) {
  const auto bytes = vectors::generate_data(0x0123456789abcdefULL, 20);
  const std::vector<std::uint8_t> want{0x8c, 0x70, 0xb6, 0x2c, 0x47, 0x82, 0x94, 0x7c, 0xde, 0x28,
                                       0x1f, 0xbf, 0x92, 0x56, 0x70, 0xd5, 0xc0, 0x05, 0xe0, 0xa5};
  EXPECT_EQ(bytes, want);
}

}  // namespace
}  // namespace zv::fec

namespace zv::fec {
namespace {

// The checker must catch a wrong vector, not only pass good ones.
TEST(FecVectors, CheckerRefusesWrongExpectations) {
  zv::testing::TempDir tmp;
  const auto file = tmp / "index.json";
  {
    // The inner block closes the stream, which flushes the text before load opens the file.
    std::ofstream out(file);
    // With k = 1 both recovery shards repeat the single data shard, hence d6e3 twice, and 1 < 2
    // makes the form low.
    out << R"({"format":"fec-rs16-vectors/1","cases":[)"
        << R"({"name":"k1_r2_len2","k":1,"r":2,"shard_len":2,"form":"low","seed":"0xd68c20053f91ed95",)"
        << R"("recovery_sha256":"x","recovery_hex":["d6e3","d6e3"]}]})";
  }
  auto cases = vectors::load(file);
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_EQ(cases->size(), 1u);
  vectors::Case good = (*cases)[0];
  const std::vector<std::uint8_t> both{0xd6, 0xe3, 0xd6, 0xe3};
  // The digest runs over the recovery shards back to back. This case must pass first, or the
  // spoiled copies could fail for an unrelated reason.
  good.recovery_sha256 = vectors::sha256_hex(both.data(), both.size());
  EXPECT_TRUE(vectors::check(good, Path::portable).passed);

  // Each row damages one part of the expectations, which shows that a mismatch there alone is
  // enough to fail the check.
  struct Row {
    const char* what;
    void (*spoil)(vectors::Case&);
  } rows[] = {
      {"digest", [](vectors::Case& c) { c.recovery_sha256[0] ^= 1; }},
      {"bytes", [](vectors::Case& c) { c.recovery_hex[1] = "d6e2"; }},
      {"form", [](vectors::Case& c) { c.form = "high"; }},
      {"per-shard digests",
       [](vectors::Case& c) {
         // The JSON above sets no per-shard or data digests, and the case is expected to pass
         // without them; once present, they have to be compared.
         c.recovery_shard_sha256 = {"00", "00"};
       }},
      {"data digest", [](vectors::Case& c) { c.data_sha256 = "00"; }},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps the damage from adding up.
    vectors::Case c = good;
    row.spoil(c);
    EXPECT_FALSE(vectors::check(c, Path::portable).passed) << row.what;
  }

  {
    // Opening the file again truncates it, so load sees only a case that has a name and nothing
    // else.
    std::ofstream out(file);
    out << R"({"cases":[{"name":"x"}]})";
  }
  EXPECT_FALSE(vectors::load(file));
  // A file that does not exist must come back as an error value, just like malformed content.
  EXPECT_FALSE(vectors::load(tmp / "missing.json"));
}

}  // namespace
}  // namespace zv::fec
