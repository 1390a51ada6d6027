// zv-b3sum: prints BLAKE3 sums in the same line format as the common `b3sum` tool, so
// the two can be compared on any file.
//
//   zv-b3sum [--keyed | --derive-key CONTEXT] [--length N] [--num-threads N]
//            [--no-names] [--raw] [--no-mmap] [FILE]...
//
// With --keyed the 32-byte key is read from standard input. Without files (or with
// "-") standard input is hashed. Hashing is single-threaded; --num-threads is accepted
// for compatibility. A regular file is mapped into memory and hashed in one piece, which
// spares the copy into a buffer and lets the widest subtrees be hashed side by side;
// --no-mmap reads it through a buffer like a stream.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zv/blake3/blake3.hpp"
#include "zv/platform/mapped_file.hpp"

namespace {

constexpr std::string_view prog = "zv-b3sum";

void fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", prog.data(), int(what.size()), what.data());
}

struct Options {
  bool keyed = false;
  std::optional<std::string> context;
  std::uint64_t length = 32;
  bool no_names = false;
  bool raw = false;
  bool no_mmap = false;
  std::vector<std::string> files;
};

bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Returns false after printing why the arguments were refused.
bool parse(int argc, char** argv, Options& o) {
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a == name) {
        if (i + 1 >= argc) {
          fail(std::string("для ") + std::string(name) + " нужно значение");
          return std::nullopt;
        }
        return std::string_view(argv[++i]);
      }
      return a.substr(name.size() + 1);
    };
    auto is_opt = [&](std::string_view name) {
      return a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=');
    };
    if (only_files || a == "-" || !a.starts_with("-")) {
      o.files.emplace_back(a);
    } else if (a == "--") {
      only_files = true;
    } else if (a == "--keyed") {
      o.keyed = true;
    } else if (a == "--no-names") {
      o.no_names = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--no-mmap") {
      o.no_mmap = true;
    } else if (is_opt("--derive-key")) {
      auto v = value("--derive-key");
      if (!v) return false;
      o.context = std::string(*v);
    } else if (is_opt("--length") || a == "-l") {
      auto v = a == "-l" ? value("-l") : value("--length");
      if (!v) return false;
      if (!parse_u64(*v, o.length)) {
        fail("неверная длина: " + std::string(*v));
        return false;
      }
    } else if (is_opt("--num-threads")) {
      auto v = value("--num-threads");
      std::uint64_t ignored;
      if (!v) return false;
      if (!parse_u64(*v, ignored)) {
        fail("неверное число потоков: " + std::string(*v));
        return false;
      }
    } else {
      fail("неизвестный параметр: " + std::string(a));
      return false;
    }
  }
  if (o.keyed && o.context) {
    fail("--keyed и --derive-key несовместимы");
    return false;
  }
  if (o.files.empty()) o.files.emplace_back("-");
  if (o.raw && o.files.size() > 1) {
    fail("с --raw допустим только один вход");
    return false;
  }
  return true;
}

// Hashes a whole stream; false on a read error. The buffer stays small enough for the
// processor's nearest caches: with 128 KiB or more the system's copy into it cost about three
// times as much.
bool hash_stream(std::FILE* f, zv::blake3::Hasher& h) {
  static std::vector<std::uint8_t> buf(1 << 15);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) h.update(std::span(buf.data(), n));
    if (n < buf.size()) return std::ferror(f) == 0;
  }
}

// Invalid UTF-8 replaced by U+FFFD, one per maximal invalid subpart, as b3sum shows names.
std::string lossy_utf8(std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (k == need + 1) {
      out.append(in.substr(i, k));
    } else {
      out += replacement;
    }
    i += k;
  }
  return out;
}

// The name as printed: backslashes and newlines escaped, in which case the line starts
// with a backslash.
std::string shown_name(std::string_view raw, bool& escaped) {
  const std::string name = lossy_utf8(raw);
  std::string out;
  escaped = false;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
      escaped = true;
    } else if (c == '\n') {
      out += "\\n";
      escaped = true;
    } else {
      out += c;
    }
  }
  return out;
}

bool write_output(const zv::blake3::Hasher& h, const Options& o, std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::uint8_t> buf(64 * 1024);
  std::string line;
  bool escaped = false;
  std::string shown = o.no_names || o.raw ? std::string() : shown_name(name, escaped);
  if (!o.raw && escaped) line += '\\';
  std::uint64_t done = 0;
  while (done < o.length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), o.length - done));
    h.finalize(std::span(buf.data(), n), done);
    done += n;
    if (o.raw) {
      if (std::fwrite(buf.data(), 1, n, stdout) != n) return false;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      line += hex[buf[i] >> 4];
      line += hex[buf[i] & 15];
    }
    if (line.size() >= (1u << 20)) {
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
      line.clear();
    }
  }
  if (!o.raw) {
    if (!o.no_names) {
      line += "  ";
      line += shown;
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 1;

  zv::blake3::Hasher base;
  if (o.keyed) {
    for (const auto& f : o.files) {
      if (f == "-") {
        fail("с --keyed ключ читается со стандартного ввода: его нельзя хешировать");
        return 1;
      }
    }
    zv::blake3::Key key;
    std::size_t n = std::fread(key.data(), 1, key.size(), stdin);
    int extra = std::fgetc(stdin);
    if (n != key.size() || extra != EOF) {
      fail("ключ должен быть ровно 32 байта");
      return 1;
    }
    base = zv::blake3::Hasher::keyed(key);
  } else if (o.context) {
    base = zv::blake3::Hasher::derive_key(*o.context);
  }

  int rc = 0;
  for (const auto& name : o.files) {
    zv::blake3::Hasher h = base;
    // A regular file is mapped; standard input, pipes and devices are read as streams.
    std::expected<zv::platform::MappedFile, std::error_code> mapped =
        std::unexpected(std::make_error_code(std::errc::not_supported));
    if (name != "-" && !o.no_mmap) mapped = zv::platform::MappedFile::open(name);
    if (!mapped && mapped.error() != std::errc::not_supported) {
      fail(name + ": " + mapped.error().message());
      rc = 1;
      continue;
    }
    bool ok = true;
    if (mapped) {
      h.update(mapped->bytes());
    } else if (name == "-") {
      ok = hash_stream(stdin, h);
    } else {
      std::FILE* f = std::fopen(name.c_str(), "rb");
      if (f == nullptr) {
        fail(name + ": " + std::strerror(errno));
        rc = 1;
        continue;
      }
      ok = hash_stream(f, h);
      std::fclose(f);
    }
    if (!ok) {
      fail(name + ": ошибка чтения");
      rc = 1;
      continue;
    }
    if (!write_output(h, o, name)) {
      fail("ошибка записи");
      return 1;
    }
  }
  if (std::fflush(stdout) != 0) return 1;
  return rc;
}
