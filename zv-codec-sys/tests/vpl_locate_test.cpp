/*
 * Checks how the Intel video runtime is found, loaded and asked for a session, against a simulated
 * adapter table and emulated runtimes. The search tests install a table, call vpl_locate_runtime
 * and compare the ordered candidates and the notes that explain each source that gave nothing. The
 * dispatcher tests load a runtime by path and kind, open a session on an adapter index and read
 * back what the emulated runtime recorded. The installed table, the loaded runtimes and the status
 * variable outlive a single call, so tests undo the table and the variable and close the sessions
 * they open.
 */
#include "zv/codec_sys/vpl/locate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zv/codec_sys/dll_path.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/platform/module.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::codec_sys {
namespace {

namespace fs = std::filesystem;
using platform::AdapterTable;
using platform::AdapterValue;
using platform::DispatchRecord;
using platform::GraphicsAdapter;

// The folder picks the emulated variant while the file keeps the name a real runtime has, so
// variants with different exports can share one file name.
fs::path emu(const char* folder, std::string_view file) {
  return fs::path(ZV_EMU_RUNTIMES_DIR) / folder / file;
}

// Holds the simulated table for one test's scope. The destructor restores nullopt even when a
// fatal assertion returns early, so no table leaks into the next test.
struct SimulatedTable {
  explicit SimulatedTable(AdapterTable t) { platform::set_simulated_adapters(std::move(t)); }
  ~SimulatedTable() { platform::set_simulated_adapters(std::nullopt); }
};

// An adapter whose LUID, vendor and default device id match kQuery. The two key values and the
// driver store stay unset, so a test fills in just the sources it wants searched.
GraphicsAdapter intel(std::uint32_t device_id = 0x46a6) {
  GraphicsAdapter a;
  a.name = "Intel Iris Xe";
  a.vendor_id = 0x8086;
  a.device_id = device_id;
  a.luid_low = 0x1000;
  return a;
}

// LUID, vendor id and device id. The LUID selects the adapter row, while the vendor and device ids
// select dispatch records.
constexpr VplAdapterQuery kQuery{0x1000, 0x8086, 0x46a6};

TEST(VplPaths, TheDriversFormOfAPath) {
  // The explicit length 23 counts the literal's own terminator as well; without a length the view
  // would end at the leading NUL and be empty. NULs, blanks and trailing slashes go, inner slashes
  // stay.
  EXPECT_EQ(normalize_library_path(std::string_view("\0 /opt/intel/lib// \t\0\0", 23)),
            "/opt/intel/lib");
}

TEST(VplSearch, UnknownAdapterAndMissingSourcesAreNotes) {
  GraphicsAdapter bare = intel();
  SimulatedTable sim(AdapterTable{{bare}});
  const VplPathPolicy policy{"/usr/lib/x86_64-linux-gnu", {}};

  // No row has LUID 0x9999, so the three per-adapter sources get a single note between them. The
  // dispatch records are still consulted, because they are matched by vendor and device id.
  VplRuntimeSearch unknown = vpl_locate_runtime({0x9999, 0x8086, 0x46a6}, policy);
  EXPECT_TRUE(unknown.candidates.empty());
  EXPECT_EQ(unknown.notes,
            (std::vector<std::string>{
                "адаптера с номером 0x9999 нет в таблице адаптеров",
                "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]]): записей нет"}));

  VplRuntimeSearch none = vpl_locate_runtime(kQuery, policy);
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_EQ(none.notes,
            (std::vector<std::string>{
                "путь oneVPL адаптера в таблице адаптеров (vpl_key): значения нет",
                "путь Media SDK адаптера в таблице адаптеров (media_sdk_key): значения нет",
                "каталог драйвера адаптера (driver_store): путь не отдан",
                "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]]): записей нет"}));
}

TEST(VplSearch, SourcesInOrderWithDuplicatesAndRejections) {
  // The folders are real because the search drops paths whose file does not exist. Everything sits
  // under one root, which the policy below allows.
  testing::TempDir dir;
  const fs::path root = dir / "programs";
  const fs::path store = root / "store";
  for (const fs::path& d : {store, root / "d5", root / "d9", root / "d5b", root / "msdk"}) {
    fs::create_directories(d);
  }
  testing::write_file(store / "libmfx-gen.so.1.2", "x");
  testing::write_file(root / "d5" / "libmfxhw64.so.1", "x");
  testing::write_file(root / "d9" / "libmfx-gen.so.1.2", "x");
  testing::write_file(root / "d5b" / "LIBMFX-GEN.SO.1.2", "x");
  const std::string s = store.string();

  GraphicsAdapter a = intel();
  // The prefix is built with a length so that its NUL survives. The value names a folder, and the
  // search appends the runtime's file name to it.
  a.vpl_key.value = std::string("\0 ", 2) + s + "/ \0";  // padded with NULs and blanks
  a.media_sdk_key.value = (root / "msdk").string();      // the file is missing
  a.driver_store.value = s + "/";                        // holds the key's file again
  AdapterTable t{{a}};
  // Records are filtered by vendor and device id, then taken by falling merit, with table order
  // kept on a tie. Here the order is 9, 5 (d5), 5 (d5b), 3, 1, 0; the records with merit 99 and 10
  // never compete, since one has another vendor and the other has no device id.
  t.dispatch = {
      {0x8086, 0x46a6, 5, (root / "d5" / "libmfxhw64.so.1").string()},
      {0x8086, 0x46a6, 3, "/home/user/libmfx-gen.so.1.2"},                 // outside: rejected
      {0x1002, 0x46a6, 99, (root / "d9" / "libmfx-gen.so.1.2").string()},  // other vendor
      {0x8086, 0x46a6, 9, (root / "d9" / "libmfx-gen.so.1.2").string()},
      {0x8086, 0x46a6, 5, (root / "d5b" / "LIBMFX-GEN.SO.1.2").string()},  // equal merit
      {0x8086, 0x46a6, std::nullopt, s + "/libmfx-gen.so.1.2"},            // merit 0, duplicate
      {0x8086, std::nullopt, 10, (root / "d9" / "x").string()},            // no DeviceID
      {0x8086, 0x46a6, 1, (root / "d9" / "gone.so").string() + std::string("\0tail", 5)},
  };
  SimulatedTable sim(std::move(t));
  // Paths under the system library folder or a listed root are accepted; /home/user is under
  // neither.
  const VplPathPolicy policy{"/usr/lib/x86_64-linux-gnu", {root.string()}};
  VplRuntimeSearch r = vpl_locate_runtime(kQuery, policy);

  using K = VplRuntimeKind;
  using S = VplSource;
  // The adapter's key comes before the dispatch records whatever their merit. The merit 0 record
  // repeats the key's file and is dropped without a note. The upper-case name in d5b still counts
  // as Vpl, so the kind is told from the file name regardless of case.
  EXPECT_EQ(r.candidates,
            (std::vector<VplCandidate>{
                {s + "/libmfx-gen.so.1.2", K::Vpl, S::AdapterKeyVpl},
                {(root / "d9" / "libmfx-gen.so.1.2").string(), K::Vpl, S::Dispatch},
                {(root / "d5" / "libmfxhw64.so.1").string(), K::MediaSdk, S::Dispatch},
                {(root / "d5b" / "LIBMFX-GEN.SO.1.2").string(), K::Vpl, S::Dispatch},
            }));
  // Notes follow the search order too. The path of gone.so is cut at its embedded NUL, so "tail"
  // does not show. The driver store is searched last, and its one runtime is already a candidate,
  // so it is reported as holding none.
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "путь Media SDK адаптера в таблице адаптеров (media_sdk_key): файла " +
                             (root / "msdk" / "libmfxhw64.so.1").string() + " нет",
                         "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]]): "
                         "/home/user/libmfx-gen.so.1.2 "
                         "отвергнут — " +
                             std::string(kDllPathOutside),
                         "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]]): файла " +
                             (root / "d9" / "gone.so").string() + " нет",
                         "каталог драйвера адаптера (driver_store): в " + s + " рантайма нет",
                     }));
}

