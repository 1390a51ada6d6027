// The logging of the fuzz targets: every call site is let through, so that its fields are
// built as with every level enabled, and each record is dropped (no thread, no output).

#include "zv/app/log.hpp"

namespace zv::app::log {

Field text(std::string_view name, std::string_view value) {
  return Field{name, std::string(value)};
}

bool Callsite::check() {
  state.store(kMaybe, std::memory_order_relaxed);
  return true;
}

namespace detail {
void dispatch(const Callsite&, std::string_view message, std::span<const Field> fields) {
  std::size_t n = message.size();
  for (const Field& f : fields) n += f.name.size() + f.value.size();
  static volatile std::size_t sink;
  sink = n;
}
}  // namespace detail

}  // namespace zv::app::log
