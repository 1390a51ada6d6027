#pragma once
// Debian's minisign program as the independent peer of the signature tests: it makes the key
// pairs and the signatures, and gives its own verdict on a file and a signature.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "print.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/update/types.hpp"

namespace zv::update::testing {

namespace fs = std::filesystem;

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline bool minisign_available() {
  return std::string_view(ZV_MINISIGN).size() > 0 && ::access(ZV_MINISIGN, X_OK) == 0;
}

#define ZV_REQUIRE_MINISIGN()                       \
  if (!::zv::update::testing::minisign_available()) \
  GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)"

// One key pair made by minisign in a folder of its own.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir) : pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    fs::create_directories(dir);
    const auto r = run_command(std::string(ZV_MINISIGN) + " -G -W -f -p " +
                               shell_quoted(pub_.string()) + " -s " + shell_quoted(sec_.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string text = zv::testing::read_file(pub_);
    // The second line of the public key file is the key's text form.
    const auto lf = text.find('\n');
    public_text_ = text.substr(lf + 1);
    while (!public_text_.empty() && (public_text_.back() == '\n' || public_text_.back() == '\r'))
      public_text_.pop_back();
  }

  const std::string& public_text() const { return public_text_; }

  // The signature file minisign writes for `file` (pre-hashed unless `legacy`); with no
  // trusted comment minisign puts its own (a time stamp and the file name).
  std::string sign(const fs::path& file, std::optional<std::string_view> trusted_comment,
                   bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::string cmd = std::string(ZV_MINISIGN) + " -S -s " + shell_quoted(sec_.string()) + " -m " +
                      shell_quoted(file.string()) + " -x " + shell_quoted(sig.string());
    if (legacy) cmd += " -l";
    if (trusted_comment) cmd += " -t " + shell_quoted(*trusted_comment);
    const auto r = run_command(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return zv::testing::read_file(sig);
  }

 private:
  fs::path pub_;
  fs::path sec_;
  std::string public_text_;
};

// minisign's verdict on a file and a signature file under a public key: it must accept the
// signature as pre-hashed (-H) and name exactly `trusted_comment`.
inline bool minisign_accepts(const fs::path& file, std::string_view signature_text,
                             const std::string& public_text, std::string_view trusted_comment) {
  const fs::path sig = file.string() + ".check.minisig";
  zv::testing::write_file(sig, signature_text);
  const auto r =
      run_command(std::string(ZV_MINISIGN) + " -V -H -Q -P " + shell_quoted(public_text) + " -x " +
                  shell_quoted(sig.string()) + " -m " + shell_quoted(file.string()));
  fs::remove(sig);
  return r.exit_code == 0 && r.output == std::string(trusted_comment) + "\n";
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Bytes that differ from seed to seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0)
      << text;
  out.resize(len);
  return out;
}

inline std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

// A manifest for a file as the checks see it after parse_manifest.
inline Manifest manifest_for(std::string_view bytes, std::string file_name, Version version,
                             std::string signature_text) {
  Manifest m;
  m.version = version;
  m.file_name = std::move(file_name);
  m.url = "https://updates.example/" + m.file_name;
  m.signature = std::move(signature_text);
  m.size = bytes.size();
  m.sha256 = sha256_of(bytes);
  return m;
}

}  // namespace zv::update::testing