TEST(VplSearch, DispatchWithoutAnEntryForTheDevice) {
  AdapterTable t{{intel()}};
  // The table has a record, but for device 0x1234, so the note names the ids that were looked for
  // instead of saying that there are no records.
  t.dispatch = {{0x8086, 0x1234, 1, "/usr/lib/x86_64-linux-gnu/libmfxhw64.so.1"}};
  SimulatedTable sim(std::move(t));
  VplRuntimeSearch r = vpl_locate_runtime(kQuery, {"/usr/lib/x86_64-linux-gnu", {}});
  ASSERT_FALSE(r.notes.empty());
  EXPECT_EQ(r.notes.back(),
            "записи диспетчера Media SDK в таблице адаптеров ([[dispatch]]): записи для "
            "0x8086:0x46a6 нет");
}

TEST(VplSearch, KeyValueErrorsAreNotes) {
  GraphicsAdapter a = intel();
  a.vpl_key.error = "D3DKMTQueryAdapterInfo(QUERYREGISTRY): NTSTATUS 0xc0000001";
  a.driver_store.error = "отказ";
  SimulatedTable sim(AdapterTable{{a}});
  VplRuntimeSearch r = vpl_locate_runtime(kQuery, {"/usr/lib/x86_64-linux-gnu", {}});
  // Guards the indexing below: note 1 belongs to the media_sdk_key left unset, which puts the
  // driver store's error at index 2.
  ASSERT_GE(r.notes.size(), 3u);
  EXPECT_EQ(
      r.notes[0],
      "путь oneVPL адаптера в таблице адаптеров (vpl_key): D3DKMTQueryAdapterInfo(QUERYREGISTRY): "
      "NTSTATUS 0xc0000001");
  EXPECT_EQ(r.notes[2], "каталог драйвера адаптера (driver_store): отказ");
}

