#include "vectors.hpp"

#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace zv::fec::vectors {

std::vector<std::uint8_t> generate_data(std::uint64_t seed, std::size_t bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes + 8);
  std::uint64_t x = seed;
  while (out.size() < bytes) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t v = x * 0x2545F4914F6CDD1DULL;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.resize(bytes);
  return out;
}

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data, size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : digest) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

namespace {

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(kHex[data[i] >> 4]);
    s.push_back(kHex[data[i] & 15]);
  }
  return s;
}

}  // namespace

std::expected<std::vector<Case>, std::string> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected("not a JSON object: " + file.string());
  if (!doc.contains("cases") || !doc["cases"].is_array())
    return std::unexpected("no \"cases\" array");
  std::vector<Case> cases;
  try {
    for (const auto& j : doc["cases"]) {
      Case c;
      c.name = j.at("name").get<std::string>();
      c.k = j.at("k").get<std::size_t>();
      c.r = j.at("r").get<std::size_t>();
      c.shard_len = j.at("shard_len").get<std::size_t>();
      c.form = j.value("form", std::string{});
      c.seed = std::stoull(j.at("seed").get<std::string>(), nullptr, 16);
      c.data_sha256 = j.value("data_sha256", std::string{});
      c.recovery_sha256 = j.at("recovery_sha256").get<std::string>();
      if (j.contains("recovery_shard_sha256")) {
        c.recovery_shard_sha256 = j["recovery_shard_sha256"].get<std::vector<std::string>>();
      }
      if (j.contains("recovery_hex"))
        c.recovery_hex = j["recovery_hex"].get<std::vector<std::string>>();
      cases.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("malformed case: ") + e.what());
  }
  return cases;
}

Outcome check(const Case& c, Path path) {
  if (sodium_init() < 0) return {false, "libsodium unavailable"};
  const std::string want_form = select_form(c.k, c.r) == Form::high_rate ? "high" : "low";
  if (!c.form.empty() && c.form != want_form)
    return {false, "form " + c.form + ", rule gives " + want_form};
  const auto data = generate_data(c.seed, c.k * c.shard_len);
  if (!c.data_sha256.empty() && sha256_hex(data.data(), data.size()) != c.data_sha256) {
    return {false, "data digest differs (generator)"};
  }
  Encoder enc(path);
  if (auto ok = enc.reset(c.k, c.r, c.shard_len); !ok)
    return {false, std::string(describe(ok.error()))};
  for (std::size_t i = 0; i < c.k; ++i) {
    auto ok = enc.add_data_shard(std::span(data).subspan(i * c.shard_len, c.shard_len));
    if (!ok) return {false, std::string(describe(ok.error()))};
  }
  if (auto ok = enc.encode(); !ok) return {false, std::string(describe(ok.error()))};
  std::vector<std::uint8_t> recovery(c.r * c.shard_len);
  for (std::size_t i = 0; i < c.r; ++i) {
    if (auto ok = enc.copy_recovery(i, std::span(recovery).subspan(i * c.shard_len, c.shard_len));
        !ok) {
      return {false, std::string(describe(ok.error()))};
    }
  }
  if (!c.recovery_shard_sha256.empty() && c.recovery_shard_sha256.size() != c.r) {
    return {false, "per-shard digest list has the wrong length"};
  }
  for (std::size_t i = 0; i < c.recovery_shard_sha256.size(); ++i) {
    if (sha256_hex(recovery.data() + i * c.shard_len, c.shard_len) != c.recovery_shard_sha256[i]) {
      return {false, "recovery shard " + std::to_string(i) + " digest differs"};
    }
  }
  for (std::size_t i = 0; i < c.recovery_hex.size() && i < c.r; ++i) {
    if (to_hex(recovery.data() + i * c.shard_len, c.shard_len) != c.recovery_hex[i]) {
      return {false, "recovery shard " + std::to_string(i) + " bytes differ"};
    }
  }
  if (sha256_hex(recovery.data(), recovery.size()) != c.recovery_sha256) {
    return {false, "recovery digest differs"};
  }
  return {true, want_form + (c.recovery_hex.empty() ? "" : ", bytes")};
}

}  // namespace zv::fec::vectors
