// The BLAKE3 tree: chunk chaining values, the lazily merged stack of subtree values,
// wide subtrees hashed side by side, the root output, and the choice of code path.

#include <algorithm>
#include <atomic>
#include <bit>

#include "impl.hpp"
#include "zv/blake3/blake3.hpp"

namespace zv::blake3 {
namespace detail {
namespace {

constexpr Ops portable_ops{portable_compress_in_place, portable_compress_xof, portable_hash_many,
                           1};
constexpr Ops sse41_ops{sse41_compress_in_place, sse41_compress_xof, sse41_hash_many, 4};
constexpr Ops avx2_ops{sse41_compress_in_place, sse41_compress_xof, avx2_hash_many, 8};
constexpr Ops avx512_ops{sse41_compress_in_place, sse41_compress_xof, avx512_hash_many, 16};

const Ops& ops_for(Backend b) noexcept {
  switch (b) {
    case Backend::avx512:
      return avx512_ops;
    case Backend::avx2:
      return avx2_ops;
    case Backend::sse41:
      return sse41_ops;
    case Backend::portable:
      break;
  }
  return portable_ops;
}

std::atomic<const Ops*> g_ops{nullptr};
std::atomic<Backend> g_backend{Backend::portable};

// --- the output of one node, kept so that its root output can be read at any offset ---

struct Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[BLOCK_LEN];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;
};

Output make_output(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_LEN],
                   std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) noexcept {
  Output o;
  std::memcpy(o.input_cv, cv, sizeof o.input_cv);
  std::memcpy(o.block, block, BLOCK_LEN);
  o.block_len = block_len;
  o.counter = counter;
  o.flags = flags;
  return o;
}

void output_chaining_value(const Output& o, std::uint8_t cv_out[OUT_LEN]) noexcept {
  std::uint32_t cv[8];
  std::memcpy(cv, o.input_cv, sizeof cv);
  ops().compress_in_place(cv, o.block, o.block_len, o.counter, o.flags);
  std::memcpy(cv_out, cv, OUT_LEN);
}

void output_root_bytes(const Output& o, std::uint64_t seek, std::uint8_t* out,
                       std::size_t out_len) noexcept {
  const Ops& f = ops();
  std::uint64_t block_counter = seek / 64;
  std::size_t offset = static_cast<std::size_t>(seek % 64);
  std::uint8_t wide[64];
  while (out_len > 0) {
    f.compress_xof(o.input_cv, o.block, o.block_len, block_counter, o.flags | ROOT, wide);
    std::size_t n = std::min<std::size_t>(64 - offset, out_len);
    std::memcpy(out, wide + offset, n);
    out += n;
    out_len -= n;
    offset = 0;
    ++block_counter;
  }
}

Output parent_output(const std::uint8_t block[BLOCK_LEN], const std::uint32_t key[8],
                     std::uint8_t flags) noexcept {
  return make_output(key, block, BLOCK_LEN, 0, flags | PARENT);
}

// --- one chunk, fed incrementally ---

void chunk_init(ChunkState& c, const std::uint32_t key[8], std::uint8_t flags) noexcept {
  std::memcpy(c.cv, key, sizeof c.cv);
  c.chunk_counter = 0;
  std::memset(c.buf, 0, sizeof c.buf);
  c.buf_len = 0;
  c.blocks_compressed = 0;
  c.flags = flags;
}

void chunk_reset(ChunkState& c, const std::uint32_t key[8], std::uint64_t chunk_counter) noexcept {
  std::memcpy(c.cv, key, sizeof c.cv);
  c.chunk_counter = chunk_counter;
  c.blocks_compressed = 0;
  std::memset(c.buf, 0, sizeof c.buf);
  c.buf_len = 0;
}

std::size_t chunk_len(const ChunkState& c) noexcept {
  return BLOCK_LEN * c.blocks_compressed + c.buf_len;
}

std::uint8_t chunk_start_flag(const ChunkState& c) noexcept {
  return c.blocks_compressed == 0 ? CHUNK_START : 0;
}

void chunk_update(ChunkState& c, const std::uint8_t* in, std::size_t len) noexcept {
  const Ops& f = ops();
  if (c.buf_len > 0) {
    std::size_t take = std::min<std::size_t>(BLOCK_LEN - c.buf_len, len);
    std::memcpy(c.buf + c.buf_len, in, take);
    c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
    in += take;
    len -= take;
    if (len == 0) return;
    // The buffer is full and more input follows, so it is not the chunk's last block.
    f.compress_in_place(c.cv, c.buf, BLOCK_LEN, c.chunk_counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    c.buf_len = 0;
    std::memset(c.buf, 0, sizeof c.buf);
  }
  while (len > BLOCK_LEN) {
    f.compress_in_place(c.cv, in, BLOCK_LEN, c.chunk_counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    in += BLOCK_LEN;
    len -= BLOCK_LEN;
  }
  std::memcpy(c.buf, in, len);
  c.buf_len = static_cast<std::uint8_t>(len);
}

Output chunk_output(const ChunkState& c) noexcept {
  return make_output(c.cv, c.buf, c.buf_len, c.chunk_counter,
                     c.flags | chunk_start_flag(c) | CHUNK_END);
}

// --- wide subtrees ---

std::size_t round_down_pow2(std::uint64_t x) noexcept {
  return static_cast<std::size_t>(std::bit_floor(x));
}

// Length of the left subtree of an input of `len` > CHUNK_LEN bytes: the largest power
// of two number of chunks that leaves at least one byte to the right.
std::size_t left_len(std::size_t len) noexcept {
  std::size_t full_chunks = (len - 1) / CHUNK_LEN;
  return round_down_pow2(full_chunks) * CHUNK_LEN;
}

std::size_t compress_chunks_parallel(const std::uint8_t* in, std::size_t len,
                                     const std::uint32_t key[8], std::uint64_t chunk_counter,
                                     std::uint8_t flags, std::uint8_t* out) noexcept {
  const std::uint8_t* chunks[MAX_SIMD_DEGREE];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (len - pos >= CHUNK_LEN) {
    chunks[n++] = in + pos;
    pos += CHUNK_LEN;
  }
  ops().hash_many(chunks, n, CHUNK_LEN / BLOCK_LEN, key, chunk_counter, true, flags, CHUNK_START,
                  CHUNK_END, out);
  if (len > pos) {
    ChunkState c;
    chunk_init(c, key, flags);
    c.chunk_counter = chunk_counter + n;
    chunk_update(c, in + pos, len - pos);
    output_chaining_value(chunk_output(c), out + n * OUT_LEN);
    return n + 1;
  }
  return n;
}

std::size_t compress_parents_parallel(const std::uint8_t* cvs, std::size_t num_cvs,
                                      const std::uint32_t key[8], std::uint8_t flags,
                                      std::uint8_t* out) noexcept {
  const std::uint8_t* parents[MAX_SIMD_DEGREE];
  std::size_t n = 0;
  while (num_cvs - 2 * n >= 2) {
    parents[n] = cvs + 2 * n * OUT_LEN;
    ++n;
  }
  ops().hash_many(parents, n, 1, key, 0, false, flags | PARENT, 0, 0, out);
  if (num_cvs > 2 * n) {
    // An odd value left over moves up a level unchanged.
    std::memcpy(out + n * OUT_LEN, cvs + 2 * n * OUT_LEN, OUT_LEN);
    return n + 1;
  }
  return n;
}

// Hashes a subtree of whole chunks (except perhaps the last) and writes its chaining
// values, at most max(degree, 2) of them, without merging them into one: the caller
// may still need the top two separate. Returns how many it wrote.
std::size_t compress_subtree_wide(const std::uint8_t* in, std::size_t len,
                                  const std::uint32_t key[8], std::uint64_t chunk_counter,
                                  std::uint8_t flags, std::uint8_t* out) noexcept {
  std::size_t degree = ops().degree;
  if (len <= degree * CHUNK_LEN)
    return compress_chunks_parallel(in, len, key, chunk_counter, flags, out);
  std::size_t left = left_len(len);
  std::size_t right = len - left;
  std::uint64_t right_counter = chunk_counter + left / CHUNK_LEN;
  std::uint8_t cv_array[2 * MAX_SIMD_DEGREE * OUT_LEN];
  if (left > CHUNK_LEN && degree == 1) degree = 2;
  std::uint8_t* right_cvs = cv_array + degree * OUT_LEN;
  std::size_t left_n = compress_subtree_wide(in, left, key, chunk_counter, flags, cv_array);
  std::size_t right_n =
      compress_subtree_wide(in + left, right, key, right_counter, flags, right_cvs);
  if (left_n == 1) {
    // Only with the portable path: two single chunks, the parent stays to the caller.
    std::memcpy(out, cv_array, 2 * OUT_LEN);
    return 2;
  }
  return compress_parents_parallel(cv_array, left_n + right_n, key, flags, out);
}

// Reduces a subtree of more than one chunk to the two chaining values of its root's children.
void compress_subtree_to_parent_node(const std::uint8_t* in, std::size_t len,
                                     const std::uint32_t key[8], std::uint64_t chunk_counter,
                                     std::uint8_t flags, std::uint8_t out[2 * OUT_LEN]) noexcept {
  std::uint8_t cv_array[MAX_SIMD_DEGREE * OUT_LEN];
  std::size_t n = compress_subtree_wide(in, len, key, chunk_counter, flags, cv_array);
  while (n > 2) {
    std::uint8_t next[MAX_SIMD_DEGREE * OUT_LEN / 2];
    n = compress_parents_parallel(cv_array, n, key, flags, next);
    std::memcpy(cv_array, next, n * OUT_LEN);
  }
  std::memcpy(out, cv_array, 2 * OUT_LEN);
}

void key_words(std::span<const std::uint8_t, key_size> key, std::uint32_t out[8]) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = load32(key.data() + 4 * i);
}

}  // namespace

const Ops& ops() noexcept {
  const Ops* p = g_ops.load(std::memory_order_acquire);
  if (p == nullptr) {
    Backend b = best_backend();
    g_backend.store(b, std::memory_order_relaxed);
    p = &ops_for(b);
    g_ops.store(p, std::memory_order_release);
  }
  return *p;
}

void use_ops(const Ops& ops) noexcept {
  g_ops.store(&ops, std::memory_order_release);
}

}  // namespace detail

