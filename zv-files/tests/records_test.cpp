/*
 * Checks the record format that carries file contents, and the reader that turns files on disk
 * into such records. The first tests build byte streams with the encoder, feed them to a
 * RecordParser in various chunkings and compare what comes out; they also check when payload bytes
 * are shared and when they are copied. A later group writes real files to a temporary directory,
 * snapshots their size and modification time, opens a block reader over them and pulls records
 * until the reader reports the end or an error. A parser is used by alternating append with
 * parse_file_record until it answers NeedMore, since one chunk can complete several records.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "b3sum_peer.hpp"
#include "zv/files/records.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files::record_tests {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds the expected 16 bytes by hand with shifts, independent of the encoder and of the host's
// byte order: the id in bytes 0 to 7, the length in 8 to 11, the flags in 12 to 15, lowest byte
// first. A length of 32 thus gives 20 00 00 00 in hex. Nothing is validated here, which lets the
// refusal test make headers that break the rules.
Bytes header(std::uint64_t id, std::uint32_t length, std::uint32_t flags) {
  Bytes h(16);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(id >> (8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
  return h;
}

// The encoder appends to its output, so starting from an empty vector yields exactly one record.
// EXPECT is used because ASSERT cannot be used in a function that returns a value.
Bytes encoded(const FileRecord& r) {
  Bytes out;
  EXPECT_TRUE(encode_file_record(r, out));
  return out;
}

// The id is mixed into the payload, so records with different small ids differ in content as well
// as in header, and a mix-up between two of them shows. Byte i is i * 7 + id modulo 256: for id 1
// the payload starts 1, 8, 15.
FileRecord data(std::uint64_t id, std::size_t n, bool last = false) {
  FileRecord r;
  r.id = id;
  r.last = last;
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + id);
  r.bytes = std::move(bytes);
  return r;
}

TEST(FileRecords, EncodedHeaderIsLittleEndianWithTheKindFlags) {
  FileRecord digest{Bytes(32, 0xAB), RecordKind::Digest, false, 0x0102030405060708ull};
  const Bytes out = encoded(digest);
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), header(0x0102030405060708ull, 32, 4));
  // With an empty payload the whole encoding is the header, so it can be compared without cutting.
  // The flag values seen in this test are 2 for the last block, 4 for a digest and 8 for a
  // manifest.
  EXPECT_EQ(Bytes(encoded(data(3, 0, true))), header(3, 0, 2));
  EXPECT_EQ(Bytes(encoded({Bytes{}, RecordKind::Manifest, false, 9})), header(9, 0, 8));
}

// Each header is judged as soon as it is complete, before any payload has arrived.
TEST(FileRecords, HeaderRefusals) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t length;
    std::optional<RecordError> want;  // none: accepted (then NeedMore for the payload)
  };
  // Several rows break more than one rule and so pin the order of the checks. Flags 13 (8 + 4 + 1)
  // must report DigestAndManifest although the reserved bit is set too, while 5 and 11 must report
  // ReservedBit. The length rows sit on both sides of each limit: a digest is exactly 32 bytes, a
  // manifest at most 262144, and a data block at most what the parser was built with, here 4096.
  // The manifest limit does not depend on that block limit.
  const Case cases[] = {
      {1, 0, RecordError::ReservedBit},
      {3, 0, RecordError::ReservedBit},
      {5, 32, RecordError::ReservedBit},
      {9, 0, RecordError::ReservedBit},
      {11, 0, RecordError::ReservedBit},
      {12, 32, RecordError::DigestAndManifest},
      {13, 32, RecordError::DigestAndManifest},
      {6, 32, RecordError::LastNotOnData},
      {10, 0, RecordError::LastNotOnData},
      {16, 0, RecordError::UnknownFlags},
      {0x80000000u, 0, RecordError::UnknownFlags},
      {4, 31, RecordError::DigestLength},
      {4, 33, RecordError::DigestLength},
      {4, 32, std::nullopt},
      {8, 262144, std::nullopt},
      {8, 262145, RecordError::ManifestTooLong},
      {0, 4096, std::nullopt},
      {2, 4096, std::nullopt},
      {0, 4097, RecordError::BlockTooLong},
      {2, 4097, RecordError::BlockTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " length " << c.length);
    RecordParser p(4096);
    // Only the header is appended, so a refusal cannot depend on the payload, and an accepted
    // header with a nonzero length has to answer NeedMore.
    p.append(header(1, c.length, c.flags));
    const auto r = parse_file_record(p);
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<RecordError>(r));
      EXPECT_EQ(std::get<RecordError>(r), *c.want);
      // A refused stream has no record boundary to resume from, so the parser holds on to nothing
      // after an error.
      EXPECT_EQ(p.buffered(), 0u);
      // Sticky: valid bytes appended later change nothing.
      p.append(encoded(data(0, 10)));
      EXPECT_EQ(p.buffered(), 0u);
      const auto again = parse_file_record(p);
      ASSERT_TRUE(std::holds_alternative<RecordError>(again));
      EXPECT_EQ(std::get<RecordError>(again), *c.want);
    } else {
      EXPECT_TRUE(std::holds_alternative<NeedMore>(r) || c.length == 0);
    }
  }
}

TEST(FileRecords, NeedMoreConsumesNothing) {
  RecordParser p(1 << 20);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_file_record(p)));
  const Bytes rec = encoded(data(5, 100));
  // The record is 116 bytes, 16 of header and 100 of payload. The first cut leaves the header one
  // byte short, the second brings the total to 115 and leaves the payload one byte short; both
  // must answer NeedMore with the bytes kept.
  p.append(std::span(rec).first(15));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_file_record(p)));
  p.append(std::span(rec).subspan(15, 100));  // all but the last payload byte
  EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_file_record(p)));
  EXPECT_EQ(p.buffered(), 115u);
  p.append(std::span(rec).subspan(115));
  const auto r = parse_file_record(p);
  ASSERT_TRUE(std::holds_alternative<FileRecord>(r));
  EXPECT_EQ(std::get<FileRecord>(r), data(5, 100));
  EXPECT_EQ(p.buffered(), 0u);
}

// A stream of every kind cut at every offset in two chunks, and byte by byte, gives the same
// records as the whole stream at once.
TEST(FileRecords, AnyChunkingGivesTheSameRecords) {
  // Covers the edges in one stream of 195 bytes: an empty block, a last block, both other kinds,
  // and a final block of 64 bytes, exactly the limit given to the parser in run. The records
  // follow each other directly, so many cuts fall inside a header.
  const std::vector<FileRecord> records = {
      data(0, 0),
      data(1, 17, true),
      {Bytes(32, 0x5A), RecordKind::Digest, false, 1},
      {Bytes{0x08, 0x07}, RecordKind::Manifest, false, 77},
      data(2, 64),
  };
  Bytes stream;
  for (const auto& r : records) ASSERT_TRUE(encode_file_record(r, stream));

  // Cuts are ascending offsets into the whole stream, not chunk lengths: cuts {20, 50} feed bytes
  // 0 to 19, 20 to 49 and then the rest. No cuts means one single chunk. Each run starts with a
  // fresh parser, so no state carries over between cuts.
  auto run = [&](const std::vector<std::size_t>& cuts) {
    RecordParser p(64);
    std::vector<FileRecord> got;
    std::size_t from = 0;
    // Empties the parser after each chunk, because one chunk may finish several records. The
    // ASSERT needs a function returning void, which this lambda is and run is not; on failure it
    // leaves only this lambda, and run goes on to return what it has gathered.
    auto drain = [&] {
      while (true) {
        auto r = parse_file_record(p);
        if (std::holds_alternative<NeedMore>(r)) return;
        ASSERT_TRUE(std::holds_alternative<FileRecord>(r));
        got.push_back(std::get<FileRecord>(std::move(r)));
      }
    };
    for (std::size_t cut : cuts) {
      p.append(std::span(stream).subspan(from, cut - from));
      drain();
      from = cut;
    }
    p.append(std::span(stream).subspan(from));
    drain();
    return got;
  };
  EXPECT_EQ(run({}), records);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(run({cut}), records) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(run(every), records);
}

// Chunks shared with the parser: a record inside one chunk is a slice of it; a record across
// small chunks is gathered into a buffer of the parser's, which it takes again for a later
// record only once nobody holds the earlier one.
TEST(FileRecords, SharedChunksAreSlicedAndAHeldRecordIsNeverOverwritten) {
  const FileRecord small = data(1, 40);
  const FileRecord a = data(2, 5000), b = data(3, 5000, true), c = data(4, 3000);
  Bytes bytes = encoded(small);
  for (const auto* r : {&a, &b, &c}) ASSERT_TRUE(encode_file_record(*r, bytes));
  const SharedBytes stream(std::move(bytes));

  RecordParser p(8192);
  // The small record takes bytes 0 to 55, so this chunk holds all of it plus the start of a. That
  // makes the first record the sliced case, and leaves a to be completed by later chunks.
  p.append(stream.slice(0, 1000));
  auto first = parse_file_record(p);
  ASSERT_TRUE(std::holds_alternative<FileRecord>(first));
  EXPECT_EQ(std::get<FileRecord>(first), small);
  ASSERT_EQ(std::get<FileRecord>(first).bytes.pieces().size(), 1u);
  // Comparing addresses, not contents, is what proves sharing: the payload must start right behind
  // the 16-byte header in the original buffer.
  EXPECT_EQ(std::get<FileRecord>(first).bytes.pieces()[0].data(), stream.data() + 16) << "copied";

  // The rest in chunks of 700 bytes: each later record spans several.
  std::vector<FileRecord> got;
  std::optional<FileRecord> held_a;
  for (std::size_t at = 1000; at < stream.size(); at += 700) {
    p.append(stream.slice(at, std::min<std::size_t>(700, stream.size() - at)));
    while (true) {
      auto r = parse_file_record(p);
      if (!std::holds_alternative<FileRecord>(r)) break;
      auto& rec = std::get<FileRecord>(r);
      // Holding a while b is gathered forces the parser to use another buffer for b. Once b has
      // arrived a is compared and released, so its buffer may serve for c. By then b is held in
      // got, so the final comparison also shows that gathering c did not disturb b.
      if (rec.id == 2) {
        held_a = std::move(rec);  // kept while b is gathered
      } else {
        got.push_back(std::move(rec));
        if (got.size() == 1) {
          ASSERT_TRUE(held_a.has_value());
          EXPECT_EQ(*held_a, a) << "overwritten while held";
          held_a.reset();  // let go before c is gathered
        }
      }
    }
  }
  EXPECT_EQ(got, (std::vector<FileRecord>{b, c}));
  EXPECT_EQ(p.buffered(), 0u);
}

// A record over shared chunks comes out as slices of them, never copied, as long as every
// chunk in its middle brings at least the smallest shared piece (its first and last pieces may
// be short); a shorter piece in the middle makes the parser copy that record once. The bytes
// are the same either way.
TEST(FileRecords, RecordsOverSharedChunksAreTheirSlicesUnlessAMiddlePieceIsSmall) {
  const FileRecord a = data(1, 200000), b = data(2, 70000, true);
  Bytes bytes = encoded(a);
  ASSERT_TRUE(encode_file_record(b, bytes));
  const SharedBytes stream(std::move(bytes));
  // True when a piece lies wholly inside the original stream's memory, which means it was sliced
  // and not copied.
  const auto in_stream = [&](const SharedBytes& p) {
    return p.data() >= stream.data() && p.data() + p.size() <= stream.data() + stream.size();
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> chunks;  // chunk sizes; the last one repeats
    bool a_shared, b_shared;
  };
  // The stream is 270032 bytes, with a's payload at 16 to 200015 and b's at 200032 to the end.
  // With 64 KiB chunks a splits into 65520, 65536, 65536 and 3408 bytes; only the last is short,
  // so it stays shared. With the 1000-byte chunk second, that piece falls in a's middle and a is
  // copied, while b, cut once at 263144, has no middle piece and stays shared.
  const Case cases[] = {
      {"64 KiB chunks", {65536}, true, true},
      {"the header alone, then 64 KiB", {16, 65536}, true, true},
      {"a short first piece", {19, 65536}, true, true},
      {"a short piece in the middle", {65536, 1000, 65536}, false, true},
      {"small chunks", {4096}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordParser p(1 << 20);
    std::vector<FileRecord> got;
    std::size_t turn = 0;
    for (std::size_t at = 0; at < stream.size();) {
      // The index stops at the last entry, so that size repeats until the stream ends: {19, 65536}
      // gives 19, 65536, 65536 and so on. The outer minimum trims the final chunk to the bytes
      // left.
      const std::size_t n =
          std::min(c.chunks[std::min(turn++, c.chunks.size() - 1)], stream.size() - at);
      p.append(stream.slice(at, n));
      at += n;
      while (true) {
        auto r = parse_file_record(p);
        if (!std::holds_alternative<FileRecord>(r)) break;
        got.push_back(std::get<FileRecord>(std::move(r)));
      }
    }
    ASSERT_EQ(got, (std::vector<FileRecord>{a, b}));
    EXPECT_EQ(p.buffered(), 0u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto pieces = got[i].bytes.pieces();
      const bool shared = i == 0 ? c.a_shared : c.b_shared;
      // A shared record must have more than one piece, since both payloads are longer than a 64
      // KiB chunk. A copied one must be a single buffer outside the stream.
      if (shared) {
        EXPECT_GT(pieces.size(), 1u) << "record " << i;
        EXPECT_TRUE(std::all_of(pieces.begin(), pieces.end(), in_stream)) << "record " << i;
      } else {
        ASSERT_EQ(pieces.size(), 1u) << "record " << i;
        EXPECT_FALSE(in_stream(pieces[0])) << "record " << i;
      }
    }
  }
}

// A payload in pieces reads, slices, compares, encodes, hashes and writes as the same bytes in
// one buffer would, also with more pieces than one vectored write takes.
TEST(FileRecords, PayloadInPiecesActsAsItsBytes) {
  Bytes all(100);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const SharedBytes whole{Bytes(all)};
  // The second slice is empty and must be dropped, which is why three pieces are expected from
  // four. The seams then lie at offsets 10 and 70, so index 75 below is byte 5 of the last piece.
  const RecordBytes pieces(std::vector<SharedBytes>{whole.slice(0, 10), whole.slice(10, 0),
                                                    whole.slice(10, 60), whole.slice(70, 30)});
  EXPECT_EQ(pieces.pieces().size(), 3u);
  EXPECT_EQ(pieces.size(), 100u);
  EXPECT_EQ(pieces, RecordBytes(all));
  EXPECT_NE(pieces, RecordBytes(Bytes(all.begin(), all.end() - 1)));
  EXPECT_EQ(pieces.to_vector(), all);
  EXPECT_EQ(Bytes(pieces.begin(), pieces.end()), all);
  EXPECT_EQ(pieces[75], all[75]);
  const SharedBytes joined_once = pieces.joined();
  EXPECT_EQ(Bytes(joined_once.data(), joined_once.data() + joined_once.size()), all);
  // Pairs of offset and length: the whole, a cut across a seam, exactly the middle piece, then
  // ranges that run past the end or are empty. Out-of-range requests are clamped rather than
  // refused: {99, 5} gives one byte, and {150, 1} gives none.
  const std::pair<std::size_t, std::size_t> slices[] = {{0, 100}, {5, 10},  {10, 60}, {65, 20},
                                                        {99, 5},  {100, 1}, {150, 1}, {3, 0}};
  for (const auto& [offset, n] : slices) {
    const std::size_t from = std::min<std::size_t>(offset, 100),
                      to = std::min(from + n, all.size());
    EXPECT_EQ(pieces.slice(offset, n).to_vector(), Bytes(all.begin() + from, all.begin() + to))
        << offset << "+" << n;
  }
  RecordBytes changed = pieces;
  // Writing must first give this object bytes of its own, because its pieces are shared with both
  // whole and pieces. Without that, the flipped byte would show up in all of them.
  changed.writable()[50] ^= 0xFF;
  EXPECT_EQ(whole[50], all[50]) << "a shared piece was written";
  EXPECT_NE(changed, pieces);

  const FileRecord in_pieces{pieces, RecordKind::Data, true, 4};
  EXPECT_EQ(encoded(in_pieces), encoded({all, RecordKind::Data, true, 4}));
  blake3::Hasher h;
  hash_payload(h, pieces);
  EXPECT_EQ(h.finalize(), blake3::hash(std::span<const std::uint8_t>(all)));
  // Seams on and off the hasher's 16 KiB runs, around tiny pieces, and a short last piece.
  Bytes big(200000);
  // The i / 997 term keeps the pattern from repeating every 256 bytes, so runs hashed in the wrong
  // order or twice would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 997);
  const SharedBytes big_whole{Bytes(big)};
  // Each list holds ascending cut offsets. The first has seams 16 bytes before multiples of 64
  // KiB, the split that 64 KiB chunks produce when a 16-byte header comes first. The others put
  // one-byte pieces after a run boundary, at the very start, and at the end.
  const std::vector<std::size_t> seams[] = {
      {65520, 131056, 196592}, {16384, 16385, 16386, 50000}, {1, 2, 3, 40000, 40001}, {199999}};
  for (const auto& cut : seams) {
    std::vector<SharedBytes> parts;
    std::size_t from = 0;
    for (std::size_t to : cut) parts.push_back(big_whole.slice(from, to - from)), from = to;
    parts.push_back(big_whole.slice(from, big.size() - from));
    blake3::Hasher hb;
    hash_payload(hb, RecordBytes(std::move(parts)));
    EXPECT_EQ(hb.finalize(), blake3::hash(std::span<const std::uint8_t>(big))) << cut.front();
  }

  // 1500 pieces of 1 to 3 bytes: more than one vectored write takes.
  std::vector<SharedBytes> many;
  Bytes joined;
  // Offsets reach at most 89 and lengths at most 3, so each slice stays inside the 100 bytes. The
  // lengths cycle through 1, 2 and 3, giving 3000 bytes in all. The same bytes are collected in
  // joined as the reference.
  for (std::size_t i = 0; i < 1500; ++i) {
    const std::size_t n = 1 + i % 3;
    many.push_back(whole.slice(i % 90, n));
    joined.insert(joined.end(), all.begin() + i % 90, all.begin() + i % 90 + n);
  }
  const RecordBytes long_list(std::move(many));
  zv::testing::TempDir dir;
  auto plain = make_plain_fs();
  for (const RecordBytes* b : {&pieces, &long_list}) {
    // The payload size, 100 or 3000, goes into the name, so the two payloads get separate new
    // files.
    const fs::path path = dir / ("out" + std::to_string(b->size()));
    auto out = plain->create_new_file(path);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(write_payload(*out, *b).has_value());
    const std::string back = zv::testing::read_file(path);
    EXPECT_EQ(Bytes(back.begin(), back.end()), b->to_vector());
  }
  EXPECT_EQ(long_list.to_vector(), joined);
}

// Consumed bytes are dropped once more than 1 MiB - 1 of them lie at the front, so a long
// stream that never empties the buffer does not keep growing.
TEST(FileRecords, ConsumedFrontIsDiscarded) {
  RecordParser p(65536);
  Bytes stream;
  // Each record takes 65552 bytes, so 40 of them come to about 2.6 million, well past the 1 MiB
  // mark. The payloads are exactly as long as the parser's limit allows.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(encode_file_record(data(i, 65536), stream));
  stream.push_back(0);  // a partial header stays behind
  p.append(stream);
  int n = 0;
  while (std::holds_alternative<FileRecord>(parse_file_record(p))) ++n;
  EXPECT_EQ(n, 40);
  EXPECT_LT(p.buffered(), 1u << 20);
}

class BlockReaderTest : public ::testing::Test {
 protected:
  // The pattern repeats every 251 bytes, a length that shares no factor with the power-of-two
  // block sizes, so neighbouring blocks differ and a swapped or repeated block is noticed. A
  // different seed gives a different file. Calling it again with the same name replaces the
  // content.
  fs::path make(const std::string& name, std::size_t size, char seed = 'a') {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 131) % 251);
    const fs::path p = dir_ / name;
    zv::testing::write_file(p, content);
    return p;
  }
  // Takes the snapshot of size and modification time that the reader later holds the file against.
  // Call it once the file has its final content, since a later write makes the snapshot stale.
  GroupFileSource source(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return {p, static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
  }
  // Pulls until the reader returns an empty optional, its sign for a finished job. An error fails
  // the test and also ends the loop, returning the records read so far.
  std::vector<FileRecord> drain(BlockReader& r) {
    std::vector<FileRecord> out;
    while (true) {
      auto next = next_file_record(r);
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) return out;
      out.push_back(std::move(**next));
    }
  }
  zv::testing::TempDir dir_;
  std::shared_ptr<FileSystemOps> fs_ = make_plain_fs();
};

// A record without its content, so that tests can state the expected sequence by payload length
// instead of megabytes of bytes.
struct Shape {
  RecordKind kind;
  std::uint64_t id;
  std::size_t length;
  bool last;
};
std::vector<Shape> shapes(const std::vector<FileRecord>& records) {
  std::vector<Shape> out;
  for (const auto& r : records) out.push_back({r.kind, r.id, r.bytes.size(), r.last});
  return out;
}
// The last flag is compared for data blocks alone, as it has no meaning for a digest.
bool operator==(const Shape& a, const Shape& b) {
  return a.kind == b.kind && a.id == b.id && a.length == b.length &&
         (a.kind != RecordKind::Data || a.last == b.last);
}

TEST_F(BlockReaderTest, BlocksAndDigestsOverEmptyWholeAndSpilledFiles) {
  const std::vector<GroupFileSource> files = {source(make("empty", 0)),
                                              source(make("one", 1048576, 'b')),
                                              source(make("two", 1048577, 'c'))};
  // The job gives the announced number of blocks, the first block to send and the block to stop
  // before. Here 0, 1048576 and 1048577 bytes make 0 + 1 + 2 = 3 blocks. The empty file yields no
  // records at all, not even a digest. Block ids run on across files, and a digest carries the id
  // of its file's last block, hence 0 and 2.
  auto reader = open_block_reader(fs_, files, {3, 0, 3});
  ASSERT_TRUE(reader.has_value());
  const auto records = drain(*reader);
  const std::vector<Shape> want = {{RecordKind::Data, 0, 1048576, true},
                                   {RecordKind::Digest, 0, 32, false},
                                   {RecordKind::Data, 1, 1048576, false},
                                   {RecordKind::Data, 2, 1, true},
                                   {RecordKind::Digest, 2, 32, false}};
  EXPECT_EQ(shapes(records), want);

  // The content is the files' bytes in order, and b3sum agrees with every digest.
  const std::string one = zv::testing::read_file(files[1].path);
  const std::string two = zv::testing::read_file(files[2].path);
  EXPECT_EQ(std::string(records[0].bytes.begin(), records[0].bytes.end()), one);
  EXPECT_EQ(static_cast<char>(records[3].bytes[0]), two.back());
  if (!b3peer::have_b3sum()) {
    GTEST_SKIP() << "b3sum is not installed: the digests are not compared with it";
  }
  EXPECT_EQ(b3peer::hex_of(records[1].bytes), b3peer::b3sum_hex(files[1].path));
  EXPECT_EQ(b3peer::hex_of(records[4].bytes), b3peer::b3sum_hex(files[2].path));
}

// A reader resumed inside a file still sends the digest of the whole file; one whose end
// block is right after a file's last block still sends that file's digest.
TEST_F(BlockReaderTest, ResumedAndBoundedReaders) {
  const std::vector<GroupFileSource> files = {source(make("one", 1048576)),
                                              source(make("two", 1048577, 'c'))};
  auto full = open_block_reader(fs_, files, {3, 0, 3});
  ASSERT_TRUE(full.has_value());
  const auto all = drain(*full);
  ASSERT_EQ(all.size(), 5u);

  // Starting at block 2 skips block 1, the first megabyte of the second file. The digest is still
  // compared with the one from the full run, so it must cover the skipped bytes as well.
  auto resumed = open_block_reader(fs_, files, {3, 2, 3});
  ASSERT_TRUE(resumed.has_value());
  const auto tail = drain(*resumed);
  ASSERT_EQ(shapes(tail), (std::vector<Shape>{{RecordKind::Data, 2, 1, true},
                                              {RecordKind::Digest, 2, 32, false}}));
  EXPECT_EQ(tail[1].bytes, all[4].bytes);

  // Stops before block 1. The digest is not counted as a block, so it still follows block 0.
  auto bounded = open_block_reader(fs_, files, {3, 0, 1});
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(shapes(drain(*bounded)), (std::vector<Shape>{{RecordKind::Data, 0, 1048576, true},
                                                         {RecordKind::Digest, 0, 32, false}}));
}

TEST_F(BlockReaderTest, PlanRefusals) {
  const std::vector<GroupFileSource> files = {source(make("f", 100))};
  struct Case {
    BlockJob job;
    std::uint32_t block_size;
    FilesStatusCode want;
  };
  // The one file has 100 bytes and so makes one block, which the first two rows contradict in
  // different ways. The other rows have a correct job and a bad block size, so the size alone must
  // cause the refusal.
  const Case cases[] = {
      {{2, 0, 2}, kGroupBlockSize, FilesStatusCode::FileJobInvalid},  // announced total off
      {{1, 2, 1}, kGroupBlockSize, FilesStatusCode::FileJobInvalid},  // resume past the end
      {{1, 0, 1}, 32768, FilesStatusCode::FileJobInvalid},            // block size too small
      {{1, 0, 1}, 3 << 16, FilesStatusCode::FileJobInvalid},          // not a power of two
      {{1, 0, 1}, 8u << 20, FilesStatusCode::FileJobInvalid},         // too large
  };
  for (const auto& c : cases) {
    auto r = open_block_reader(fs_, files, c.job, c.block_size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(files_status_code(r.error()), c.want);
  }
  // Two sizes of 2^64 - 1 cannot be added in 64 bits, so the plan has to detect this instead of
  // wrapping round. The files do not exist; the refusal comes from the sizes alone, and takes
  // precedence over the announced total of 0.
  const std::vector<GroupFileSource> huge = {{dir_ / "a", ~0ull, 0}, {dir_ / "b", ~0ull, 0}};
  auto r = open_block_reader(fs_, huge, {0, 0, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(files_status_code(r.error()), FilesStatusCode::FileJobTooLarge);
}

// A file cut short or touched while it is being sent, or gone, ends the job with its code.
TEST_F(BlockReaderTest, SourceChanges) {
  // At 65536 bytes a block this makes four blocks, the last of 5 bytes. The snapshot below is
  // taken once and reused for all cases.
  const fs::path p = make("f", 3 * 65536 + 5);
  const GroupFileSource src = source(p);
  struct Case {
    const char* what;
    std::function<void()> change;  // after the first block
    FilesStatusCode want;
  };
  const Case cases[] = {
      {"truncated", [&] { fs::resize_file(p, 65536 + 10); }, FilesStatusCode::FileSourceChanged},
      {"touched",
       [&] {
         struct timeval tv[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimes(p.c_str(), tv), 0);
       },
       FilesStatusCode::FileSourceChanged},
      {"grown", [&] { fs::resize_file(p, 4 * 65536); }, FilesStatusCode::FileSourceChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case's change. Rewriting also sets a new modification time, so the time
    // from the snapshot is put back to the nanosecond; otherwise the reader would report a change
    // before the case had made one.
    make("f", 3 * 65536 + 5);
    struct timespec ts[2] = {{static_cast<time_t>(src.mtime_unix_ns / 1000000000ull),
                              static_cast<long>(src.mtime_unix_ns % 1000000000ull)},
                             {static_cast<time_t>(src.mtime_unix_ns / 1000000000ull),
                              static_cast<long>(src.mtime_unix_ns % 1000000000ull)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    auto reader = open_block_reader(fs_, {src}, {4, 0, 4}, 65536);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(next_file_record(*reader).has_value());
    c.change();
    std::optional<FilesError> error;
    // After the first block, three data blocks, one digest and the end remain, so five calls are
    // enough to reach the end. The error may come at any of them, but reaching the end without one
    // fails the test.
    for (int i = 0; i < 5 && !error; ++i) {
      auto r = next_file_record(*reader);
      if (!r)
        error = r.error();
      else
        ASSERT_TRUE(r->has_value()) << "ended without noticing the change";
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(files_status_code(*error), c.want);
  }

  // Changed before it was opened, and gone.
  fs::resize_file(p, 1);
  // Opening succeeds although the file no longer matches, because the plan is made from the
  // snapshot. The mismatch, and further down the missing file, surface at the first call for a
  // record.
  auto reader = open_block_reader(fs_, {src}, {4, 0, 4}, 65536);
  ASSERT_TRUE(reader.has_value());
  auto r = next_file_record(*reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(files_status_code(r.error()), FilesStatusCode::FileSourceChanged);
  fs::remove(p);
  reader = open_block_reader(fs_, {src}, {4, 0, 4}, 65536);
  ASSERT_TRUE(reader.has_value());
  r = next_file_record(*reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(files_status_code(r.error()), FilesStatusCode::FileNotFound);
}

}  // namespace
}  // namespace zv::files::record_tests
