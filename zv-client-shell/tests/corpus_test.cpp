// The output of the viewer stand-in in real sessions (kept from the driven runs of
// tests/standin) decodes line by line without one line the decoder cannot use, and feeding it
// to one model keeps the model's limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zv/client_shell/model.hpp"
#include "zv/client_shell/protocol.hpp"

namespace zv::client_shell {
namespace {

TEST(ViewerCorpus, EveryLineOfRealSessionsDecodes) {
  const std::filesystem::path dir =
      std::filesystem::path(ZV_SOURCE_DIR) / "zv-client-shell" / "tests" / "corpus";
  std::size_t lines = 0;
  std::set<std::size_t> kinds;
  SessionModel m = start_connecting(reset_idle(), false);
  const MonoTime now{std::chrono::seconds(1)};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      const ViewerEvent e = decode_viewer_line(line);
      EXPECT_FALSE(std::holds_alternative<Unrecognized>(e))
          << entry.path().filename() << ": " << line;
      kinds.insert(e.index());
      apply(m, e, now);
    }
  }
  EXPECT_GT(lines, 100u);
  // The corpus covers the kinds of line a session prints.
  for (const std::size_t k :
       {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 14u, 15u, 16u, 17u, 18u})
    EXPECT_TRUE(kinds.contains(k)) << "no line of kind " << k;
  EXPECT_LE(m.recent_lines.size(), kRecentLines);
}

}  // namespace
}  // namespace zv::client_shell