struct LastInit {
  std::string method;
  unsigned value = 0;
  unsigned version = 0;
};

// Opens the runtime once more and asks it which init function ran last and with what arguments.
// This relies on the new handle reaching the copy the dispatcher loaded, where the record is kept.
// The name is copied into the result while the module is still open.
LastInit last_init(const fs::path& runtime) {
  auto m = platform::LoadedModule::open(runtime.string());
  EXPECT_TRUE(m);
  auto fn =
      reinterpret_cast<const char* (*)(unsigned*, unsigned*)>(m->symbol("zv_emu_vpl_last_init"));
  LastInit r;
  r.method = fn(&r.value, &r.version);
  return r;
}

TEST(VplDispatcher, LoadsOnceAndOpensByTheKindsEntryPoint) {
  const fs::path gen = emu("vpl", kVplRuntimeFile);
  auto api = load_vpl_dispatcher(gen.string(), VplRuntimeKind::Vpl);
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ((*api)->path, gen.string());
  EXPECT_EQ(describe_vpl_init_exports(**api),
            "MFXInitialize=есть MFXInitEx=есть MFXInit=есть QueryPlatform=есть");
  auto again = load_vpl_dispatcher(gen.string(), VplRuntimeKind::Vpl);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *api);  // the same record

  auto s = vpl_open_session(**api, 2);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->method, VplInitMethod::MFXInitialize);
  EXPECT_EQ(last_init(gen).value, 2u);  // VendorImplID = the adapter index
  EXPECT_EQ((*api)->MFXClose(s->session), MFX_ERR_NONE);

  // Index 4 fails before any call into the runtime.
  auto out = vpl_open_session(**api, 4);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "адаптер #4 в таблице адаптеров — рантайм Intel адресует только 0…3");
  // Still the 2 left by the earlier session, which shows that the refused index never reached the
  // runtime.
  EXPECT_EQ(last_init(gen).value, 2u);

  const fs::path msdk = emu("vpl", kMediaSdkRuntimeFile);
  auto m = load_vpl_dispatcher(msdk.string(), VplRuntimeKind::MediaSdk);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(describe_vpl_init_exports(**m),
            "MFXInitialize=нет MFXInitEx=есть MFXInit=есть QueryPlatform=есть");
  // The expected values are tabulated because they do not grow evenly with the index: the low byte
  // is 2, 5 and 7 for adapters 0, 1 and 3.
  for (const auto& [index, impl] : {std::pair{0u, 0x302u}, {1u, 0x305u}, {3u, 0x307u}}) {
    auto ms = vpl_open_session(**m, index);
    ASSERT_TRUE(ms) << ms.error().message();
    EXPECT_EQ(ms->method, VplInitMethod::MFXInitEx);
    const LastInit li = last_init(msdk);
    EXPECT_EQ(li.method, "MFXInitEx");
    EXPECT_EQ(li.value, impl);
    EXPECT_EQ(li.version, 1u << 16);  // 1.0
    (*m)->MFXClose(ms->session);
  }
}

TEST(VplDispatcher, InitStatusesDecideTheSession) {
  const fs::path gen = emu("vpl", kVplRuntimeFile);
  auto api = load_vpl_dispatcher(gen.string(), VplRuntimeKind::Vpl);
  ASSERT_TRUE(api);
  ::setenv("ZV_VPL_EMU_INIT_STATUS", "-3", 1);
  auto failed = vpl_open_session(**api, 0);
  ::setenv("ZV_VPL_EMU_INIT_STATUS", "4", 1);  // a warning with a session is success
  auto warned = vpl_open_session(**api, 0);
  ::unsetenv("ZV_VPL_EMU_INIT_STATUS");
  // Checked only after the variable is cleared: a fatal assertion returns at once and would leave
  // the forced status in place for later tests.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MFXInitialize вернул MFX_ERR_UNSUPPORTED (-3)");
  ASSERT_TRUE(warned);
  (*api)->MFXClose(warned->session);
}

