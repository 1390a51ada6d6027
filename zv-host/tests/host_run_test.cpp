// The interactive host run: the accept loop gets the in-process link with its channels, the
// captured size and the stream, and the pipeline's encode thread is stopped through the link
// afterwards; a channel set taken before is an internal error; the GPU floor's context only
// for "nvml" with a window; the metrics export's console line; and the real program under
// Xvfb, ended by --seconds and by SIGINT, with its closing lines and CSV files.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "run/host_run.hpp"
#include "service/session/tests/test_viewer.hpp"
#include "zv/platform/graphics_adapters.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/host_child.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/sys_tree.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostRun, GpuFloorOnlyForNvmlWithAWindow) {
  app::ResolvedVideo v;
  const fs::path dir = "/data";
  EXPECT_FALSE(new_gpu_floor(v, dir, "openh264"));  // warm off
  v.warm = app::WarmMode::Activity;
  EXPECT_FALSE(new_gpu_floor(v, dir, "openh264"));
  v.warm = app::WarmMode::Nvml;
  v.warm_window_ms = 0;
  EXPECT_FALSE(new_gpu_floor(v, dir, "openh264"));
  v.warm_window_ms = 3000;
  EXPECT_FALSE(new_gpu_floor(v, std::nullopt, "openh264"));  // no user data folder
  const auto f = new_gpu_floor(v, dir, "nvenc");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->marker, dir / "gpu-floor.json");
  EXPECT_EQ(f->encoder, "nvenc");
}

TEST(HostRun, MetricsExportLine) {
  zv::testing::TempDir dir;
  std::vector<std::string> lines;
  const auto print = [&](std::string_view l) { lines.emplace_back(l); };
  app::ResolvedMetrics m;
  m.csv_path = dir.path();  // the hub keeps per-frame records only for an export
  auto hub = app::metrics_new(m);
  ASSERT_TRUE(app::metrics_push_event(*hub, app::FrameTimings{}));
  dump_metrics_at_exit({}, *hub, print);  // no folder: nothing
  EXPECT_TRUE(lines.empty());
  dump_metrics_at_exit(dir.path(), *hub, print);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("метрики: {} и {}", (dir.path() / "zv-host.csv").string(),
                                  (dir.path() / "zv-host.summary.csv").string()));
  m.frames_csv = false;
  auto summary_only = app::metrics_new(m);
  ASSERT_TRUE(app::metrics_push_event(*summary_only, app::FrameTimings{}));
  lines.clear();
  dump_metrics_at_exit(dir.path(), *summary_only, print);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("метрики: {}", (dir.path() / "zv-host.summary.csv").string()));
  // A folder that cannot be written: no line, the caller goes on.
  lines.clear();
  dump_metrics_at_exit("/proc/no-such-folder", *hub, print);
  EXPECT_TRUE(lines.empty());
}

TEST(HostRunOnX, AcceptLoopGetsTheLinkAndThePipelineStopsAfterIt) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::TempDir dir;
  app::ResolvedConfig config = app::config_defaults();
  config.video.fps = 30;
  PipelineOptions options;
  options.x_display = x.display();
  options.data_dir = dir.path();
  auto p = start_media_pipeline(config, 0, options);
  ASSERT_TRUE(p) << p.error().message();
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2, .blocking = 1});
  ASSERT_TRUE(rt);

  const auto inputs = [&] {
    HostRunInputs in;
    in.pipeline = &*p;
    in.x_display = x.display();
    in.config = config;
    in.run_limit_s = 1;
    in.metrics = app::metrics_new(config.metrics);
    in.stop = std::make_shared<StopFlag>();
    return in;
  };

  // A channel set taken before: an internal fault, and the accept loop never runs.
  bool ran = false;
  auto taken = inputs();
  taken.take_channels_first = true;
  auto refused = runtime::block_on(
      *rt,
      run_host_async(std::move(taken),
                     [&](AcceptLoopInputs) -> runtime::Task<std::expected<RunSummary, HostError>> {
                       ran = true;
                       co_return RunSummary{};
                     }));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.error().kind, HostError::Kind::Internal);
  EXPECT_EQ(refused.error().message(), "внутренняя ошибка: каналы агента уже забраны");
  EXPECT_FALSE(p->encode_thread->joinable());  // stopped through the link all the same
}

