// NVML access over the stand-in library, loaded through the real module loader: loading and
// its failures, the call layer's texts and list queries, opening the one device and choosing
// its clock range, locking and the resets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_nvml_env.hpp"
#include "floor_fakes.hpp"
#include "service/nvml/nvml_api.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The symbolic name comes from the number alone, and the library's own text follows only when
// there is one. Numbers without a known name, such as 22 and 999, share NVML_ERROR_UNKNOWN but
// keep their value in the brackets.
TEST(NvmlText, ErrorTextsAndBufferTexts) {
  EXPECT_EQ(nvml_error_text({"Not Supported", 3}), "NVML_ERROR_NOT_SUPPORTED (3): Not Supported");
  EXPECT_EQ(nvml_error_text({"", 7}), "NVML_ERROR_INSUFFICIENT_SIZE (7)");
  EXPECT_EQ(nvml_error_text({"x", 0}), "NVML_SUCCESS (0): x");
  EXPECT_EQ(nvml_error_text({"x", 21}), "NVML_ERROR_NO_DATA (21): x");
  EXPECT_EQ(nvml_error_text({"", 22}), "NVML_ERROR_UNKNOWN (22)");
  EXPECT_EQ(nvml_error_text({"", 999}), "NVML_ERROR_UNKNOWN (999)");

  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal. A view made from a plain char pointer would end
  // at the first zero byte, and the cut would never be exercised.
  EXPECT_EQ(nvml_buffer_text("abc\0def"sv), "abc");
  EXPECT_EQ(nvml_buffer_text("\0abc"sv), "");
  EXPECT_EQ(nvml_buffer_text("whole"sv), "whole");
  // The literal is split because b is a hex digit: written together, \xffb would be read as one
  // escape.
  EXPECT_EQ(nvml_buffer_text("a\xff"
                             "b\0"sv),
            "a\uFFFDb");
  // The first two bytes form a whole letter. The third only begins another one, so it becomes a
  // single replacement character.
  EXPECT_EQ(nvml_buffer_text("\xd0\xb3\xd0"sv), "г\uFFFD") << "a cut-off character at the end";
}

TEST(NvmlLoad, SystemLibraryAbsentHere) {
  // The failure can be seen only where the real library is absent, so a machine that has it in one
  // of these folders skips the test.
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / kNvmlLibraryName))
      GTEST_SKIP() << "this machine has the NVIDIA library in " << dir;
  }
  const auto r = load_nvml();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "no_nvml");
  EXPECT_EQ(r.error().kind, FailureKind::Permanent);
  EXPECT_THAT(r.error().detail,
              HasSubstr("libnvidia-ml.so.1 в системных каталогах библиотек: No such file"));

  // A backend over it is off for good, and a worker logs it once.
  NvmlClockBackend backend([] { return load_nvml(); });
  // Opening and the reset by bus id both pass on the loader's own reason, so a caller sees the
  // same "no_nvml" by either route.
  const auto open = backend.open_device(0, 0);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().reason, "no_nvml");
  EXPECT_EQ(backend.reset_clocks_by_bus_id("0000:01:00.0").error().reason, "no_nvml");
}

