#pragma once
// A sysfs-shaped tree of graphics devices as the kernel links it, for the adapter table's real
// rule: PCI functions with their card and render nodes, each node's `device` the function, and
// the `class/drm` and `dev/char` links to the nodes.
//
//   SysTree tree;
//   tree.adapter("0000:00:02.0", "0x8086\n", "0x46a6\n", 0);  // card0 and renderD128
//   tree.function("0000:04:00.0", "0x1af4\n", "0x1050\n");     // or node by node
//   tree.node("0000:04:00.0", "card2", "226:2");
//   read_drm_adapters(tree.root(), "226:0");  // the frame device on renderD128
#include <filesystem>
#include <string>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::testing {

class SysTree {
 public:
  using path = std::filesystem::path;
  const path& root() const { return dir_.path(); }
  void function(const std::string& name, const char* vendor, const char* device) {
    const path f = functions() / name;
    std::filesystem::create_directories(f / "drm");
    write_file(f / "vendor", vendor);
    write_file(f / "device", device);
  }
  void node(const std::string& function, const std::string& node, const std::string& dev) {
    const path n = functions() / function / "drm" / node;
    std::filesystem::create_directories(n);
    write_file(n / "dev", dev + "\n");
    std::filesystem::create_directory_symlink("../../../" + function, n / "device");
    std::filesystem::create_directories(root() / "class" / "drm");
    std::filesystem::create_directory_symlink(
        "../../devices/pci0000:00/" + function + "/drm/" + node, root() / "class" / "drm" / node);
    std::filesystem::create_directories(root() / "dev" / "char");
    std::filesystem::create_directory_symlink(
        "../../devices/pci0000:00/" + function + "/drm/" + node, root() / "dev" / "char" / dev);
  }
  // A PCI function with its card node cardN (226:N) and render node renderD(128+N).
  void adapter(const std::string& name, const char* vendor, const char* device, int n) {
    function(name, vendor, device);
    node(name, "card" + std::to_string(n), "226:" + std::to_string(n));
    node(name, "renderD" + std::to_string(128 + n), "226:" + std::to_string(128 + n));
  }
  path functions() const { return root() / "devices" / "pci0000:00"; }

 private:
  TempDir dir_;
};

}  // namespace zv::testing
