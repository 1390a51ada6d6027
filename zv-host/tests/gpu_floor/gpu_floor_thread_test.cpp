// The worker thread on real time with short windows: it locks on a session start, releases
// after a quiet window, wakes on session changes, stops within its bound, and survives a
// failure inside its passes with the floor reset.
#include "service/gpu_floor/gpu_floor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "floor_fakes.hpp"
#include "zv/capture/clock.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/shared.hpp"

namespace zv::host::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Started {
  zv::testing::TempDir tmp;
  std::shared_ptr<CallLog> backend;  // the calls of the backend the worker owns
  std::optional<GpuFloorHandle> handle;

  explicit Started(MonoNs window, std::chrono::milliseconds stop_wait = 2000ms,
                   std::function<void(ScriptedBackend&)> script = {}) {
    auto b = std::make_unique<ScriptedBackend>();
    backend = b->log;
    if (script) script(*b);
    GpuFloorDeps deps;
    deps.backend = std::move(b);
    deps.marker_store = FloorMarkerStore::in_dir(tmp.path());
    deps.backend_name = [] { return std::string("nvenc"); };
    deps.on_battery = [] { return false; };
    auto h =
        start_gpu_floor(GpuFloorStartConfig{{window, 0, 0, false}, stop_wait}, std::move(deps));
    EXPECT_TRUE(h);
    handle.emplace(std::move(*h));
  }
  GpuFloorShared& board() { return *handle->board(); }
  fs::path marker() const { return tmp / "gpu-floor.json"; }
};

TEST(FloorThread, LocksOnSessionStartAndReleasesAfterAQuietWindow) {
  Started f(150 * kMs);
  f.board().note_session_start();
  ASSERT_TRUE(f.backend->wait_for("lock", 1));
  EXPECT_TRUE(fs::exists(f.marker()));
  // Without activity the floor goes one window later.
  ASSERT_TRUE(f.backend->wait_for("reset", 1));
  // An input opens the next window; the worker was parked waiting for it.
  f.board().note_activity(ActivitySource::Input, capture::mono_now_ns());
  ASSERT_TRUE(f.backend->wait_for("lock", 2));
  f.board().note_session_end();
  ASSERT_TRUE(f.backend->wait_for("close", 1));
  f.handle.reset();
  EXPECT_FALSE(fs::exists(f.marker())) << "stopped with no floor held";
  EXPECT_EQ(f.backend->count("lock"), 2u);
}

TEST(FloorThread, SessionEndWakesTheWorkerWaitingForTheDeadline) {
  Started f(60 * kSec);
  f.board().note_session_start();
  ASSERT_TRUE(f.backend->wait_for("lock", 1));
  const auto before = std::chrono::steady_clock::now();
  f.board().note_session_end();
  ASSERT_TRUE(f.backend->wait_for("reset", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(FloorThread, WorkerIsANamedEdgeThreadThatStopsPromptly) {
  Started f(60 * kSec);
  const auto threads = runtime::live_edge_threads();
  const auto it = std::find_if(threads.begin(), threads.end(),
                               [](const auto& t) { return t.name == "zv-gpu-floor"; });
  ASSERT_NE(it, threads.end());
  EXPECT_EQ(it->kernel_name, "zv-gpu-floor");
  EXPECT_EQ(it->stack_bytes, 2u * 1024 * 1024);

  const auto log = f.backend;
  const auto before = std::chrono::steady_clock::now();
  f.handle.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(log->calls().empty());
}

// The stop does not hang on a driver call: it warns after its wait and returns; the worker
// finishes the stop by itself once the call returns.
TEST(FloorThread, StopDuringASlowDriverCallWarnsAndLeavesTheWorkerToFinish) {
  LogCapture logs;
  Started f(60 * kSec, 100ms, [](ScriptedBackend& b) { b.lock_block = 1500ms; });
  f.board().note_session_start();
  ASSERT_TRUE(f.backend->wait_for("lock", 1));
  const auto before = std::chrono::steady_clock::now();
  f.handle.reset();  // the worker is inside the lock
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1200ms);
  const auto warned = logs.with("поток не остановился вовремя");
  ASSERT_EQ(warned.size(), 1u) << logs.all();
  EXPECT_THAT(warned[0], ::testing::HasSubstr("wait_ms=100"));
  // Once the call returned, the floor was released and the marker removed.
  ASSERT_TRUE(f.backend->wait_for("reset", 1));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(f.marker()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(f.marker()));
}

TEST(FloorThread, FailureInsideAPassResetsTheFloorNamedByTheMarker) {
  Started f(60 * kSec, 2000ms, [](ScriptedBackend& b) { b.throw_on_lock = true; });
  f.board().note_session_start();
  // The marker was written just before the lock that failed; the worker's emergency path
  // resets that floor by its bus id (the device was still open: a plain reset) and ends.
  ASSERT_TRUE(f.backend->wait_for("reset", 1));
  {
    std::unique_lock lock(f.board().done_mutex);
    EXPECT_TRUE(f.board().done_cv.wait_for(lock, 5s, [&] { return f.board().done; }));
  }
  EXPECT_FALSE(fs::exists(f.marker()));
  f.handle.reset();
}

TEST(FloorThread, StartRecoversAMarkerLeftByAnEarlierRun) {
  zv::testing::TempDir tmp;
  ASSERT_TRUE(FloorMarkerStore::in_dir(tmp.path()).write({"0000:09:00.0", 1, 2, 3, 4}));
  auto b = std::make_unique<ScriptedBackend>();
  auto backend = b->log;
  GpuFloorDeps deps{std::move(b), FloorMarkerStore::in_dir(tmp.path()), {}, {}};
  auto h = start_gpu_floor(GpuFloorStartConfig{{kSec, 0, 0, false}}, std::move(deps));
  ASSERT_TRUE(h);
  ASSERT_TRUE(backend->wait_for("reset_bus 0000:09:00.0", 1));
  h->stop();
  EXPECT_FALSE(fs::exists(tmp / "gpu-floor.json"));
}

TEST(FloorReset, OneShotResetWithoutAWorker) {
  zv::testing::TempDir tmp;
  const auto store = FloorMarkerStore::in_dir(tmp.path());
  {
    auto b = std::make_unique<ScriptedBackend>();
    EXPECT_TRUE(reset_floor_once(std::move(b), store)) << "no marker";
  }
  ASSERT_TRUE(store.write({"0000:01:00.0", 1, 2, 3, 4}));
  {
    auto b = std::make_unique<ScriptedBackend>();
    b->bus_resets.push_back(std::unexpected(transient()));
    EXPECT_FALSE(reset_floor_once(std::move(b), store));
    EXPECT_TRUE(fs::exists(store.path())) << "kept for the next attempt";
  }
  {
    EXPECT_TRUE(reset_floor_once(std::make_unique<ScriptedBackend>(), store));
    EXPECT_FALSE(fs::exists(store.path()));
  }
}

}  // namespace
}  // namespace zv::host::service