TEST(NvmlLoad, MissingEntryPoints) {
  FakeNvml fake;
  // One missing required entry point fails the whole load, and the detail is the bare name of that
  // function.
  const auto nosym = load_nvml_from(ZV_FAKE_NVML_NOSYM);
  ASSERT_FALSE(nosym);
  EXPECT_EQ(nosym.error(),
            (NvmlFailure{"nvmlDeviceResetGpuLockedClocks", "no_symbol", FailureKind::Permanent}));

  // The memory-clock list is optional: the library loads, and the query answers "not found".
  const auto nomem = load_nvml_from(ZV_FAKE_NVML_NOMEM);
  ASSERT_TRUE(nomem) << nomem.error().message();
  ASSERT_TRUE((*nomem)->init());
  const auto dev = (*nomem)->handle_by_index(0);
  ASSERT_TRUE(dev);
  // The absent function answers in the shape of an ordinary library error, so code that picks
  // clocks can treat it like any failed query. FallbackWithoutTheMemoryClockList relies on this.
  EXPECT_EQ((*nomem)->supported_memory_clocks(*dev).error(), (NvmlError{"", 13}));

  const auto missing = load_nvml_from("/nonexistent/libnvidia-ml.so.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "no_nvml");
  EXPECT_THAT(missing.error().detail, HasSubstr("/nonexistent/libnvidia-ml.so.1: No such file"));
}

TEST(NvmlApiCalls, ListQueries) {
  FakeNvml fake;
  auto api = load_nvml_from(ZV_FAKE_NVML);
  ASSERT_TRUE(api);
  ASSERT_TRUE((*api)->init());
  const auto dev = *(*api)->handle_by_index(0);

  // Setting a script also starts a new call log, so the init above is not among the calls counted
  // below.
  fake.script("mem_clocks 7001,5001,405\n");
  EXPECT_EQ((*api)->supported_memory_clocks(dev), (std::vector<std::uint32_t>{7001, 5001, 405}));
  EXPECT_EQ(fake.calls().size(), 2u) << "a size query, then the filled list";

  struct Case {
    const char* script;
    std::size_t calls;
  };
  // A list that keeps being reported as too small ends in code 7, insufficient size, instead of a
  // loop. A claim of 3 entries is retried up to three calls in all, while 5000 and 0 are given up
  // after the size query.
  for (const Case c :
       {Case{"list_claim 3\n", 3}, Case{"list_claim 5000\n", 1}, Case{"list_claim 0\n", 1}}) {
    fake.script(c.script);
    EXPECT_EQ((*api)->supported_memory_clocks(dev).error(), (NvmlError{"", 7})) << c.script;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.script;
  }
  fake.script("mem_clocks_rc 3\n");
  EXPECT_EQ((*api)->supported_memory_clocks(dev).error(), (NvmlError{"Not Supported", 3}));
  // An empty list is a success with no entries, unlike the claimed size of 0 above, which is an
  // error.
  fake.script("mem_clocks \n");
  EXPECT_EQ((*api)->supported_memory_clocks(dev), std::vector<std::uint32_t>{});

  // A bus id with a zero byte never reaches the library.
  fake.script("");
  // The explicit length of 8 keeps the zero byte inside the string: four digits, the zero and
  // ":01". As a C string the library would see only "0000" and might look up something else, so
  // the call is refused with code 2, invalid argument.
  EXPECT_EQ((*api)->handle_by_bus_id(std::string("0000\0:01", 8)).error(), (NvmlError{"", 2}));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(NvmlBackend, OpensTheOneDevice) {
  FakeNvml fake;
  auto backend = FakeNvml::backend();
  // Zero for either wanted clock means it is not configured, so both ends of the range come from
  // the device.
  const auto info = backend->open_device(0, 0);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "NVIDIA Fake RTX");
  EXPECT_EQ(info->bus_id, "0000:01:00.0");
  EXPECT_EQ(info->driver, "555.42.02");
  EXPECT_EQ(info->min_mhz, 1500u);
  EXPECT_EQ(info->max_mhz, 2100u);
  EXPECT_EQ(info->min_src, "app_default");
  // List queries leave lines in this log, so a lone init also shows that the application default
  // was enough and no fallback list was read.
  EXPECT_THAT(fake.calls(), ElementsAre("init"));

  // Opening again starts afresh; closing shuts the library down once.
  fake.script("legacy_bus 1\nbus0 0000:0A:00.0\n");
  EXPECT_EQ(backend->open_device(0, 0)->bus_id, "0000:0A:00.0") << "the legacy field";
  backend->close_device();
  backend->close_device();
  // Opening over an open device first shuts the old session down, which gives the leading
  // shutdown. The two closes add just one more, since the second finds nothing open.
  EXPECT_THAT(fake.calls(), ElementsAre("shutdown", "init", "shutdown"));
}

TEST(NvmlBackend, OpenFailures) {
  struct Case {
    const char* script;
    std::string_view reason;
    std::string detail;
    bool shut_down;  // init succeeded, so the failure shuts the library down again
  };
  // Every failure to open is PerSession, whatever its cause, so it is not final for later
  // sessions. A default minimum equal to the device's own maximum of 2100 is refused, whereas
  // ClockRange accepts the same equality when the maximum was configured.
  const Case cases[] = {
      {"init_rc 9\n", "init_failed", "NVML_ERROR_DRIVER_NOT_LOADED (9): Unknown Error", false},
      {"count_rc 15\n", "init_failed", "NVML_ERROR_GPU_IS_LOST (15): GPU is lost", true},
      {"devices 0\n", "no_device", "устройств NVML: 0", true},
      {"devices 2\n", "multi_device",
       "устройств NVML: 2 — какое из них у адаптера сессии, не выбирается", true},
      {"handle_rc 42\n", "init_failed", "NVML_ERROR_UNKNOWN (42)", true},
      {"max_rc 3\n", "no_max_clock",
       "GetMaxClockInfo(GRAPHICS) не поддерживается — задайте warm_nvml_max_mhz", true},
      {"app_default 2100\n", "min_not_below_max",
       "базовая частота 2100 равна максимуму: min = max не ставится", true},
      {"app_default_rc 3\nmem_clocks_rc 3\nmem_current_rc 3\n", "no_min_clock",
       "APP_CLOCK_DEFAULT и запасной минимум недоступны — задайте warm_nvml_min_mhz", true},
  };
  for (const auto& c : cases) {
    FakeNvml fake;
    fake.script(c.script);
    auto backend = FakeNvml::backend();
    const auto r = backend->open_device(0, 0);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), (NvmlFailure{c.detail, c.reason, FailureKind::PerSession})) << c.script;
    // The emptiness check comes first because back() on an empty list is undefined. After a failed
    // init the log does not end in a shutdown, as there is no session to close.
    EXPECT_EQ(!fake.calls().empty() && fake.calls().back() == "shutdown", c.shut_down) << c.script;
    EXPECT_FALSE(backend->is_open());
  }
}

