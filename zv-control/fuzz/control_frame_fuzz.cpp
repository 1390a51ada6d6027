// A byte stream of frames, handed to the reader in chunks of the sizes the input chooses,
// as a socket would split it.
#include <cstring>

#include "fuzz_common.hpp"

namespace {

using namespace zv::control;

struct ChunkedStream {
  std::span<const std::uint8_t> chunks;  // one byte per read: its size
  std::span<const std::uint8_t> data;
  std::size_t consumed = 0;

  std::expected<void, FrameError> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (data.empty()) return std::unexpected(FrameError::unexpected_eof());
      std::size_t n = 1;
      if (!chunks.empty()) {
        n = 1 + chunks[0];
        chunks = chunks.subspan(1);
      }
      n = std::min({n, out.size() - done, data.size()});
      std::memcpy(out.data() + done, data.data(), n);
      data = data.subspan(n);
      consumed += n;
      done += n;
    }
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nchunks = std::min<std::size_t>(data[0], size - 1);
  ChunkedStream s{std::span(data + 1, nchunks), std::span(data + 1 + nchunks, size - 1 - nchunks)};
  while (true) {
    const std::size_t before = s.consumed;
    const std::size_t left = s.data.size();
    auto value = read_frame_body(s);
    if (!value) {
      const FrameError& e = value.error();
      if (e.kind == FrameError::Kind::Length) fuzz::require(s.consumed - before == 4);
      if (e.kind == FrameError::Kind::Io) fuzz::require(e.eof && s.data.empty());
      if (e.kind == FrameError::Kind::Json) fuzz::require(s.consumed - before > 4);
      fuzz::require(left >= s.consumed - before);
      if (e.kind != FrameError::Kind::Json) return 0;
      continue;  // the reader's caller would close; the codec itself can read on
    }
    fuzz::check_round_trip(decode_request_and_wipe(std::move(*value), AccessLevel::T2));
  }
}
