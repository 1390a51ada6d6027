// zv-host: the remote-desktop host program.
#include <fmt/core.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      fmt::print("zv-host {}\n", ZV_HOST_VERSION);
      return 0;
    }
  }
  fmt::print("zv-host {}\n", ZV_HOST_VERSION);
  fmt::print(stderr, "zv-host: режимы хоста ещё не собраны в этой сборке\n");
  return 1;
}
