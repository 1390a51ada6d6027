// libFuzzer target: the pages' connect form as any text. What must hold: the reader never
// crashes; a form it accepts keeps its members; and no block of memory that held the PIN is
// released before it was zeroed, on every path of the reader, its failures included. The
// program's own allocation functions look into every block as it is freed while the reader
// runs, for the PIN the input carries (when the PIN's text occurs nowhere else in the input, and
// the reader does not make that text of its own: pin_watch.hpp).
#include "corvane/session/connect_request.hpp"
#include "pin_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  watch_secret(text, 4, [](std::string_view t) { return read_connect_request_text(t); });
  g_watching = true;
  {
    auto request = read_connect_request_text(text);
    if (request) {
      if (g_secret_size > 0)
        check(request->pin.view() == std::string_view(g_secret, g_secret_size));
      ConnectRequest copy = *request;
      check(copy == *request);
      const ConnectTarget target = new_connect_target(copy);
      check(target.mode == request->mode && target.local_cursor == request->local_cursor);
      (void)host_key(target);
    } else {
      check(!request.error().empty());
      if (g_secret_size > 0)
        check(request.error().find(std::string_view(g_secret, g_secret_size)) == std::string::npos);
    }
  }
  g_watching = false;
  return 0;
}
