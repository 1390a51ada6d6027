// zv-host: the remote-desktop host program.
#include "lib/host_main.hpp"
#include "mode/cli.hpp"

int main(int argc, char** argv) {
  const zv::host::Cli cli = zv::host::parse_host_args(argc, argv);
  return zv::host::run_host_entry(cli);
}