TEST(HostRunOnX, AcceptLoopServesUntilStoppedThenTheEncodeThreadEnds) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::TempDir dir;
  app::ResolvedConfig config = app::config_defaults();
  config.video.fps = 30;
  PipelineOptions options;
  options.x_display = x.display();
  options.data_dir = dir.path();
  auto p = start_media_pipeline(config, 0, options);
  ASSERT_TRUE(p) << p.error().message();
  auto rt = runtime::Runtime::start({.name = "zv-test-rt", .workers = 2, .blocking = 1});
  ASSERT_TRUE(rt);

  HostRunInputs in;
  in.pipeline = &*p;
  in.x_display = x.display();
  in.config = config;
  in.metrics = app::metrics_new(config.metrics);
  in.stop = std::make_shared<StopFlag>();
  auto stop = in.stop;
  std::optional<AcceptLoopInputs> seen;
  std::string kind, encoder;
  auto result = runtime::block_on(
      *rt, run_host_async(
               std::move(in),
               [&](AcceptLoopInputs a) -> runtime::Task<std::expected<RunSummary, HostError>> {
                 // A session streams for a moment, then Ctrl+C comes.
                 (void)a.channels.commands->try_send(
                     proto::AgentCommand{proto::agent_cmd::SetStreaming{true}});
                 bool got_slice = false;
                 for (int i = 0; i < 200 && !got_slice; ++i) {
                   got_slice = static_cast<bool>(a.channels.slices->try_recv());
                   co_await runtime::timer(10ms);
                 }
                 EXPECT_TRUE(got_slice);
                 stop->set();
                 co_await a.stop->wait();
                 kind = a.link->kind();
                 encoder = a.link->encoder_name();
                 seen = std::move(a);
                 co_return RunSummary{.sessions = 1};
               }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->sessions, 1u);
  EXPECT_GE(result->frames, 1u);  // the encode loop's count
  ASSERT_TRUE(seen);
  EXPECT_EQ(kind, "in-process");
  EXPECT_EQ(encoder, "openh264");
  EXPECT_EQ(seen->width, 320u);
  EXPECT_EQ(seen->height, 200u);
  EXPECT_EQ(seen->stream, p->stream);
  EXPECT_FALSE(seen->gpu_floor);
  EXPECT_FALSE(seen->channels.input.closed());  // the injection thread was running
  EXPECT_TRUE(p->slices->closed());             // the encode thread has ended
  // The link stopped the whole media pipeline, not only its encode thread.
  EXPECT_FALSE(p->capture);
  EXPECT_FALSE(p->encode_thread);
}

// The real program under Xvfb.
struct HostProcess {
  zv::testing::TempDir dir;
  std::vector<std::string> env;
  explicit HostProcess(const std::string& display) {
    env = {"DISPLAY=" + display, "HOME=" + dir.path().string(),
           "ZV_DATA_DIR=" + (dir.path() / "data").string(),
           "ZV_AUTH_IDENTITY_PATH=" + (dir.path() / "identity-host.key").string(),
           "ZV_VIDEO_FPS=30"};
  }
  // Every run listens on a port of its own: tests run side by side, and two hosts on the
  // default port would refuse each other ("Address already in use").
  std::optional<zv::testing::ChildProcess> spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {ZV_HOST_BIN, "--listen", "127.0.0.1:0"});
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.merge_stderr = true;  // the log's lines in order with the output's
    opt.env = env;
    return zv::testing::ChildProcess::spawn(args, opt);
  }
  // The emulated vendor runtimes of `variant` (a folder of tests/support/runtimes) on the
  // library path. libx265 behind them keeps buffers its close never frees, which the leak check
  // of the sanitizer builds leaves out.
  void use_emulated_runtime(const std::string& variant) {
    env.push_back("LD_LIBRARY_PATH=" + (fs::path(ZV_EMU_RUNTIMES_DIR) / variant).string());
    zv::testing::write_file(dir.path() / "lsan.supp", "leak:libx265.so\n");
    env.push_back("LSAN_OPTIONS=suppressions=" + (dir.path() / "lsan.supp").string());
  }
};

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Reads the child's lines into `lines` until it ends (at most `limit`), then what is left;
// its exit code, or none when it is still running.
std::optional<int> read_until_exit(zv::testing::ChildProcess& c, std::vector<std::string>& lines,
                                   std::chrono::seconds limit) {
  std::optional<int> code;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!code && std::chrono::steady_clock::now() < until) {
    if (auto l = c.read_line(500ms))
      lines.push_back(*l);
    else
      code = c.wait(0ms);
  }
  while (auto l = c.read_line(200ms)) lines.push_back(*l);
  return code;
}

