// libFuzzer target: the favourite dialog's request as any text. What must hold: the reader
// never crashes; a request it accepts keeps its PIN; and no block of memory that held the PIN is
// released before it was zeroed, on every path of the reader, its failures included. The
// program's own allocation functions look into every block as it is freed while the reader
// runs, for the PIN the input carries (when the PIN's text occurs nowhere else in the input, and
// the reader does not make that text of its own: pin_watch.hpp).
#include "corvane/settings/favorites.hpp"
#include "pin_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  watch_secret(text, 2, [](std::string_view t) { return read_favorite_edit_text(t); });
  g_watching = true;
  {
    auto request = read_favorite_edit_text(text);
    if (request) {
      if (g_secret_size > 0)
        check(request->pin.view() == std::string_view(g_secret, g_secret_size));
      FavoriteEdit moved = std::move(*request);
      check(request->pin.size() == 0);  // a moved-from PIN is wiped at once
      (void)moved;
    } else {
      check(!request.error().empty());
      if (g_secret_size > 0)
        check(request.error().find(std::string_view(g_secret, g_secret_size)) == std::string::npos);
    }
  }
  g_watching = false;
  return 0;
}
