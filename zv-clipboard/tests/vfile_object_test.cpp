// The file group descriptor the peer's names become, and the data object and stream objects
// through which a pasting program reads the peer's files, by their result codes.
#include <thread>

#include <gtest/gtest.h>

#include "vfile_fixture.hpp"
#include "zv/clipboard/vfile_descriptor.hpp"
#include "zv/clipboard/vfile_object.hpp"

namespace zv::clipboard {
namespace {

using test::ManualClock;
using test::pattern;
using test::push_whole;
using test::RecordingSource;

std::vector<std::string> names_of(const VfileDescriptor& d) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < descriptor_count(d.bytes); ++i)
    v.push_back(utf16_to_utf8(descriptor_entry(d.bytes, i).name));
  return v;
}

VfileInfo file(std::string p, std::uint64_t size = 1) {
  return {std::move(p), size, 0, 0, false};
}
VfileInfo dir(std::string p) {
  return {std::move(p), 0, 0, 0, true};
}

TEST(VfileDescriptorTest, NamesClashesAndMerges) {
  struct Case {
    const char* name;
    VfileGroup group;
    std::vector<std::string> names;
    std::vector<std::uint64_t> map;
    std::uint32_t skipped;
  };
  const std::string nfc = "caf\xC3\xA9.txt", nfd = "cafe\xCC\x81.txt";
  const Case cases[] = {
      {"case clashes numbered before the extension",
       {file("A.txt"), file("a.txt"), file("a.TXT")},
       {"A.txt", "a (2).txt", "a (3).TXT"},
       {0, 1, 2},
       0},
      {"a folder and a file share the names", {dir("x"), file("x")}, {"x", "x (2)"}, {0, 1}, 0},
      {"a folder made for a file merges its later entry",
       {file("docs/x.txt"), dir("docs")},
       {"docs\\x.txt"},
       {0},
       0},
      {"a folder listed first gets its own descriptor",
       {dir("docs"), file("docs/x.txt")},
       {"docs", "docs\\x.txt"},
       {0, 1},
       0},
      {"folders are matched by the name as sent",
       {file("docs/x.txt"), file("Docs/y.txt")},
       {"docs\\x.txt", "Docs (2)\\y.txt"},
       {0, 1},
       0},
      {"normalisation forms clash",
       {file(nfc), file(nfd)},
       {nfc, "caf\xC3\xA9 (2).txt"},
       {0, 1},
       0},
      {"paths that break the rules are left out",
       {file("../x"), file("/abs"), file("a/../../b"), file(std::string("n\0ul", 4)), file(""),
        file("C:x"), file("ok")},
       {"ok"},
       {6},
       6},
      {"names the file systems refuse are made ordinary",
       {file("a|b"), file("CON"), file("a*b?.txt")},
       {"a_b", "CON_", "a_b_.txt"},
       {0, 1, 2},
       0},
      {"a name of 300 units is too long", {file(std::string(300, 'n')), file("b")}, {"b"}, {1}, 1},
      {"all skipped", {file("../a")}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    const auto d = build_file_group_descriptor(c.group);
    EXPECT_EQ(names_of(d), c.names) << c.name;
    EXPECT_EQ(d.index_map, c.map) << c.name;
    EXPECT_EQ(d.skipped, c.skipped) << c.name;
    EXPECT_EQ(d.bytes.size(), 4 + c.names.size() * kFileDescriptorBytes) << c.name;
  }
}

TEST(VfileDescriptorTest, NameLengthLimitInUtf16Units) {
  // 259 units with the folders and their backslashes: kept; 260: left out. "😀" is two units.
  const std::string folders = std::string(100, 'd') + "/" + std::string(100, 'e');
  for (const auto& [units, kept] : {std::pair{259u, true}, {260u, false}}) {
    const std::size_t leaf = units - 202;
    std::string name = "\xF0\x9F\x98\x80" + std::string(leaf - 2, 'n');
    const auto d = build_file_group_descriptor(VfileGroup{file(folders + "/" + name)});
    EXPECT_EQ(d.index_map.size(), kept ? 1u : 0u) << units;
    if (kept) {
      EXPECT_EQ(descriptor_entry(d.bytes, 0).name.size(), units);
    }
  }
}

TEST(VfileDescriptorTest, TheClashNumbersEndAt9999) {
  VfileGroup g;
  for (int i = 0; i < 10000; ++i) g.push_back(file(i % 2 ? "same.txt" : "SAME.txt"));
  g.push_back(file("other"));
  const auto d = build_file_group_descriptor(g);
  EXPECT_EQ(d.index_map.size(), 9999u + 1);
  EXPECT_EQ(d.skipped, 1u);
  EXPECT_EQ(utf16_to_utf8(descriptor_entry(d.bytes, 9998).name), "SAME (9999).txt");
  // Ten thousand and one distinct entries all get descriptors.
  VfileGroup many;
  for (int i = 0; i < 10001; ++i) many.push_back(file("f" + std::to_string(i)));
  EXPECT_EQ(build_file_group_descriptor(many).index_map.size(), 10001u);
}

TEST(VfileDescriptorTest, FieldsOfTheLayout) {
  const VfileGroup g{
      {"big", 5ull << 30, 1'700'000'000'000'000'000ull, 0, false},
      {"ro", 3, 0, 1, false},
      {"hidden", 3, 0, 2, false},
      {"both", 3, 0, 3 | 8, false},
      {"folder", 99, 0, 1, true},
  };
  const auto d = build_file_group_descriptor(g);
  ASSERT_EQ(descriptor_count(d.bytes), 5u);
  EXPECT_EQ(d.bytes[0], 5);
  const auto big = descriptor_entry(d.bytes, 0);
  EXPECT_EQ(big.flags, 0x80004064u);
  EXPECT_EQ(big.write_time, 133444736000000000ull);
  EXPECT_EQ(big.size, 5ull << 30);
  EXPECT_EQ(d.bytes[4 + 64], 1) << "nFileSizeHigh";
  EXPECT_EQ(d.bytes[4 + 68 + 3], 0x40) << "nFileSizeLow 0x40000000";
  EXPECT_EQ(big.attributes, 0x80u);
  EXPECT_EQ(descriptor_entry(d.bytes, 1).flags, 0x80004044u);
  EXPECT_EQ(descriptor_entry(d.bytes, 1).write_time, 0u);
  EXPECT_EQ(descriptor_entry(d.bytes, 1).attributes, 0x1u);
  EXPECT_EQ(descriptor_entry(d.bytes, 2).attributes, 0x2u);
  EXPECT_EQ(descriptor_entry(d.bytes, 3).attributes, 0x3u);
  EXPECT_EQ(descriptor_entry(d.bytes, 4).attributes, 0x10u);
  EXPECT_EQ(descriptor_entry(d.bytes, 4).size, 0u);
}

// ---- the stream and the data object ----

struct ObjectRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSource> src;
  std::shared_ptr<VfileRegistry> reg;
  VfileFormats formats{0xC101, 0xC102, 0xC103, 0xC104, 0xC105, 0xC106};
  std::vector<std::pair<std::uint32_t, std::uint16_t>> renders;
  std::unique_ptr<VirtualFileDataObject> obj;

  explicit ObjectRig(VfileGroup g)
      : src(std::make_shared<RecordingSource>(std::move(g))),
        reg(new_vfile_registry(9, src, kVfileReadTimeoutNs, kVfileGroupTimeoutNs, clock)) {
    obj = std::make_unique<VirtualFileDataObject>(
        formats, std::vector<std::uint32_t>{13, 0xC107, 0x10001},
        [this](std::uint32_t group, std::uint16_t f) -> std::optional<Bytes> {
          renders.emplace_back(group, f);
          if (f == 13) return Bytes{'h', 0, 'i', 0};
          return std::nullopt;
        },
        nullptr, std::array<std::uint8_t, 16>{1, 2, 3}, reg);
  }
  VfileGetResult get(std::uint16_t f, std::uint32_t tymed, std::int32_t lindex = -1,
                     bool monitor = false) {
    FormatEntry e{f, tymed, lindex};
    return obj->GetData(&e, VfileCaller{monitor, false});
  }
  std::shared_ptr<VirtualFileStream> stream(std::int32_t lindex) {
    auto r = get(formats.contents, kTymedIstream, lindex);
    EXPECT_EQ(r.code, kS_OK);
    auto* s = std::get_if<std::shared_ptr<VirtualFileStream>>(&r.medium.data);
    return s ? *s : nullptr;
  }
};