TEST(HostProgramOnX, SecondsEndsTheRunWithMetricsAndTheSummary) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  HostProcess h(x.display());
  const fs::path csv = h.dir.path() / "csv";
  fs::create_directories(csv);
  const auto t0 = std::chrono::steady_clock::now();
  auto c = h.spawn({"--seconds", "3", "--csv", csv.string()});
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  const std::optional<int> code = read_until_exit(*c, lines, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_TRUE(has_line(lines, "конфиг: встроенные дефолты")) << all;
  EXPECT_TRUE(has_line(lines, "zv-host слушает ")) << all;
  EXPECT_TRUE(has_line(lines, "отпечаток ключа хоста: ZV1-")) << all;
  EXPECT_TRUE(has_line(lines, "стадия")) << all;  // the summary table
  EXPECT_NE(all.find("zv-host завершён"), std::string::npos) << all;
  EXPECT_TRUE(has_line(lines, "PIN: НЕ настроен")) << all;
  EXPECT_TRUE(
      has_line(lines, "ключ устройства создан: " + (h.dir.path() / "identity-host.key").string()))
      << all;
  EXPECT_TRUE(has_line(lines, fmt::format("метрики: {} и {}", (csv / "zv-host.csv").string(),
                                          (csv / "zv-host.summary.csv").string())))
      << all;
  EXPECT_TRUE(fs::exists(csv / "zv-host.csv"));
  EXPECT_TRUE(fs::exists(csv / "zv-host.summary.csv"));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);
}