// Each case opens the device with configured clocks, where 0 means unset, and checks the resulting
// range, the source of its minimum and what was logged. A configured value wins over the device's,
// but neither end may pass the device's maximum when that is known.
TEST(NvmlBackend, ClockRange) {
  struct Case {
    const char* name;
    const char* script;
    std::uint32_t want_min, want_max;
    std::uint32_t min, max;
    std::string_view src;
    const char* log;  // a line the choice logs, or ""
  };
  // With no application default, the minimum comes from the graphics clocks listed for the highest
  // memory clock, here 7001. The limit is three quarters of the maximum, 2100 * 0.75 = 1575, and
  // the highest listed clock not above it is 1500.
  const char* kFallback =
      "app_default_rc 3\nmem_clocks 7001,0,5001\ngfx_7001 2100,1900,1500,1200,300\n";
  // The fallback cases sit on the edges of that rule. 1575 itself is allowed at a maximum of 2100,
  // and 2101 * 0.75 = 1575.75 rounds up, which lets 1576 in. When the memory clock list fails, or
  // its highest entry has no graphics list, the list of the current memory clock is used: at 5001
  // it offers 1000 and 800, and 1000 is taken.
  const Case cases[] = {
      {"device defaults", "", 0, 0, 1500, 2100, "app_default", ""},
      {"configured maximum above the device's", "", 0, 2500, 1500, 2100, "app_default",
       "warm_nvml_max_mhz выше максимума устройства — зажат до него want_mhz=2500 "
       "device_max_mhz=2100"},
      {"configured maximum below the device's", "", 0, 1800, 1500, 1800, "app_default", ""},
      {"configured minimum above the maximum", "", 3000, 0, 2100, 2100, "config",
       "пол выше потолка — зажат до потолка min_mhz=3000 max_mhz=2100"},
      {"configured both", "", 1200, 1900, 1200, 1900, "config", ""},
      {"default equal to a configured maximum", "app_default 2100\n", 0, 2100, 2100, 2100,
       "app_default", ""},
      {"maximum unknown but configured", "max_rc 3\n", 0, 1800, 1500, 1800, "app_default", ""},
      {"fallback: three quarters of the maximum", kFallback, 0, 0, 1500, 2100, "supported_75",
       "запасной минимум из поддерживаемых частот min_mhz=1500 max_mhz=2100 "
       "min_src=\"supported_75\""},
      {"a zero default counts as none", "app_default 0\nmem_clocks 7001\ngfx_7001 1575,1576\n", 0,
       2100, 1575, 2100, "supported_75", ""},
      {"limit rounds to nearest", "app_default_rc 3\nmax 2101\nmem_clocks 7001\ngfx_7001 1576\n", 0,
       0, 1576, 2101, "supported_75", ""},
      {"fallback at the current memory clock",
       "app_default_rc 3\nmem_clocks_rc 3\nmem_current 5001\ngfx_5001 1000,800\n", 0, 0, 1000, 2100,
       "supported_75", ""},
      {"highest memory clock has no graphics list",
       "app_default_rc 3\nmem_clocks 7001\nmem_current 5001\ngfx_5001 900\n", 0, 0, 900, 2100,
       "supported_75", ""},
  };
  for (const auto& c : cases) {
    FakeNvml fake;
    fake.script(c.script);
    LogCapture logs;
    auto backend = FakeNvml::backend();
    const auto r = backend->open_device(c.want_min, c.want_max);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->min_mhz, c.min) << c.name;
    EXPECT_EQ(r->max_mhz, c.max) << c.name;
    EXPECT_EQ(r->min_src, c.src) << c.name;
    // An empty string stands for no warning at all. Several such cases do use the fallback, so the
    // line announcing it must not be logged as a warning.
    if (*c.log) {
      EXPECT_EQ(logs.count(c.log), 1u) << c.name << "\n" << logs.all();
    } else {
      EXPECT_EQ(logs.count("WARN"), 0u) << c.name << "\n" << logs.all();
    }
  }
}

