#pragma once
// Loaded code modules (shared libraries) and the files they are loaded from.
//
// A module is loaded either by name through the system's library search, or from a file the
// caller has opened and checked first: `ModuleFile` reads the whole file through one
// descriptor, and `LoadedModule::open_file` maps that very descriptor, so a file replaced on
// disk between the check and the load is never the one that runs. `mapped_identity` tells which
// file the system actually mapped for a module.
//
//   auto file = ModuleFile::open("/usr/lib/x86_64-linux-gnu/libfoo.so.1");
//   auto bytes = file->read_all();          // check them
//   auto mod = LoadedModule::open_file(*file);
//   auto fn = mod->symbol("foo_create");
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zv::platform {

// The identity of a file independent of its names: the device it lies on and its inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file opened for reading (links followed), kept open so that its contents, its identity and
// the module loaded from it all refer to the same file.
class ModuleFile {
 public:
  static std::expected<ModuleFile, std::error_code> open(const std::filesystem::path& path);
  ModuleFile(ModuleFile&& other) noexcept;
  ModuleFile& operator=(ModuleFile&& other) noexcept;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile();

  // All bytes from the start of the file; interrupted reads are repeated.
  std::expected<std::vector<std::uint8_t>, std::error_code> read_all() const;
  std::expected<FileIdentity, std::error_code> identity() const;
  int descriptor() const { return fd_; }

 private:
  explicit ModuleFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class LoadedModule {
 public:
  // By file name through the system's library search, or by path when the name holds a "/".
  // The error is the system loader's own text.
  static std::expected<LoadedModule, std::string> open(const std::string& name);
  // The very file behind the open descriptor.
  static std::expected<LoadedModule, std::string> open_file(const ModuleFile& file);

  LoadedModule(LoadedModule&& other) noexcept;
  LoadedModule& operator=(LoadedModule&& other) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  // Unloads the module unless it was kept.
  ~LoadedModule();

  // The address of an exported symbol, or null when the module has none of that name.
  void* symbol(const char* name) const;
  // The file the system mapped for this module.
  std::expected<FileIdentity, std::error_code> mapped_identity() const;
  // Leaves the module loaded until the process ends; the object no longer refers to it.
  void keep() noexcept { handle_ = nullptr; }

 private:
  explicit LoadedModule(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Binds a module's exported functions into typed slots, in any number, and remembers the first
// name the module does not export, so a loader reports one missing name after binding them all:
//
//   SymbolBinder bind(*mod);
//   bind(api.create, "foo_create");
//   bind(api.destroy, "foo_destroy");
//   if (bind.missing() != nullptr) ...
class SymbolBinder {
 public:
  explicit SymbolBinder(const LoadedModule& module) : module_(module) {}

  template <class F>
  void operator()(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(module_.symbol(name));
    if (slot == nullptr && missing_ == nullptr) missing_ = name;
  }
  // The first name not found, or null when every one was.
  const char* missing() const { return missing_; }

 private:
  const LoadedModule& module_;
  const char* missing_ = nullptr;
};

// Full path of the running program; empty when it cannot be read.
std::filesystem::path executable_path();

}  // namespace zv::platform