// The NVENC stage against the emulated runtimes on the library search path: the current
// runtime streams on NVENC, a driver that refuses the session stops the start instead of
// falling through to software (its failure may pass), and the older runtime is refused for its
// API version before any call, so OpenH264 serves the stream.
TEST(HostProgramOnX, NvencOnEmulatedRuntimesStreamsOrStopsOrFallsThrough) {
  struct Case {
    const char* variant;
    const char* script;
    std::string expected;
    std::optional<std::string> chosen;  // none: the host does not start
    bool calls_made;
  };
  const Case cases[] = {
      {"nvenc", "", "NVENC поднят на устройстве захвата",
       "энкодер выбран backend=\"nvenc\" rejected_before=0", true},
      {"nvenc", "status nvEncInitializeEncoder * 12\n",
       "энкодер: аппаратный отказал временно — программный не пробую", std::nullopt, true},
      {"nvenc-old", "",
       "NVENC недоступен: драйвер поддерживает NVENC API 11.0, а собрано под 11.1 — обновите "
       "драйвер NVIDIA",
       "энкодер выбран backend=\"software\" rejected_before=3", false},
  };
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    HostProcess h(x.display());
    const fs::path calls = h.dir.path() / "nvenc-calls";
    h.use_emulated_runtime(c.variant);
    h.env.push_back("ZV_NVENC_EMU_LOG=" + calls.string());
    zv::testing::write_file(h.dir.path() / "nvenc-script", c.script);
    h.env.push_back("ZV_NVENC_EMU_SCRIPT=" + (h.dir.path() / "nvenc-script").string());
    auto child = h.spawn({"--seconds", "3"});
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    const std::optional<int> code = read_until_exit(*child, lines, 60s);
    ASSERT_TRUE(code);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(*code == 0, c.chosen.has_value()) << all;
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
    if (c.chosen) {
      EXPECT_NE(all.find(*c.chosen), std::string::npos) << all;
    }
    EXPECT_EQ(all.find("OpenH264 поднят") != std::string::npos,
              c.chosen && c.chosen->find("software") != std::string::npos)
        << all;
    const std::string log = zv::testing::read_file(calls);
    if (c.calls_made) {
      // Every context and session the host made was released again.
      auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
          ++n;
        return n;
      };
      EXPECT_GE(count("opened "), 1u) << log;
      EXPECT_EQ(count("opened "), count("nvEncDestroyEncoder ")) << log;
      EXPECT_EQ(count("cuCtxCreate"), count("cuCtxDestroy")) << log;
      EXPECT_EQ(count("leaked "), 0u) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// The adapter table of ZV_TEST_ADAPTERS puts the frame device on an AMD adapter: start-up names
// it and the AMF stage streams on the emulated runtime, releasing what it made at the end; a
// malformed table is a clear error and no adapter, so AMF is absent and OpenH264 streams.
TEST(HostProgramOnX, AmfOnAnAmdFrameDeviceStreamsAndOnNoneIsAbsent) {
  struct Case {
    const char* table;
    std::string adapter_line;
    std::string amf_line;
    std::string chosen;
  };
  const Case cases[] = {
      {"frame_device = 0\n"
       "[[adapter]]\nname = \"AMD Radeon RX 7600\"\nvendor_id = 0x1002\ndevice_id = 0x7480\n"
       "[[adapter]]\nname = \"NVIDIA GeForce RTX 4070\"\nvendor_id = 0x10de\n"
       "device_id = 0x2786\n",
       "энкодер: адаптер захвата «AMD Radeon RX 7600» 1002:7480, драйвер ?, номер узла рендера "
       "0x0:0x00001000, #0 в таблице адаптеров",
       "AMF поднят на устройстве захвата (один поток 4:2:0)",
       "энкодер выбран backend=\"amf\" rejected_before=1"},
      {"frame_device = 1\n[[adapter]]\nname = 3\n", "энкодер: адаптер захвата не определён",
       "AMF требует устройство кадров на адаптере AMD", "энкодер выбран backend=\"software\""},
  };
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    HostProcess h(x.display());
    const fs::path calls = h.dir.path() / "amf-calls";
    zv::testing::write_file(h.dir.path() / "adapters.toml", c.table);
    h.env.push_back("ZV_TEST_ADAPTERS=" + (h.dir.path() / "adapters.toml").string());
    h.use_emulated_runtime("amf");
    h.env.push_back("ZV_AMF_EMU_LOG=" + calls.string());
    // The runtime's thread-local blocks need the sanitizer's TLS interception off (as in the
    // codec tests).
    h.env.push_back("ASAN_OPTIONS=intercept_tls_get_addr=0");
    auto child = h.spawn({"--seconds", "3"});
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    const std::optional<int> code = read_until_exit(*child, lines, 60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find(c.adapter_line), std::string::npos) << all;
    EXPECT_NE(all.find(c.amf_line), std::string::npos) << all;
    EXPECT_NE(all.find(c.chosen), std::string::npos) << all;
    const std::string log = zv::testing::read_file(calls);
    auto count = [&](std::string_view what) {
      std::size_t n = 0;
      for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("CreateContext"), count("context.destroyed")) << log;
    EXPECT_EQ(count("CreateComponent"), count("component.destroyed")) << log;
  }
}