using namespace detail;

// --- choice of path ---

std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::portable:
      return "portable";
    case Backend::sse41:
      return "sse41";
    case Backend::avx2:
      return "avx2";
    case Backend::avx512:
      return "avx512";
  }
  return "unknown";
}

CpuFeatures cpu_features() noexcept {
  // The compiler's checks include the operating system's consent (XGETBV) for the AVX and
  // AVX-512 register states, not only the processor's feature bits.
  return {.sse41 = __builtin_cpu_supports("sse4.1") != 0,
          .avx2 = __builtin_cpu_supports("avx2") != 0,
          .avx512f = __builtin_cpu_supports("avx512f") != 0};
}

Backend choose_backend(CpuFeatures f) noexcept {
  if (!f.sse41) return Backend::portable;
  if (!f.avx2) return Backend::sse41;
  if (!f.avx512f) return Backend::avx2;
  return Backend::avx512;
}

// The paths form a chain: each needs what the one before it needs, and more.
bool backend_supported(Backend backend) noexcept {
  return backend <= best_backend();
}

Backend best_backend() noexcept {
  return choose_backend(cpu_features());
}

Backend active_backend() noexcept {
  (void)ops();
  return g_backend.load(std::memory_order_relaxed);
}

bool select_backend(Backend backend) noexcept {
  if (!backend_supported(backend)) return false;
  g_backend.store(backend, std::memory_order_relaxed);
  g_ops.store(&ops_for(backend), std::memory_order_release);
  return true;
}

