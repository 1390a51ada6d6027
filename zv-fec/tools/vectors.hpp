#pragma once
// Encode-vector files: each case names (k, r, shard length), a seed for the data shards and
// the SHA-256 digests (and, for small cases, the bytes) of the expected recovery shards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zv/fec/reed_solomon.hpp"

namespace zv::fec::vectors {

// xorshift64* stream: each output written as 8 bytes, least significant first.
std::vector<std::uint8_t> generate_data(std::uint64_t seed, std::size_t bytes);

struct Case {
  std::string name;
  std::size_t k = 0, r = 0, shard_len = 0;
  std::string form;  // "high" or "low"
  std::uint64_t seed = 0;
  std::string data_sha256;
  std::string recovery_sha256;
  std::vector<std::string> recovery_shard_sha256;
  std::vector<std::string> recovery_hex;  // empty when absent
};

std::expected<std::vector<Case>, std::string> load(const std::filesystem::path& file);

struct Outcome {
  bool passed = false;
  std::string detail;  // why it failed, or a short summary when it passed
};

Outcome check(const Case& c, Path path);

std::string sha256_hex(const std::uint8_t* data, std::size_t size);

}  // namespace zv::fec::vectors
