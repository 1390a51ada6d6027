#pragma once
// The shared states of the application, registered once and looked up by type:
//
//   states.manage(std::make_shared<AppState>(...));     // start-up or set-up
//   std::shared_ptr<AppState> s = states.find<AppState>();  // nullptr until registered
//
// A command body takes a state as a parameter `State<"state", AppState>` (command_body.hpp); a
// state that is not registered rejects the call with the missing-state text naming the argument
// and the command. Registration keeps its order (`registered()`), the order in which the states
// of start-up and set-up join.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace corvane {

class States {
 public:
  // Registers `state` under its type. A type registered before keeps its first state; false then.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key == key<T>()) return false;
    }
    entries_.push_back(Entry{key<T>(), typeid(T).name(), std::move(state)});
    return true;
  }

  template <typename T>
  std::shared_ptr<T> find() const {
    std::shared_lock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key == key<T>()) return std::static_pointer_cast<T>(e.state);
    }
    return nullptr;
  }

  // The mangled type names, in registration order (diagnostics and tests).
  std::vector<std::string_view> registered() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string_view> out;
    for (const auto& e : entries_) out.push_back(e.type_name);
    return out;
  }

 private:
  template <typename T>
  static const void* key() noexcept {
    static const char k = 0;
    return &k;
  }
  struct Entry {
    const void* key;
    std::string_view type_name;
    std::shared_ptr<void> state;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace corvane
