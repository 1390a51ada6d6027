// Corvane: the desktop application, or, with --host-admin, its elevated helper.
#include "corvane/shell/app_main.hpp"

int main(int argc, char** argv) {
  return corvane::shell::app_main(argc, argv);
}
