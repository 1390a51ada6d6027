// libFuzzer target: the file-job record parser. The first four bytes choose the block limit,
// two chunk sizes that the stream is cut into by turns, and the smallest middle piece a record
// keeps shared; the rest is a received stream. Cutting the stream into chunks, copied in or
// shared with the parser, must give the same records and the same end (an error, or the same
// unconsumed tail) as the whole stream at once, also when each record is let go at once (the
// parser then reuses its buffer); a record from shared chunks is made of slices of them, none
// in its middle below the smallest piece, or of one copy; every record re-encodes to exactly
// the bytes it was cut from; an error stays.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_seeds.hpp"
#include "zv/files/records.hpp"

using namespace zv::files;
using zv::files::fuzzing::check;

namespace {

struct Run {
  std::vector<FileRecord> records;
  std::optional<RecordError> error;
};

struct Cut {
  std::size_t chunks[2];  // chunk sizes, by turns
  std::size_t min_piece;  // the parser's smallest shared middle piece
  bool shared;            // chunks shared with the parser, else copied in
};

// A record cut from shared chunks of `whole`: either one piece, or slices of `whole` (never a
// copy) of which none but the first and the last is shorter than `min_piece`.
void check_pieces(const FileRecord& r, const zv::SharedBytes& whole, std::size_t min_piece) {
  const auto pieces = r.bytes.pieces();
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    check(!p.empty());
    total += p.size();
    if (pieces.size() == 1) continue;
    check(p.data() >= whole.data() && p.data() + p.size() <= whole.data() + whole.size());
    if (i > 0 && i + 1 < pieces.size()) check(p.size() >= min_piece);
  }
  check(total == r.bytes.size());
}

// Cuts `stream` into chunks as `cut` says. With `expect`, each record is compared with the
// record of the same place there and let go at once, so that the parser reuses its gathering
// buffer.
Run parse(std::span<const std::uint8_t> stream, std::uint32_t limit, const Cut& cut,
          const Run* expect = nullptr) {
  RecordParser parser(limit, cut.min_piece);
  Run run;
  const zv::SharedBytes whole =
      zv::SharedBytes(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  std::size_t count = 0, turn = 0;
  const bool shared = cut.shared;
  for (std::size_t at = 0; at < stream.size() || at == 0;) {
    const std::size_t n = std::min(cut.chunks[turn++ % 2], stream.size() - at);
    if (shared)
      parser.append(whole.slice(at, n));
    else
      parser.append(stream.subspan(at, n));
    at += n;
    while (true) {
      auto r = parse_file_record(parser);
      if (std::holds_alternative<NeedMore>(r)) break;
      if (auto* e = std::get_if<RecordError>(&r)) {
        run.error = *e;
        // Sticky, and later bytes are dropped.
        parser.append(stream);
        check(parser.buffered() == 0);
        auto again = parse_file_record(parser);
        check(std::holds_alternative<RecordError>(again) && std::get<RecordError>(again) == *e);
        if (expect) check(count == expect->records.size());
        return run;
      }
      if (shared) check_pieces(std::get<FileRecord>(r), whole, cut.min_piece);
      if (expect) {
        check(count < expect->records.size() && std::get<FileRecord>(r) == expect->records[count]);
        ++count;
      } else {
        run.records.push_back(std::get<FileRecord>(std::move(r)));
      }
    }
    if (stream.empty()) break;
  }
  if (expect) check(count == expect->records.size());
  return run;
}

void write_seeds(const char* dir) {
  std::vector<std::uint8_t> s{4, 0, 0, 0};
  encode_file_record({std::vector<std::uint8_t>(20, 1), RecordKind::Data, false, 0}, s);
  encode_file_record({std::vector<std::uint8_t>(3, 2), RecordKind::Data, true, 1}, s);
  encode_file_record({std::vector<std::uint8_t>(32, 3), RecordKind::Digest, false, 1}, s);
  encode_file_record({{0x08, 0x01, 0x20, 0x01}, RecordKind::Manifest, false, 1}, s);
  zv::files::fuzzing::write_seed(dir, "mixed", s);
  s[1] = s[2] = 1;
  zv::files::fuzzing::write_seed(dir, "mixed-bytewise", s);
  s[1] = 9, s[2] = 40, s[3] = 16;  // shared pieces of 40 bytes, copied from one of 9 on
  zv::files::fuzzing::write_seed(dir, "mixed-pieces", s);
  std::vector<std::uint8_t> bad{0, 7, 7, 0};
  encode_file_record({std::vector<std::uint8_t>(2, 1), RecordKind::Data, false, 5}, bad);
  bad.insert(bad.end(), {0, 0, 0, 0, 0, 0, 0, 0, 31, 0, 0, 0, 4, 0, 0, 0});
  zv::files::fuzzing::write_seed(dir, "short-digest", bad);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv::files::fuzzing::seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t limit = data[0] < 32 ? (1u << (data[0] % 21)) : data[0];
  const std::size_t a = data[1] == 0 ? size : data[1];
  const std::size_t b = data[2] == 0 ? a : data[2];
  const std::size_t min_piece = data[3];
  const std::span<const std::uint8_t> stream(data + 4, size - 4);

  const Run whole = parse(stream, limit, {{size, size}, min_piece, false});
  const Run copied = parse(stream, limit, {{a, b}, min_piece, false});
  check(whole.error == copied.error);
  check(whole.records == copied.records);
  const Cut shared_cut{{a, b}, min_piece, true};
  const Run shared = parse(stream, limit, shared_cut);
  check(whole.error == shared.error);
  check(whole.records == shared.records);
  check(parse(stream, limit, shared_cut, &whole).error == whole.error);

  // The records re-encode to the stream they were cut from, in order.
  std::vector<std::uint8_t> again;
  for (const auto& r : whole.records) check(encode_file_record(r, again));
  check(again.size() <= stream.size());
  check(std::equal(again.begin(), again.end(), stream.begin()));
  return 0;
}
