// A build with the sanitizers gives its program the leak suppressions of the toolkit's libraries
// (what they keep until the process ends is no leak of ours) as defaults: the elevated helper
// under pkexec starts with an environment of pkexec's making, where no LSAN_OPTIONS reaches it,
// and a leak report would replace the exit code the application reads. LSAN_OPTIONS, where it is
// set, still comes on top.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" ZV_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