// --- the hasher ---

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept {
  std::memcpy(key_, key, sizeof key_);
  chunk_init(chunk_, key, flags);
}

Hasher::Hasher() noexcept : Hasher(IV, 0) {}

Hasher Hasher::keyed(std::span<const std::uint8_t, key_size> key) noexcept {
  std::uint32_t words[8];
  key_words(key, words);
  return Hasher(words, KEYED_HASH);
}

Hasher Hasher::derive_key(std::string_view context) noexcept {
  Hasher context_hasher(IV, DERIVE_KEY_CONTEXT);
  context_hasher.update(context);
  Key context_key;
  context_hasher.finalize(context_key);
  std::uint32_t words[8];
  key_words(context_key, words);
  return Hasher(words, DERIVE_KEY_MATERIAL);
}

void Hasher::reset() noexcept {
  chunk_reset(chunk_, key_, 0);
  cv_stack_len_ = 0;
}

// Merges finished subtrees so that the stack holds one value per 1 bit of
// `total_chunks`. Merging is lazy: a value is combined only once a later chunk proves
// it is not the root.
void Hasher::merge_cv_stack(std::uint64_t total_chunks) noexcept {
  const std::size_t target = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > target) {
    std::uint8_t* parent_block = cv_stack_ + (cv_stack_len_ - 2) * OUT_LEN;
    output_chaining_value(parent_output(parent_block, key_, chunk_.flags), parent_block);
    --cv_stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t cv[OUT_LEN], std::uint64_t chunk_counter) noexcept {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * OUT_LEN, cv, OUT_LEN);
  ++cv_stack_len_;
}

