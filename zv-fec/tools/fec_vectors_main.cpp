// fec-vectors FILE [--path portable|avx2]: checks the encoder against an encode-vector file.
// Prints one line per case and a final "N passed, M failed" line; exits 1 on any failure.

#include <fmt/core.h>

#include <cstring>
#include <string_view>

#include "vectors.hpp"

int main(int argc, char** argv) {
  using namespace zv::fec;
  const char* file = nullptr;
  Path path = best_path();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--path" && i + 1 < argc) {
      std::string_view p = argv[++i];
      if (p == "portable") {
        path = Path::portable;
      } else if (p == "avx2") {
        path = Path::avx2;
      } else {
        fmt::print(stderr, "fec-vectors: неизвестный путь {}\n", p);
        return 2;
      }
    } else if (!file) {
      file = argv[i];
    } else {
      file = nullptr;
      break;
    }
  }
  if (!file) {
    fmt::print(stderr, "использование: fec-vectors FILE [--path portable|avx2]\n");
    return 2;
  }
  if (!path_supported(path)) {
    fmt::print(stderr, "fec-vectors: путь {} не поддерживается процессором\n", path_name(path));
    return 2;
  }
  auto cases = vectors::load(file);
  if (!cases) {
    fmt::print(stderr, "fec-vectors: {}\n", cases.error());
    return 2;
  }
  std::size_t passed = 0, failed = 0;
  for (const auto& c : *cases) {
    const auto out = vectors::check(c, path);
    fmt::print("{} {} ({})\n", out.passed ? "ok  " : "FAIL", c.name, out.detail);
    (out.passed ? passed : failed)++;
  }
  fmt::print("{} passed, {} failed\n", passed, failed);
  return failed ? 1 : 0;
}