TEST(VplDispatcher, BrokenRuntimesLeaveNothingListed) {
  const fs::path noreset = emu("vpl-noreset", kVplRuntimeFile);
  // The second pass must give the same error, so a failed load may not leave a record that the
  // next call would return.
  for (int i = 0; i < 2; ++i) {  // tried afresh each time
    auto r = load_vpl_dispatcher(noreset.string(), VplRuntimeKind::Vpl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "в " + noreset.string() + " нет экспорта MFXVideoENCODE_Reset");
  }
  const fs::path noinit = emu("vpl-noinit", kVplRuntimeFile);
  auto n = load_vpl_dispatcher(noinit.string(), VplRuntimeKind::Vpl);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "в " + noinit.string() + " нет ни MFXInitialize, ни MFXInitEx, ни MFXInit");

  auto missing = load_vpl_dispatcher("/nonexistent/libmfx-gen.so.1.2", VplRuntimeKind::Vpl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "не удалось загрузить /nonexistent/libmfx-gen.so.1.2: HRESULT 0x8007007e");

  // A Media SDK runtime that exports only MFXInitialize loads, but opens no session.
  const fs::path only = emu("vpl-msdk-initialize", kMediaSdkRuntimeFile);
  auto o = load_vpl_dispatcher(only.string(), VplRuntimeKind::MediaSdk);
  ASSERT_TRUE(o) << o.error().message();
  auto s = vpl_open_session(**o, 0);
  ASSERT_FALSE(s);
  // The kind limits which entry points are tried: MFXInitialize is exported here but not used for
  // a Media SDK runtime. The vpl-noinit runtime above fails earlier, at load, because it has none
  // of the three functions.
  EXPECT_EQ(s.error().kind, VplLoadError::Kind::NoInitFunction);
}

// Debian's Media SDK runtime, a real peer: found in the system library folder, loaded and
// asked for a session, which it refuses without an Intel GPU.
TEST(VplDispatcher, DebiansMediaSdkRuntimeIsFoundLoadedAndRefuses) {
  const fs::path real = fs::path(platform::kSystemLibraryFolder) / kMediaSdkRuntimeFile;
  if (!fs::is_regular_file(real)) GTEST_SKIP() << real << " is not installed (libmfx1)";
  GraphicsAdapter a = intel();
  // Only the driver store is filled in, so the one expected candidate must come from it. The
  // folder is also the policy's system folder, so no extra root is needed.
  a.driver_store.value = std::string(platform::kSystemLibraryFolder);
  SimulatedTable sim(AdapterTable{{a}});
  VplRuntimeSearch r =
      vpl_locate_runtime(kQuery, {std::string(platform::kSystemLibraryFolder), {}});
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0],
            (VplCandidate{real.string(), VplRuntimeKind::MediaSdk, VplSource::DriverStore}));
  auto api = load_vpl_dispatcher(r.candidates[0].path, r.candidates[0].kind);
  ASSERT_TRUE(api) << api.error().message();
  auto s = vpl_open_session(**api, 0);
  // A session means that the refusal cannot be tested here; it is closed before the skip, which
  // returns from the test.
  if (s) {
    (*api)->MFXClose(s->session);
    GTEST_SKIP() << "this machine has an Intel GPU";
  }
  EXPECT_EQ(s.error().kind, VplLoadError::Kind::InitFailed);
  EXPECT_EQ(s.error().method, VplInitMethod::MFXInitEx);
  EXPECT_LT(s.error().status, 0);
}

TEST(VplLoadErrorText, Variants) {
  VplLoadError e{VplLoadError::Kind::InitFailed};
  e.method = VplInitMethod::MFXInitEx;
  e.status = 8;
  // A status without a known name is printed as a bare number, whereas -3 above comes with its
  // name.
  EXPECT_EQ(e.message(), "MFXInitEx вернул mfxStatus 8");
  // A default-constructed error already has a meaning of its own: the runtime exists only on
  // Windows.
  EXPECT_EQ(VplLoadError{}.message(), "рантайм Intel есть только на Windows");
}

}  // namespace
}  // namespace zv::codec_sys
