// The clipboard thread on a real X server against xclip: a 64 MiB image pasted from our
// thread by `xclip -o` beside the same image passed from one `xclip -i` to another
// `xclip -o`, and the time from a copy by `xclip -i` to the engine's offer (the 100 ms
// debounce included). The image reaches our thread as the hub hands it over, in pieces of
// 64 KiB (cut before the clock starts: the viewer cut it); once more with the desktop's lock
// state asked from the X screen saver as the host asks it (before the offer, the first and
// the last piece, and at most every 50 ms between).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "zv/clipboard/clip_data.hpp"
#include "zv/clipboard/clip_sync.hpp"
#include "zv/clipboard/clip_window.hpp"
#include "zv/platform/desktop_lock.hpp"
#include "zv/testing/xvfb.hpp"

namespace {

using namespace zv::clipboard;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::testing::ChildProcess;

constexpr std::size_t kImage = 64u << 20;

Bytes image_bytes() {
  Bytes b(kImage);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, b.begin());
  for (std::size_t i = 8; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return b;
}

struct Env {
  std::optional<zv::testing::Xvfb> x;
  fs::path dir;
  fs::path image;
  Env() {
    x = zv::testing::Xvfb::start(zv::testing::Xvfb::Options{.width = 64, .height = 64});
    dir = fs::temp_directory_path() / ("zv-clipbench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    image = dir / "image.png";
    const auto b = image_bytes();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  ~Env() { fs::remove_all(dir); }
  // A shell that runs one paste each time it reads a line: the pastes are forked from it, not
  // from this process, whose pages (the image, our thread's data) a fork would make
  // copy-on-write for as long as the child takes to exec.
  ChildProcess paster() {
    ChildProcess::Options o;
    o.env = {"DISPLAY=" + x->display()};
    o.pipes = true;
    return *ChildProcess::spawn(
        {"sh", "-c",
         "while read go; do xclip -selection clipboard -o -t image/png > /dev/null && echo ok "
         "|| echo failed; done"},
        o);
  }
  ChildProcess spawn(std::vector<std::string> argv) {
    ChildProcess::Options o;
    o.env = {"DISPLAY=" + x->display()};
    return *ChildProcess::spawn(argv, o);
  }
};

// Runs one paste through the paster; whether it succeeded.
bool paste(ChildProcess& paster) {
  if (!paster.write_line("go")) return false;
  auto l = paster.read_line(60000ms);
  return l && *l == "ok";
}

void BM_XclipToXclip(benchmark::State& state) {
  Env env;
  if (!env.x) return state.SkipWithError("Xvfb did not start");
  auto paster = env.paster();
  auto owner = env.spawn(
      {"xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", env.image.string()});
  // The copy is in place once TARGETS can be read.
  for (int i = 0; i < 500; ++i) {
    auto t = env.spawn({"sh", "-c", "xclip -selection clipboard -o -t TARGETS > /dev/null 2>&1"});
    if (t.wait(5000ms) == 0) break;
  }
  for (auto _ : state) {
    if (!paste(paster)) return state.SkipWithError("xclip -o failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}

void paste_from_our_thread(benchmark::State& state, bool lock_probe) {
  Env env;
  if (!env.x) return state.SkipWithError("Xvfb did not start");
  auto paster = env.paster();
  SecureProbe probe;
  if (lock_probe) {
    auto lock = std::make_shared<zv::platform::DesktopLockProbe>(
        zv::platform::DesktopLockProbe::open(env.x->display(), false));
    probe = [lock] { return lock->read() != zv::platform::DesktopLock::Shown; };
  }
  auto win = ClipboardWindow::start(
      env.x->display(), build_clipboard_state(ClipSessionSettings{}, new_owner_token()), probe);
  if (!win) return state.SkipWithError("no clipboard thread");
  const auto bytes = image_bytes();
  std::uint32_t tid = 100;
  auto next_request = [&]() -> bool {
    for (;;) {
      auto r = (*win)->outbound().recv(std::chrono::steady_clock::now() + 30s);
      if (!r) return false;
      if (std::holds_alternative<out::SendRequest>(*r)) return true;
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    zv::proto::ClipboardFormatList l;
    l.transaction_id = ++tid;
    l.entries.push_back({static_cast<std::int32_t>(kind::kPng), {}, bytes.size(), false});
    (*win)->submit_inbound(in::PeerOffer{l});
    auto pieces = split_data_messages(tid, kind::kPng, bytes);
    state.ResumeTiming();
    if (!paster.write_line("go")) return state.SkipWithError("no paster");
    if (!next_request()) return state.SkipWithError("no request");
    for (auto& m : pieces) (*win)->submit_inbound(in::PeerData{tid, std::move(m)});
    auto done = paster.read_line(60000ms);
    if (!done || *done != "ok") return state.SkipWithError("xclip -o failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}

void BM_OurThreadToXclip(benchmark::State& state) {
  paste_from_our_thread(state, false);
}
void BM_OurThreadToXclipAskingTheLock(benchmark::State& state) {
  paste_from_our_thread(state, true);
}

void BM_CopyToOffer(benchmark::State& state) {
  Env env;
  if (!env.x) return state.SkipWithError("Xvfb did not start");
  auto win = ClipboardWindow::start(
      env.x->display(), build_clipboard_state(ClipSessionSettings{}, new_owner_token()), nullptr);
  if (!win) return state.SkipWithError("no clipboard thread");
  int n = 0;
  ChildProcess previous;  // kept until the next copy takes CLIPBOARD over
  for (auto _ : state) {
    const auto f = env.dir / "text";
    std::ofstream(f) << "copy " << ++n;
    const auto start = std::chrono::steady_clock::now();
    auto c = env.spawn({"xclip", "-selection", "clipboard", "-quiet", "-i", f.string()});
    bool offered = false;
    while (!offered) {
      auto r = (*win)->outbound().recv(std::chrono::steady_clock::now() + 10s);
      if (!r) return state.SkipWithError("no offer");
      offered = std::holds_alternative<out::SendOffer>(*r);
    }
    previous = std::move(c);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace

BENCHMARK(BM_XclipToXclip)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OurThreadToXclip)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OurThreadToXclipAskingTheLock)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CopyToOffer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK_MAIN();
