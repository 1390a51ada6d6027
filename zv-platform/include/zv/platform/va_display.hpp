#pragma once
// A VA display over a DRM render node: the device handle an Intel video runtime is given on
// this platform for the adapter of that node.
#include <expected>
#include <memory>
#include <string>

namespace zv::platform {

class VaDisplay {
 public:
  // Opens the node and initialises the display; the error names the step that failed.
  static std::expected<std::shared_ptr<VaDisplay>, std::string> open(const std::string& node);
  ~VaDisplay();
  VaDisplay(const VaDisplay&) = delete;
  VaDisplay& operator=(const VaDisplay&) = delete;
  void* handle() const { return display_; }

 private:
  VaDisplay() = default;
  int fd_ = -1;
  void* display_ = nullptr;
};

}  // namespace zv::platform