const VfileGroup kGroup{{"d", 0, 0, 0, true}, {"d/a", 1 << 20, 0, 0, false}, {"b", 5, 0, 0, false}};

TEST(VfileDataObjectTest, FormatsAndMedia) {
  ObjectRig rig(kGroup);
  const auto& f = rig.formats;
  struct Q {
    std::uint16_t format;
    std::uint32_t tymed;
    std::uint32_t want;
  };
  for (const auto& q :
       {Q{f.contents, kTymedHglobal, kDV_E_FORMATETC}, Q{f.contents, kTymedIstream, kS_OK},
        Q{f.contents, kTymedIstream | kTymedHglobal, kS_OK}, Q{f.descriptor, kTymedHglobal, kS_OK},
        Q{13, kTymedHglobal, kS_OK}, Q{0x1234, kTymedHglobal, kDV_E_FORMATETC}}) {
    FormatEntry e{q.format, q.tymed, -1};
    EXPECT_EQ(rig.obj->QueryGetData(&e), q.want) << q.format;
  }
  EXPECT_EQ(rig.obj->QueryGetData(nullptr), kE_POINTER);
  EXPECT_EQ(rig.obj->GetData(nullptr, {}).code, kE_POINTER);
  // The list: six own formats, then the peer's below 0x10000.
  const auto list = rig.obj->format_list();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[1], (FormatEntry{f.contents, kTymedIstream, -1}));
  EXPECT_EQ(list[5].format, f.owner_marker);
  EXPECT_EQ(list[7].format, 0xC107);
  std::uint32_t code = 0;
  EXPECT_EQ(rig.obj->EnumFormatEtc(2, &code), nullptr);
  EXPECT_EQ(code, kE_NOTIMPL);
  auto en = rig.obj->EnumFormatEtc(1, &code);
  ASSERT_TRUE(en);
  FormatEntry out[10];
  std::uint32_t fetched = 0;
  EXPECT_EQ(en->Skip(5), kS_OK);
  auto clone = en->Clone();
  EXPECT_EQ(en->Next(10, out, &fetched), kS_FALSE);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(en->Next(10, out, &fetched), kS_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(clone->Next(3, out, &fetched), kS_OK);
  EXPECT_EQ(out[0].format, f.owner_marker);
  EXPECT_EQ(en->Skip(100), kS_OK);
  EXPECT_EQ(en->Reset(), kS_OK);
  EXPECT_EQ(en->Next(1, nullptr, &fetched), kE_POINTER);
  EXPECT_EQ(en->Next(1, out, nullptr), kS_OK);
  // Fixed formats.
  EXPECT_EQ(std::get<Bytes>(rig.get(f.drop_effect, kTymedHglobal, -1, true).medium.data),
            (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(std::get<Bytes>(rig.get(f.history, kTymedHglobal).medium.data), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(std::get<Bytes>(rig.get(f.owner_marker, kTymedHglobal).medium.data).size(), 16u);
  EXPECT_EQ(rig.get(0xC107, kTymedHglobal).code, kDV_E_FORMATETC) << "rendered no bytes";
  EXPECT_EQ(rig.renders, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{9, 0xC107}}));
}

TEST(VfileDataObjectTest, TheMonitorGetsNeitherFilesNorImages) {
  ObjectRig rig(kGroup);
  EXPECT_EQ(rig.get(rig.formats.descriptor, kTymedHglobal, -1, true).code, kDV_E_FORMATETC);
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, 1, true).code, kDV_E_FORMATETC);
  EXPECT_EQ(rig.get(0xC107, kTymedHglobal, -1, true).code, kDV_E_FORMATETC);
  EXPECT_TRUE(rig.renders.empty());
  EXPECT_EQ(rig.get(13, kTymedHglobal, -1, true).code, kS_OK) << "text is served";
  EXPECT_EQ(rig.src->fetches, 0) << "the group was not fetched for the monitor";
}