TEST(NvmlBackend, FallbackWithoutTheMemoryClockList) {
  FakeNvml fake;
  // The library lacks the memory clock list altogether, so the current memory clock, 7001, has to
  // lead to the graphics list. Of 2100 and 1500 only the latter is within the limit of 1575.
  fake.script("app_default_rc 3\nmem_current 7001\ngfx_7001 2100,1500\n");
  auto backend = FakeNvml::backend(ZV_FAKE_NVML_NOMEM);
  const auto r = backend->open_device(0, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->min_mhz, 1500u);
  EXPECT_EQ(r->min_src, "supported_75");
}

TEST(NvmlBackend, LockAndResetResults) {
  struct Case {
    const char* script;
    std::string_view reason;
    FailureKind kind;
    std::string detail;
  };
  const Case locks[] = {
      {"lock_rc 3\n", "not_supported", FailureKind::Permanent,
       "NVML_ERROR_NOT_SUPPORTED (3): Not Supported"},
      {"lock_rc 4\n", "no_permission", FailureKind::Permanent,
       "NVML_ERROR_NO_PERMISSION (4): Insufficient Permissions"},
      {"lock_rc 15\n", "nvml_error", FailureKind::Transient,
       "NVML_ERROR_GPU_IS_LOST (15): GPU is lost"},
  };
  FakeNvml fake;
  auto backend = FakeNvml::backend();
  // Before the device is opened, both calls are refused with a Transient failure, since a later
  // open can cure it.
  EXPECT_EQ(backend->lock_clocks(1, 2).error(),
            (NvmlFailure{"NVML не открыт", "not_open", FailureKind::Transient}));
  EXPECT_EQ(backend->reset_clocks().error().reason, "not_open");
  ASSERT_TRUE(backend->open_device(0, 0));
  // All three errors hit the same open backend, and the lock after them succeeds. A Permanent
  // result is therefore only a report to the caller: the backend does not remember it or refuse
  // later calls.
  for (const auto& c : locks) {
    fake.script(c.script);
    EXPECT_EQ(backend->lock_clocks(1500, 2100).error(), (NvmlFailure{c.detail, c.reason, c.kind}))
        << c.script;
  }
  fake.script("");
  EXPECT_TRUE(backend->lock_clocks(1500, 2100));
  EXPECT_TRUE(backend->reset_clocks());
  fake.script("reset_rc 4\n");
  // Code 4 is judged by the operation: a refused lock is Permanent with "no_permission", but a
  // refused reset of the open device stays Transient with "nvml_error".
  EXPECT_EQ(backend->reset_clocks().error(),
            (NvmlFailure{"NVML_ERROR_NO_PERMISSION (4): Insufficient Permissions", "nvml_error",
                         FailureKind::Transient}));
  EXPECT_THAT(fake.calls(), ElementsAre("reset 0000:01:00.0 4"));
}

