// The emulated AMF runtime is loaded with dlopen and uses thread-local storage.
// The sanitizer runtime of g++ 12 follows such dynamically allocated TLS blocks through
// __tls_get_addr and can record a bogus block for them, on which its leak checker crashes at
// exit ("Tracer caught signal 11", "DTLS 11 at 0x2b0…"). Without that interception the blocks
// are ordinary heap chunks reached from the thread's TLS vector, so leak checking still covers
// them.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
