// libx265 3.5, behind the emulated AMF runtime, keeps per-encoder buffers that its close
// never frees; the leak checker of the sanitizer builds leaves them out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
