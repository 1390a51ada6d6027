#include "service/files/active_names.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zv::host {
namespace {

struct ActiveNames {
  std::mutex mutex;
  std::condition_variable_any released;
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

bool register_active_name_when_free(std::string_view name, std::chrono::milliseconds wait,
                                    std::stop_token stop) {
  auto& a = active_names();
  std::unique_lock lock(a.mutex);
  // Every removal wakes the waiters; each looks again for its own name.
  return a.released.wait_for(lock, stop, wait, [&] {
    if (std::ranges::find(a.names, name) != a.names.end()) return false;
    a.names.emplace_back(name);
    return true;
  });
}

bool active_name_in_use(std::string_view name) {
  auto& a = active_names();
  std::lock_guard g(a.mutex);
  return std::ranges::find(a.names, name) != a.names.end();
}

void unregister_active_name(std::string_view name) {
  auto& a = active_names();
  {
    std::lock_guard g(a.mutex);
    std::erase(a.names, name);
  }
  a.released.notify_all();
}

}  // namespace zv::host
