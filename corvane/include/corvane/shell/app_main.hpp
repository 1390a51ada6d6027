#pragma once
// The program's entry: the command line, the refusal to run as root, the elevated helper, or the
// desktop application up to the end of its event loop. Returns the process's exit code.
namespace corvane::shell {

int app_main(int argc, char** argv);

}  // namespace corvane::shell
