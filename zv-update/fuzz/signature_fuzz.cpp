// libFuzzer target: the release key reader (first byte 0), the manifest's signature field
// check (1) and the file check over a signature file text (2) on arbitrary text, against one
// fixed key pair made by minisign (the seeds are its key text, a field and a signature file
// for the 6-byte file "hello\n").
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "zv/update/signature.hpp"

namespace {

constexpr std::string_view kKey = "RWTCA4PojX0+NX8//wyjaEezFrptxr7YwywHtMc5/K8e4UnEy3W0w0IF";
constexpr std::string_view kFile = "hello\n";

class TextReader final : public zv::update::ByteReader {
 public:
  explicit TextReader(std::string_view t) : text_(t) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), text_.size());
    std::copy_n(text_.data(), n, into.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const zv::update::ReleaseKey key = *zv::update::load_release_key(kKey);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto k = zv::update::load_release_key(text);
      if (k && !std::string_view(text).contains("RW")) std::abort();  // "Ed" in base64
      break;
    }
    case 1: {
      auto decoded = zv::update::check_manifest_signature(text, key, "corvane-0.5.0.run", "0.5.0");
      // Only a file that names exactly this file and version passes.
      if (decoded && !decoded->contains("trusted comment: file:corvane-0.5.0.run version:0.5.0"))
        std::abort();
      break;
    }
    default: {
      zv::update::Manifest m;
      m.signature = std::string(text);
      m.size = kFile.size();
      m.sha256 = {0x58, 0x91, 0xb5, 0xb5, 0x22, 0xd5, 0xdf, 0x08, 0x6d, 0x0f, 0xf0,
                  0xb1, 0x10, 0xfb, 0xd9, 0xd2, 0x1b, 0xb4, 0xfc, 0x71, 0x63, 0xaf,
                  0x34, 0xd0, 0x82, 0x86, 0xa2, 0xe8, 0x46, 0xf6, 0xbe, 0x03};
      TextReader reader(kFile);
      (void)zv::update::verify_minisign(reader, m, key);
      break;
    }
  }
  return 0;
}