Hasher& Hasher::update(std::string_view data) noexcept {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hasher& Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  if (len == 0) return *this;

  // Finish a partly filled chunk first.
  if (chunk_len(chunk_) > 0) {
    std::size_t take = std::min(CHUNK_LEN - chunk_len(chunk_), len);
    chunk_update(chunk_, in, take);
    in += take;
    len -= take;
    if (len == 0) return *this;
    std::uint8_t cv[OUT_LEN];
    output_chaining_value(chunk_output(chunk_), cv);
    push_cv(cv, chunk_.chunk_counter);
    chunk_reset(chunk_, key_, chunk_.chunk_counter + 1);
  }

  // Whole subtrees, as large as both the remaining input and the alignment of the
  // chunk count so far allow. The last chunk is always left to the chunk state,
  // because it may turn out to be the root.
  while (len > CHUNK_LEN) {
    std::uint64_t subtree_len = round_down_pow2(len);
    const std::uint64_t count_so_far = chunk_.chunk_counter * CHUNK_LEN;
    while (((subtree_len - 1) & count_so_far) != 0) subtree_len /= 2;
    const std::uint64_t subtree_chunks = subtree_len / CHUNK_LEN;
    if (subtree_len <= CHUNK_LEN) {
      ChunkState c;
      chunk_init(c, key_, chunk_.flags);
      c.chunk_counter = chunk_.chunk_counter;
      chunk_update(c, in, static_cast<std::size_t>(subtree_len));
      std::uint8_t cv[OUT_LEN];
      output_chaining_value(chunk_output(c), cv);
      push_cv(cv, c.chunk_counter);
    } else {
      std::uint8_t pair[2 * OUT_LEN];
      compress_subtree_to_parent_node(in, static_cast<std::size_t>(subtree_len), key_,
                                      chunk_.chunk_counter, chunk_.flags, pair);
      push_cv(pair, chunk_.chunk_counter);
      push_cv(pair + OUT_LEN, chunk_.chunk_counter + subtree_chunks / 2);
    }
    chunk_.chunk_counter += subtree_chunks;
    in += subtree_len;
    len -= static_cast<std::size_t>(subtree_len);
  }

  if (len > 0) {
    chunk_update(chunk_, in, len);
    merge_cv_stack(chunk_.chunk_counter);
  }
  return *this;
}

Digest Hasher::finalize() const noexcept {
  Digest d;
  finalize(d, 0);
  return d;
}

void Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const noexcept {
  if (out.empty()) return;
  if (cv_stack_len_ == 0) {
    output_root_bytes(chunk_output(chunk_), seek, out.data(), out.size());
    return;
  }
  Output output;
  std::size_t remaining;
  if (chunk_len(chunk_) > 0) {
    remaining = cv_stack_len_;
    output = chunk_output(chunk_);
  } else {
    // The input ended on a chunk boundary: the top two stacked values are the last parent.
    remaining = cv_stack_len_ - 2u;
    output = parent_output(cv_stack_ + remaining * OUT_LEN, key_, chunk_.flags);
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t parent_block[BLOCK_LEN];
    std::memcpy(parent_block, cv_stack_ + remaining * OUT_LEN, OUT_LEN);
    output_chaining_value(output, parent_block + OUT_LEN);
    output = parent_output(parent_block, key_, chunk_.flags);
  }
  output_root_bytes(output, seek, out.data(), out.size());
}

// --- one-shot helpers ---

namespace {

// An input of one block at most is a single chunk whose only block is the root: one
// compression gives the 32-byte digest. Short inputs (tags, fingerprints) take this way.
Digest hash_one_block(const std::uint32_t key[8], std::span<const std::uint8_t> data,
                      std::uint8_t flags) noexcept {
  std::uint8_t block[BLOCK_LEN] = {};
  if (!data.empty()) std::memcpy(block, data.data(), data.size());
  std::uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  ops().compress_in_place(cv, block, static_cast<std::uint8_t>(data.size()), 0,
                          flags | CHUNK_START | CHUNK_END | ROOT);
  Digest d;
  std::memcpy(d.data(), cv, d.size());
  return d;
}

}  // namespace

Digest hash(std::span<const std::uint8_t> data) noexcept {
  if (data.size() <= BLOCK_LEN) return hash_one_block(IV, data, 0);
  return Hasher().update(data).finalize();
}

Digest hash(std::string_view data) noexcept {
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest keyed_hash(std::span<const std::uint8_t, key_size> key,
                  std::span<const std::uint8_t> data) noexcept {
  if (data.size() <= BLOCK_LEN) {
    std::uint32_t words[8];
    key_words(key, words);
    return hash_one_block(words, data, KEYED_HASH);
  }
  return Hasher::keyed(key).update(data).finalize();
}

void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept {
  Hasher::derive_key(context).update(material).finalize(out);
}

Key derive_key(std::string_view context, std::span<const std::uint8_t> material) noexcept {
  Key k;
  derive_key(context, material, k);
  return k;
}

}  // namespace zv::blake3