TEST(VfileDataObjectTest, DescriptorOnceAndContentsByIndex) {
  ObjectRig rig(kGroup);
  const auto a = rig.get(rig.formats.descriptor, kTymedHglobal);
  const auto b = rig.get(rig.formats.descriptor, kTymedHglobal);
  ASSERT_EQ(a.code, kS_OK);
  EXPECT_EQ(std::get<Bytes>(a.medium.data), std::get<Bytes>(b.medium.data));
  EXPECT_EQ(rig.src->fetches, 1);
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, -1).code, kDV_E_LINDEX);
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, 0).code, kDV_E_LINDEX) << "a folder";
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, 3).code, kDV_E_LINDEX);
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, 2).code, kS_OK);
  EXPECT_EQ(rig.src->request_count(), 0u) << "no bytes fetched before a read";
  // No group: the network code, and nothing cached.
  ObjectRig none({});
  EXPECT_EQ(none.get(none.formats.descriptor, kTymedHglobal).code, 0x8007003Bu);
  EXPECT_EQ(none.get(none.formats.contents, kTymedIstream, 0).code, 0x8007003Bu);
}

TEST(VfileDataObjectTest, PasteOperations) {
  for (const auto& [result, kept] : {std::pair{kS_OK, 1u}, {kCancelledCode, 0u}}) {
    ObjectRig rig(kGroup);
    bool in = true, async = false;
    EXPECT_EQ(rig.obj->GetAsyncMode(&async), kS_OK);
    EXPECT_TRUE(async);
    EXPECT_EQ(rig.obj->InOperation(&in), kS_OK);
    EXPECT_FALSE(in);
    EXPECT_EQ(rig.obj->StartOperation(), kS_OK);
    EXPECT_EQ(rig.obj->InOperation(&in), kS_OK);
    EXPECT_TRUE(in);
    EXPECT_EQ(rig.reg->users(), 1u);
    {
      auto s = rig.stream(2);
      std::uint8_t buf[16];
      std::uint32_t n = 0;
      std::thread t([&] { EXPECT_EQ(s->Read(buf, 16, &n), kS_OK); });
      while (rig.src->request_count() == 0) std::this_thread::yield();
      push_whole(*rig.src->feed(0), 2, pattern(5));
      t.join();
      EXPECT_EQ(n, 5u);
    }
    EXPECT_EQ(rig.obj->EndOperation(result, 1), kS_OK);
    EXPECT_EQ(rig.reg->users(), 0u);
    EXPECT_EQ(rig.reg->bindings().size(), kept) << "the last file's job kept only on success";
    EXPECT_EQ(rig.obj->GetAsyncMode(nullptr), kE_POINTER);
  }
}

