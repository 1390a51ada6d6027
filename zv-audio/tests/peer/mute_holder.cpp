// Test peer: mutes the default sink with the journal given as its argument, prints "muted"
// (or "failed") on standard output, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../switch_mute.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto m = zv::audio::testing::switch_speaker_mute(argv[1]);
  if (m) m->mute();
  std::puts(m && std::filesystem::exists(argv[1]) ? "muted" : "failed");
  std::fflush(stdout);
  for (;;) ::pause();
}
