#pragma once
// A process-wide, write-once cell holding a loader's whole result. The first caller runs the
// loader; callers that arrive meanwhile wait for it; every later caller gets the stored result,
// success or failure, without running anything again.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zv::codec_sys {

template <class T>
class LoadCell {
 public:
  explicit LoadCell(std::function<T()> loader) : loader_(std::move(loader)) {}
  LoadCell(const LoadCell&) = delete;
  LoadCell& operator=(const LoadCell&) = delete;

  const T& get() {
    std::call_once(once_, [this] {
      value_.emplace(loader_());
      loader_ = nullptr;  // whatever it captured is dropped after the one run
    });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::function<T()> loader_;
  std::optional<T> value_;
};

}  // namespace zv::codec_sys
