// Debian's libngtcp2 (0.12) loses a STREAM frame's block when the frame needed more data
// vectors than its pool's blocks hold and was later cut to fewer (a retransmission split on a
// slow or lossy path): the shorter frame is handed back to the pool, which never frees a block
// it did not make. The leak checker of the sanitizer builds leaves the library's blocks out; a
// connection of ours left undeleted is still found, as the leak of the object that owns it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libngtcp2.so\n";
}
