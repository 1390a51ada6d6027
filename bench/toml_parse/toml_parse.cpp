// Reading speed of the TOML reader on a 1 MiB configuration-like document.

#include <benchmark/benchmark.h>

#include <string>

#include "zv/toml/toml.hpp"

namespace {

// Sections of typical settings (numbers, words, paths, booleans, arrays, inline tables,
// comments), repeated under distinct names until the text reaches `size` bytes.
std::string config_like_document(std::size_t size) {
  std::string text = "# generated configuration\n\n";
  for (int n = 0; text.size() < size; ++n) {
    std::string s = std::to_string(n);
    text += "[video_" + s + "]\n";
    text += "# capture and encoding of display " + s + "\n";
    text += "fps = 60\n";
    text += "bitrate_kbps = 25_000  # target\n";
    text += "codec = \"hevc\"\n";
    text += "scale = 0.75\n";
    text += "hdr = false\n";
    text += "output = 'C:\\Users\\zv\\captures\\display" + s + "'\n";
    text += "resolutions = [\"1920x1080@60\", \"2560x1440@120\", \"3840x2160@60\"]\n";
    text += "limits = { min = 1, max = 480, step = 0x10 }\n";
    text += "started = 2024-05-27T07:32:00Z\n\n";
    text += "[transport_" + s + "]\n";
    text += "listen = \"[::]:9000\"\n";
    text += "mtu = 1350\n";
    text += "ack.delay_ms = 25\n";
    text += "ack.ratio = 2\n";
    text += "note = \"\"\"\nmulti-line\ttext with \\u00e9 escapes\n\"\"\"\n\n";
  }
  return text;
}

void BM_ParseConfigLike(benchmark::State& state) {
  const std::string text = config_like_document(1 << 20);
  for (auto _ : state) {
    auto doc = zv::toml::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(doc->root.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseConfigLike)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
