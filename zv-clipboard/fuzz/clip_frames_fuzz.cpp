// libFuzzer target: the bytes of one Clipboard-channel stream. The first byte says whether
// file groups are taken (bit 0) and how the stream is cut into reads (the rest: a seed for
// the read sizes). Read in one buffer and read in pieces, the stream must give the same
// frames and the same error; between successful reads the reader holds less than one frame.
// Run with ZV_FUZZ_WRITE_SEEDS=<folder> it writes seed streams and exits.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "zv/clipboard/clip_frame.hpp"
#include "zv/proto/control.hpp"

namespace {

using namespace zv::clipboard;
using zv::proto::ClipboardData;
using zv::proto::ClipboardFileGroup;

void write_seeds(const std::string& dir) {
  auto write = [&](const std::string& name, std::uint8_t flags,
                   const std::vector<std::uint8_t>& s) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.put(static_cast<char>(flags));
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  };
  std::vector<std::uint8_t> stream;
  for (std::uint32_t i = 0; i < 3; ++i) {
    ClipboardData c;
    c.transaction_id = 5;
    c.format = 1;
    c.offset = i * 100;
    c.data.assign(100, static_cast<std::uint8_t>('a' + i));
    c.last = i == 2;
    auto f = encode_clip_frame(c);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  write("data", 0x10, stream);
  ClipboardFileGroup g;
  g.transaction_id = 6;
  g.entries.push_back({"a/b", 4, false, 1, 0});
  g.entries.push_back({"a", 0, true, 1, 16});
  auto gf = zv::proto::encode_control_envelope(zv::proto::ControlMessage(g));
  std::vector<std::uint8_t> mixed = stream;
  mixed.insert(mixed.end(), gf->begin(), gf->end());
  write("mixed-groups", 0x21, mixed);
  write("mixed-no-groups", 0x22, mixed);
  // A header that announces one byte above the data limit.
  write("too-large", 0x30, {0xC0, 50, 0, 0x41, 0x00, 0x01, 0x00, 1, 2, 3});
}

bool same(const std::vector<ClipStreamMessage>& a, const std::vector<ClipStreamMessage>& b) {
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZV_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool groups = (data[0] & 1) != 0;
  std::uint32_t seed = data[0] >> 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::size_t limit = 7 + (groups ? kMaxClipFileGroupBody : kMaxClipDataBody);

  std::vector<std::uint8_t> whole_pending;
  auto whole = decode_clip_frame(whole_pending, stream, groups);
  if (whole && whole_pending.size() >= limit) std::abort();

  std::vector<std::uint8_t> pending;
  std::vector<ClipStreamMessage> pieces;
  std::optional<ClipFrameError> error;
  std::size_t at = 0;
  do {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(stream.size() - at, (seed >> 16) % 23);
    auto r = decode_clip_frame(pending, stream.subspan(at, n), groups);
    at += n;
    if (!r) {
      error = r.error();
      break;
    }
    if (pending.size() >= limit) std::abort();  // more than one frame held
    for (auto& m : *r) pieces.push_back(std::move(m));
  } while (at < stream.size());

  if (whole) {
    if (error || !same(*whole, pieces) || whole_pending != pending) std::abort();
  } else if (!error || *error != whole.error()) {
    std::abort();
  }
  // The data-only reader agrees with the reader that refuses groups.
  if (!groups) {
    std::vector<std::uint8_t> p2;
    auto d = decode_clip_frames(p2, stream);
    if (d.has_value() != whole.has_value()) std::abort();
    if (d && d->size() != whole->size()) std::abort();
  }
  return 0;
}
