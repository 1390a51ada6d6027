// libFuzzer target: the resume state record. The first byte chooses whether the rest is
// taken as it is or sealed with its correct BLAKE3 first (so the field checks are reached);
// whatever decodes must be exactly what the encoder writes for the decoded state.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_seeds.hpp"
#include "zv/files/resume_state.hpp"
#include "zv/files/wire_path.hpp"

using namespace zv::files;
using zv::files::fuzzing::check;

namespace {

void write_seeds(const char* dir) {
  auto seed = [&](const char* name, const StoreState& s) {
    auto bytes = encode_store_state(s);
    bytes.resize(bytes.size() - 32);
    bytes.insert(bytes.begin(), 1);  // sealed by the target
    zv::files::fuzzing::write_seed(dir, name, bytes);
  };
  StoreState s;
  seed("empty", s);
  s.seq = 3;
  s.block_size = 1 << 20;
  s.commit_block = 2;
  s.commit_bytes = 2 << 20;
  s.names = {{0, "a.txt"}, {5, "папка (2)"}, {9, "x"}};
  seed("names", s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv::files::fuzzing::seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) {
    const auto d = zv::blake3::hash(bytes);
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  const auto state = decode_store_state(bytes);
  if (!state) return 0;
  check(encode_store_state(*state) == bytes);
  check(state->names.size() <= kMaxStateNames);
  for (const auto& n : state->names) check(check_stored_name(n.name));
  return 0;
}
