#include "lib/active_names.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zv::host {
namespace {

struct ActiveNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

// Never destroyed: a job's thread may still take its name out while the process exits.
ActiveNames& active_names() {
  static auto* names = new ActiveNames();
  return *names;
}

}  // namespace

void register_active_name(std::string_view name) {
  auto& a = active_names();
  std::lock_guard g(a.mutex);
  a.names.emplace_back(name);
}

bool active_name_in_use(std::string_view name) {
  auto& a = active_names();
  std::lock_guard g(a.mutex);
  return std::ranges::find(a.names, name) != a.names.end();
}

void unregister_active_name(std::string_view name) {
  auto& a = active_names();
  std::lock_guard g(a.mutex);
  std::erase(a.names, name);
}

}  // namespace zv::host
