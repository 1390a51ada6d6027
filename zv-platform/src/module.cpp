#include "zv/platform/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "zv/platform/os_error.hpp"

namespace zv::platform {

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string last_loader_error() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string("неизвестная ошибка загрузчика");
}

// The mapping of this process that contains `address`: its range and, from the maps table,
// the device and inode of the file behind it.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  FileIdentity file;
};

std::expected<Mapping, std::error_code> mapping_of(std::uintptr_t address) {
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return std::unexpected(last_os_error());
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::uintptr_t start = 0, end = 0;
    unsigned major_no = 0, minor_no = 0;
    std::uint64_t inode = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %" SCNu64, &start, &end,
                    &major_no, &minor_no, &inode) != 5) {
      continue;
    }
    if (address >= start && address < end) {
      std::fclose(f);
      return Mapping{start, end,
                     FileIdentity{static_cast<std::uint64_t>(makedev(major_no, minor_no)), inode}};
    }
  }
  std::fclose(f);
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

std::expected<ModuleFile, std::error_code> ModuleFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return ModuleFile(fd);
}

ModuleFile::ModuleFile(ModuleFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ModuleFile& ModuleFile::operator=(ModuleFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ModuleFile::~ModuleFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::uint8_t>, std::error_code> ModuleFile::read_all() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  std::vector<std::uint8_t> out;
  try {
    out.reserve(std::max<std::size_t>(8, static_cast<std::size_t>(st.st_size)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::uint8_t buf[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    offset += n;
  }
  return out;
}

std::expected<FileIdentity, std::error_code> ModuleFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return identity_of(st);
}

std::expected<LoadedModule, std::string> LoadedModule::open(const std::string& name) {
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return std::unexpected(last_loader_error());
  return LoadedModule(h);
}

std::expected<LoadedModule, std::string> LoadedModule::open_file(const ModuleFile& file) {
  // The descriptor's own name makes the loader open the same open file, whatever its path now
  // holds. The loader also hands back a module already loaded under the same name without
  // opening anything, and a descriptor number seen earlier may have been used that way: such
  // names are skipped by taking further duplicates (kept open meanwhile, so each has a new
  // number) until one is unused.
  std::vector<int> dups;
  auto close_dups = [&] {
    for (int d : dups) ::close(d);
  };
  const auto wanted = file.identity();
  std::string name = "/proc/self/fd/" + std::to_string(file.descriptor());
  for (int tries = 0;; ++tries) {
    void* existing = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (existing == nullptr) break;
    // This very file loaded before (under any name) is the module wanted.
    const bool same = wanted && LoadedModule(existing).mapped_identity() == *wanted;
    if (same) break;
    const int d = tries < 64 ? ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (d < 0) {
      close_dups();
      return std::unexpected(std::string("нет свободного имени дескриптора для загрузки"));
    }
    dups.push_back(d);
    name = "/proc/self/fd/" + std::to_string(d);
  }
  auto m = open(name);
  close_dups();
  return m;
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

std::expected<FileIdentity, std::error_code> LoadedModule::mapped_identity() const {
  if (handle_ == nullptr)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  struct link_map* map = nullptr;
  if (::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The module's dynamic section lies in one of the mappings of its file.
  auto m = mapping_of(reinterpret_cast<std::uintptr_t>(map->l_ld));
  if (!m) return std::unexpected(m.error());
  // The mapped file itself, as the file system names it (the maps table shows the device of
  // the lowest layer on stacked file systems); the table's numbers when it cannot be opened.
  char link[96];
  std::snprintf(link, sizeof link, "/proc/self/map_files/%" PRIxPTR "-%" PRIxPTR, m->start, m->end);
  struct stat st {};
  if (::stat(link, &st) == 0) return identity_of(st);
  return m->file;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace zv::platform
