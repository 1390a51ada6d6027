// libFuzzer target: the file-job record parser. The first two bytes choose the block limit
// and a chunk size; the rest is a received stream. Cutting the stream into chunks, copied in
// or shared with the parser, must give the same records and the same end (an error, or the
// same unconsumed tail) as the whole stream at once, also when each record is let go at once
// (the parser then reuses its buffer); every record re-encodes to exactly the bytes it was cut
// from; an error stays.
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

// Cuts `stream` into chunks of `chunk` bytes: copied in by the parser, or shared with it as
// slices of one buffer. With `expect`, each record is compared with the record of the same
// place there and let go at once, so that the parser reuses its gathering buffer.
Run parse(std::span<const std::uint8_t> stream, std::uint32_t limit, std::size_t chunk, bool shared,
          const Run* expect = nullptr) {
  RecordParser parser(limit);
  Run run;
  const zv::SharedBytes whole =
      zv::SharedBytes(std::vector<std::uint8_t>(stream.begin(), stream.end()));
  std::size_t count = 0;
  for (std::size_t at = 0; at < stream.size() || at == 0;) {
    const std::size_t n = std::min(chunk, stream.size() - at);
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
  std::vector<std::uint8_t> s{4, 0};
  encode_file_record({std::vector<std::uint8_t>(20, 1), RecordKind::Data, false, 0}, s);
  encode_file_record({std::vector<std::uint8_t>(3, 2), RecordKind::Data, true, 1}, s);
  encode_file_record({std::vector<std::uint8_t>(32, 3), RecordKind::Digest, false, 1}, s);
  encode_file_record({{0x08, 0x01, 0x20, 0x01}, RecordKind::Manifest, false, 1}, s);
  zv::files::fuzzing::write_seed(dir, "mixed", s);
  s[1] = 1;
  zv::files::fuzzing::write_seed(dir, "mixed-bytewise", s);
  std::vector<std::uint8_t> bad{0, 7};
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
  if (size < 2) return 0;
  const std::uint32_t limit = data[0] < 32 ? (1u << (data[0] % 21)) : data[0];
  const std::size_t chunk = data[1] == 0 ? size : data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  const Run whole = parse(stream, limit, stream.size() + 1, false);
  const Run cut = parse(stream, limit, chunk, false);
  check(whole.error == cut.error);
  check(whole.records == cut.records);
  const Run shared = parse(stream, limit, chunk, true);
  check(whole.error == shared.error);
  check(whole.records == shared.records);
  check(parse(stream, limit, chunk, true, &whole).error == whole.error);

  // The records re-encode to the stream they were cut from, in order.
  std::vector<std::uint8_t> again;
  for (const auto& r : whole.records) check(encode_file_record(r, again));
  check(again.size() <= stream.size());
  check(std::equal(again.begin(), again.end(), stream.begin()));
  return 0;
}