// The frame device on an Intel adapter: start-up probes the Intel runtime on the "vpl-probe"
// thread beside the choice. With the emulated runtime in the driver store below an allowed root
// the probe opens a session and logs its four rows and the verdict, and the Intel stage
// streams; with the system library folder as driver store Debian's Media SDK runtime is loaded
// and opens no device here, and OpenH264 streams.
TEST(HostProgramOnX, IntelFrameDeviceIsProbedBesideTheChoice) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  for (const bool emulated : {true, false}) {
    SCOPED_TRACE(emulated ? "emulated runtime" : "system runtime");
    HostProcess h(x.display());
    const fs::path root = h.dir.path() / "programs";
    const fs::path store = emulated ? root / "intel" : fs::path(zv::platform::kSystemLibraryFolder);
    if (emulated) {
      fs::create_directories(store);
      fs::copy_file(fs::path(ZV_EMU_RUNTIMES_DIR) / "vpl" / "libmfx-gen.so.1.2",
                    store / "libmfx-gen.so.1.2");
    } else if (!fs::exists(store / "libmfxhw64.so.1")) {
      continue;  // libmfx1 is not installed
    }
    zv::testing::write_file(h.dir.path() / "adapters.toml",
                            "frame_device = 0\n[[adapter]]\nname = \"Intel Iris Xe\"\n"
                            "vendor_id = 0x8086\ndevice_id = 0x46a6\ndriver_store = \"" +
                                store.string() + "\"\n");
    h.env.push_back("ZV_TEST_ADAPTERS=" + (h.dir.path() / "adapters.toml").string());
    h.env.push_back("ProgramW6432=" + root.string());
    auto child = h.spawn({"--seconds", "3"});
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    const std::optional<int> code = read_until_exit(*child, lines, 60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("vpl: адаптер «Intel Iris Xe» 8086:46a6"), std::string::npos) << all;
    EXPECT_NE(all.find("vpl: поиск рантайма — путь oneVPL адаптера в таблице адаптеров (vpl_key): "
                       "значения нет"),
              std::string::npos)
        << all;
    if (emulated) {
      EXPECT_NE(all.find("vpl: кандидат 1/1 — каталог драйвера адаптера (driver_store): " +
                         (store / "libmfx-gen.so.1.2").string() + " → открыт (MFXInitialize)"),
                std::string::npos)
          << all;
      EXPECT_NE(all.find("vpl: рантайм " + (store / "libmfx-gen.so.1.2").string()),
                std::string::npos)
          << all;
      for (const char* row : {"vpl: H.264 High 4:2:0 — принят", "vpl: HEVC Main 4:2:0 — принят",
                              "vpl: HEVC RExt 4:4:4 — принят", "vpl: AV1 Main 4:2:0 — принят"}) {
        EXPECT_NE(all.find(row), std::string::npos) << row << "\n" << all;
      }
      EXPECT_NE(all.find("vpl: итог — H.264 на GPU есть, "), std::string::npos) << all;
      // The Intel stage opens its session on the capture device before the order goes on.
      EXPECT_NE(all.find("vpl: вход кадра — поверхности рантайма из пула устройства кадров"),
                std::string::npos)
          << all;
      EXPECT_NE(all.find("энкодер выбран backend=\"vpl\" rejected_before=2"), std::string::npos)
          << all;
    } else {
      EXPECT_NE(all.find("vpl: кандидат 1/1 — каталог драйвера адаптера (driver_store): " +
                         (store / "libmfxhw64.so.1").string() + " → MFXInitEx вернул "),
                std::string::npos)
          << all;
      EXPECT_NE(all.find("vpl: рантайм Intel не открылся — бэкенд vpl на этой машине недоступен"),
                std::string::npos)
          << all;
      EXPECT_NE(all.find("энкодер выбран backend=\"software\""), std::string::npos) << all;
    }
  }
}