TEST(VfileStreamTest, ReadSeekStat) {
  ObjectRig rig(kGroup);
  auto s = rig.stream(1);  // d/a, 1 MiB
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint32_t n = 99;
  EXPECT_EQ(s->Read(buf.data(), 0, &n), kS_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(rig.src->request_count(), 0u) << "count 0 starts no job";
  EXPECT_EQ(s->Read(nullptr, 1, &n), kSTG_E_INVALIDPOINTER);
  std::thread t([&] { EXPECT_EQ(s->Read(buf.data(), 1 << 20, &n), kS_OK); });
  while (rig.src->request_count() == 0) std::this_thread::yield();
  (void)push_vfile_chunk(*rig.src->feed(0), 1, 0, pattern(65536));
  t.join();
  EXPECT_EQ(n, 65536u);
  EXPECT_EQ(s->position(), 65536u);
  struct Seek {
    std::int64_t move;
    std::uint32_t origin;
    std::uint32_t want;
    std::uint64_t position;
  };
  for (const auto& q :
       {Seek{-1, 0, kSTG_E_INVALIDFUNCTION, 65536}, Seek{0, 2, kS_OK, 1 << 20},
        Seek{10, 2, kS_OK, (1 << 20) + 10}, Seek{-20, 1, kS_OK, (1 << 20) - 10},
        Seek{5, 3, kSTG_E_INVALIDFUNCTION, (1 << 20) - 10},
        Seek{INT64_MIN, 1, kSTG_E_INVALIDFUNCTION, (1 << 20) - 10}, Seek{0, 0, kS_OK, 0}}) {
    std::uint64_t np = 12345;
    EXPECT_EQ(s->Seek(q.move, q.origin, &np), q.want) << q.move << " " << q.origin;
    EXPECT_EQ(s->position(), q.position) << q.move << " " << q.origin;
  }
  EXPECT_EQ(s->Seek(0, 2, nullptr), kS_OK);
  EXPECT_EQ(s->Read(buf.data(), 10, &n), kS_FALSE) << "at the size";
  EXPECT_EQ(s->Seek(10, 2, nullptr), kS_OK);
  EXPECT_EQ(s->Read(buf.data(), 10, &n), kS_FALSE) << "beyond the size";
  VirtualFileStream::Stat st;
  EXPECT_EQ(s->GetStat(&st), kS_OK);
  EXPECT_EQ(st.type, 2u);
  EXPECT_EQ(st.size, 1u << 20);
  EXPECT_EQ(s->GetStat(nullptr), kSTG_E_INVALIDPOINTER);
  EXPECT_EQ(s->Write(buf.data(), 1, &n), kSTG_E_ACCESSDENIED);
  EXPECT_EQ(s->SetSize(1), kSTG_E_ACCESSDENIED);
  EXPECT_EQ(s->LockRegion(), kSTG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Clone(), kE_NOTIMPL);
  // Released in the middle of the file: the job is cancelled.
  s.reset();
  EXPECT_EQ(rig.src->cancelled_jobs(), (std::vector<std::uint32_t>{2}));
}

TEST(VfileStreamTest, OneCancelledReadFailsEveryStreamOfTheGroup) {
  ObjectRig rig(kGroup);
  auto a = rig.stream(1);
  auto b = rig.stream(2);
  std::uint8_t buf[8];
  std::uint32_t n = 0;
  std::thread t([&] { EXPECT_EQ(a->Read(buf, 8, &n), kCancelledCode); });
  while (rig.src->request_count() == 0) std::this_thread::yield();
  finish_vfile_feed(*rig.src->feed(0), 0x0102, true);
  t.join();
  EXPECT_EQ(b->Read(buf, 8, &n), kCancelledCode);
  EXPECT_EQ(rig.get(rig.formats.contents, kTymedIstream, 2).code, kCancelledCode);
  EXPECT_EQ(rig.src->request_count(), 1u);
}

}  // namespace
}  // namespace zv::clipboard