TEST(NvmlBackend, ResetByBusId) {
  struct Case {
    const char* name;
    const char* script;
    std::string bus_id;
    // The exact calls in order. A number at the end of an entry is the error code the library
    // returned; it is absent when the call succeeded.
    std::vector<std::string> calls;
    std::optional<NvmlFailure> failure;
  };
  // Without an open device, the reset makes a session of its own: init, lookup by bus id, reset,
  // shutdown. An unknown or empty id falls back to the device only if it is the sole one; with
  // two, resetting either could hit the wrong card, so the call fails. Other lookup errors do not
  // fall back. Codes 3 and 4 from the reset are both Permanent under "no_permission", and a failed
  // init is Transient here, not PerSession as in open_device.
  const Case cases[] = {
      {"the second of two devices",
       "devices 2\n",
       "0000:02:00.0",
       {"init", "by_bus 0000:02:00.0", "reset 0000:02:00.0", "shutdown"},
       std::nullopt},
      {"unknown bus id, one device",
       "",
       "0000:77:00.0",
       {"init", "by_bus 0000:77:00.0 6", "reset 0000:01:00.0", "shutdown"},
       std::nullopt},
      {"no bus id, one device", "", "", {"init", "reset 0000:01:00.0", "shutdown"}, std::nullopt},
      {"unknown bus id, two devices",
       "devices 2\n",
       "0000:77:00.0",
       {"init", "by_bus 0000:77:00.0 6", "shutdown"},
       NvmlFailure{"NVML_ERROR_NOT_FOUND (6): bus id неизвестен, устройств 2", "nvml_error",
                   FailureKind::Transient}},
      {"not supported",
       "reset_rc 3\n",
       "0000:01:00.0",
       {"init", "by_bus 0000:01:00.0", "reset 0000:01:00.0 3", "shutdown"},
       NvmlFailure{"NVML_ERROR_NOT_SUPPORTED (3): Not Supported", "no_permission",
                   FailureKind::Permanent}},
      {"no permission",
       "reset_rc 4\n",
       "0000:01:00.0",
       {"init", "by_bus 0000:01:00.0", "reset 0000:01:00.0 4", "shutdown"},
       NvmlFailure{"NVML_ERROR_NO_PERMISSION (4): Insufficient Permissions", "no_permission",
                   FailureKind::Permanent}},
      {"other lookup error",
       "by_bus_rc 15\n",
       "0000:01:00.0",
       {"init", "by_bus 0000:01:00.0 15", "shutdown"},
       NvmlFailure{"NVML_ERROR_GPU_IS_LOST (15): GPU is lost", "nvml_error",
                   FailureKind::Transient}},
      {"init fails",
       "init_rc 9\n",
       "0000:01:00.0",
       {"init 9"},
       NvmlFailure{"NVML_ERROR_DRIVER_NOT_LOADED (9): Unknown Error", "init_failed",
                   FailureKind::Transient}},
  };
  for (const auto& c : cases) {
    FakeNvml fake;
    fake.script(c.script);
    auto backend = FakeNvml::backend();
    const auto r = backend->reset_clocks_by_bus_id(c.bus_id);
    if (c.failure) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
    // Comparing the whole list proves that each session that was started is shut down on the
    // failing paths too, and that a failed init is followed by nothing.
    EXPECT_EQ(fake.calls(), c.calls) << c.name;
    EXPECT_FALSE(backend->is_open()) << c.name;
  }

  // With the device open, its handle is used without a session of its own.
  FakeNvml fake;
  auto backend = FakeNvml::backend();
  ASSERT_TRUE(backend->open_device(0, 0));
  // Clears the init of the opening from the log, so that only the reset's own calls remain.
  fake.script("");
  // The id given differs from the open device's, yet 0000:01:00.0 is reset: no lookup is made
  // while a device is open.
  EXPECT_TRUE(backend->reset_clocks_by_bus_id("0000:99:00.0"));
  EXPECT_THAT(fake.calls(), ElementsAre("reset 0000:01:00.0"));
}

}  // namespace
}  // namespace zv::host::service