// The real rule of the adapter table on a built sysfs tree with an Intel and an AMD function:
// the DRI3 answer of the Intel card puts the frame device on the Intel render node, and the
// Intel runtime search and its probe run for it; that of the AMD card puts it on the AMD node,
// named at start-up, and the emulated AMF is chosen. Under Xvfb, without a table, the start-up
// line says that the X server has no DRI3 device.
TEST(HostProgramOnX, TheFrameDeviceFollowsTheXServersDri3Device) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::SysTree tree;
  tree.adapter("0000:00:02.0", "0x8086\n", "0x46a6\n", 0);
  tree.adapter("0000:03:00.0", "0x1002\n", "0x7480\n", 1);
  struct Case {
    const char* what;
    std::optional<std::string> x_device;  // none: no table, the X server is asked
    std::vector<std::string> expected;
  } cases[] = {
      {"the Intel card",
       "226:0",
       {"энкодер: адаптер захвата «renderD128 (драйвер неизвестен)» 8086:46a6",
        "vpl: адаптер «renderD128 (драйвер неизвестен)» 8086:46a6",
        "vpl: кандидат 1/1 — каталог драйвера адаптера (driver_store)"}},
      {"the AMD card",
       "226:1",
       {"энкодер: адаптер захвата «renderD129 (драйвер неизвестен)» 1002:7480",
        "энкодер выбран backend=\"amf\" rejected_before=1"}},
      {"Xvfb",
       std::nullopt,
       {"энкодер: адаптер захвата не определён; порядок проб",
        "error=\"устройство кадров без адаптера: у X-сервера " + x.display() +
            " нет устройства DRI3 (расширения нет)\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess h(x.display());
    if (c.x_device) {
      zv::testing::write_file(
          h.dir.path() / "adapters.toml",
          "drm_root = \"" + tree.root().string() + "\"\nx_device = \"" + *c.x_device + "\"\n");
      h.env.push_back("ZV_TEST_ADAPTERS=" + (h.dir.path() / "adapters.toml").string());
    }
    h.use_emulated_runtime("amf");
    auto child = h.spawn({"--seconds", "2"});
    ASSERT_TRUE(child);
    std::vector<std::string> lines;
    const std::optional<int> code = read_until_exit(*child, lines, 60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const auto& e : c.expected) EXPECT_NE(all.find(e), std::string::npos) << e << "\n" << all;
  }
}

TEST(HostProgramOnX, CtrlCEndsTheRunTheSameWay) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  HostProcess h(x.display());
  auto c = h.spawn({});
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until && !has_line(lines, "zv-host слушает "))
    if (auto l = c->read_line(500ms)) lines.push_back(*l);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_TRUE(has_line(lines, "zv-host слушает ")) << all;
  ASSERT_EQ(::kill(c->pid(), SIGINT), 0);
  const std::optional<int> code = read_until_exit(*c, lines, 30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// "127.0.0.1:40123" as a socket address.
sockaddr_storage socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  return transport::quic::make_address(
      text.substr(0, colon), static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

TEST(HostProgramOnX, ServesViewersWithTheRightPinRefusesAWrongOneAndClosesOnCtrlC) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::TempDir dir;
  zv::testing::HostChild host(ZV_HOST_BIN, dir.path(),
                              {"DISPLAY=" + x.display(), "ZV_AUTH_PIN=482913", "ZV_VIDEO_FPS=30",
                               "ZV_NAT_PORT_MAPPING=false"});
  ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
  EXPECT_TRUE(host.read_output(10000ms, "клиент: zv-client --connect ")) << host.output();
  EXPECT_TRUE(host.printed("клиент: zv-client --connect " + host.listen() + " --fingerprint " +
                           host.fingerprint()))
      << host.output();
  EXPECT_FALSE(host.printed("ВНИМАНИЕ: PIN не настроен")) << host.output();
  const sockaddr_storage address = socket_address(host.listen());
  {
    service::testing::Viewer v(address, "482913", service::testing::viewer_key(1));
    v.start();
    ASSERT_TRUE(v.active(20000ms)) << host.output();
    v.leave();
  }
  {
    // Until the host has seen the first viewer go, the next one is told "busy": it tries again.
    const auto until = std::chrono::steady_clock::now() + 20000ms;
    for (;;) {
      service::testing::Viewer wrong(address, "111111", service::testing::viewer_key(2));
      wrong.start();
      auto close = wrong.closed(20000ms);
      ASSERT_TRUE(close) << host.output();
      if (close->code == 0 && close->reason == "busy" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      EXPECT_EQ(close->code, 32u);
      auto result = wrong.auth_result();
      ASSERT_TRUE(result);
      EXPECT_NE(result->code, 0u);
      break;
    }
  }
  // Ctrl+C while a viewer watches: it learns why, and the host ends as usual.
  service::testing::Viewer last(address, "482913", service::testing::viewer_key(3));
  last.start();
  ASSERT_TRUE(last.active(20000ms)) << host.output();
  EXPECT_EQ(host.stop(SIGINT), 0) << host.output();
  auto close = last.closed(5000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 64u);
  EXPECT_EQ(close->reason, "host shutdown");
}

// With [video] warm = "nvml" the host runs the GPU clock floor's worker, and its sessions
// reach it: this host encodes with OpenH264, so the worker declines the floor for the session
// (backend) and sums the session up at its end.
TEST(HostProgramOnX, TheNvmlWarmModeRunsTheFloorWorkerForEachSession) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::TempDir dir;
  zv::testing::HostChild host(ZV_HOST_BIN, dir.path(),
                              {"DISPLAY=" + x.display(), "ZV_AUTH_PIN=482913", "ZV_VIDEO_FPS=30",
                               "ZV_NAT_PORT_MAPPING=false", "ZV_VIDEO_WARM=nvml"});
  host.read_logs_too();
  ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
  EXPECT_TRUE(host.read_output_holding(10000ms, "прогрев GPU: режим warm=nvml")) << host.output();
  {
    service::testing::Viewer v(socket_address(host.listen()), "482913",
                               service::testing::viewer_key(1));
    v.start();
    ASSERT_TRUE(v.active(20000ms)) << host.output();
    EXPECT_TRUE(host.read_output_holding(10000ms, "прогрев GPU (NVML): недоступен"))
        << host.output();
    v.leave();
  }
  EXPECT_TRUE(host.read_output_holding(10000ms, "прогрев GPU (NVML): итог сеанса"))
      << host.output();
  EXPECT_EQ(host.stop(SIGINT), 0) << host.output();
  EXPECT_FALSE(host.holds("поток не остановился вовремя")) << host.output();
}

TEST(HostProgramOnX, WithoutAPinItListensAndRefusesEverySessionWith37) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  zv::testing::TempDir dir;
  zv::testing::HostChild host(
      ZV_HOST_BIN, dir.path(),
      {"DISPLAY=" + x.display(), "ZV_VIDEO_FPS=30", "ZV_NAT_PORT_MAPPING=false"});
  ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.output();
  EXPECT_TRUE(host.read_output(10000ms, "ВНИМАНИЕ: PIN не настроен (auth.pin_hash пуст)"))
      << host.output();
  service::testing::Viewer v(socket_address(host.listen()), std::nullopt,
                             service::testing::viewer_key(4));
  v.start();
  auto close = v.closed(20000ms);
  ASSERT_TRUE(close) << host.output();
  EXPECT_EQ(close->code, 37u);
  EXPECT_TRUE(service::testing::eventually([&] { return v.peer_error().has_value(); }, 2000ms));
  ASSERT_TRUE(v.peer_error());
  EXPECT_EQ(v.peer_error()->code, 37u);
  EXPECT_EQ(v.peer_error()->message, "На хосте не задан PIN");
  EXPECT_EQ(host.stop(SIGINT), 0) << host.output();
}

TEST(HostProgramOnX, ACaptureThatNeverReportsFailsTheStartWithinTenSeconds) {
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 200});
  // An X server that accepts the connection but never answers: the capture's opening hangs.
  ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  HostProcess h(x.display());
  const auto t0 = std::chrono::steady_clock::now();
  zv::testing::ChildProcess::Options opt;
  opt.pipes = true;
  opt.merge_stderr = true;
  opt.env = h.env;
  opt.env.push_back("ZV_AUTH_PIN=482913");
  auto c = zv::testing::ChildProcess::spawn({ZV_HOST_BIN, "--listen", "127.0.0.1:0"}, opt);
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  const std::optional<int> code = read_until_exit(*c, lines, 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(x.pid(), SIGCONT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("timeout"), std::string::npos) << all;
  EXPECT_FALSE(has_line(lines, "zv-host слушает ")) << all;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace zv::host
