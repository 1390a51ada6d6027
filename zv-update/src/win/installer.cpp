// The installer start on this platform: a sealed in-memory copy of the verified bytes, started
// with fexecve as a detached child.
#include "zv/update/installer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "zv/platform/handle_fs.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/sealed_memory_file.hpp"
#include "zv/update/signature.hpp"

extern char** environ;

namespace zv::update {
namespace {

// Hands verify_minisign the file's bytes and copies each chunk it is given into the memory
// file: the copy holds exactly the bytes that were checked.
class CopyingReader final : public ByteReader {
 public:
  // Holds a reference to the memory file, which must therefore outlive the reader.
  CopyingReader(int fd, platform::SealedMemoryFile& copy) : file_(fd), copy_(copy) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> into) override {
    auto n = file_.read(into);
    // Errors and the end of the file pass through unchanged, with nothing appended.
    if (!n || *n == 0) return n;
    // A failed append is returned as a read error, so verify_minisign stops and an incomplete copy
    // is never started.
    if (auto w = copy_.append(into.first(*n)); !w) return std::unexpected(w.error());
    return n;
  }

 private:
  FdReader file_;
  platform::SealedMemoryFile& copy_;
};

// Only the space separates, and runs of it give no empty arguments: "/S  /D=x" becomes "/S" and
// "/D=x". Quotes have no special meaning, so an argument cannot contain a space.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Without a further space, find gives npos, and the minimum turns that into the end of the
    // text.
    const auto end = std::min(text.find(' ', i), text.size());
    parts.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return parts;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

// The order matters: open, check the kind, verify while copying, seal, then spawn. Each failure
// returns before the spawn, so nothing runs unless every earlier step succeeded.
std::expected<LaunchedInstaller, UpdateError> launch_installer(const std::filesystem::path& path,
                                                               const Manifest& manifest,
                                                               const ReleaseKey& key,
                                                               std::string_view parameters) {
  auto file = platform::open_at(platform::kCurrentFolder, path.string(), platform::OpenMode::read);
  if (!file) return std::unexpected(UpdateError::io(platform::os_error_text(file.error())));
  // Asks the open descriptor, not the path, so the answer is about the same file that is read
  // below.
  auto info = platform::entry_info(file->get());
  if (!info) return std::unexpected(UpdateError::io(platform::os_error_text(info.error())));
  if (info->kind != platform::EntryKind::file)
    return std::unexpected(UpdateError::io(path.string() + " is not a regular file"));

  auto copy = platform::SealedMemoryFile::create("corvane-installer");
  if (!copy)
    return std::unexpected(
        UpdateError::launch("installer copy: " + platform::os_error_text(copy.error())));
  CopyingReader reader(file->get(), *copy);
  if (auto checked = verify_minisign(reader, manifest, key); !checked)
    return std::unexpected(checked.error());
  // Sealing has to wait until verification ends, since the reader appends up to the last chunk,
  // and must come before the child starts from the copy.
  if (auto sealed = copy->seal(); !sealed)
    return std::unexpected(
        UpdateError::launch("installer copy: " + platform::os_error_text(sealed.error())));

  // Resolves the path from the open descriptor, so it names the file that was read even if the
  // given path went through links. It serves as the program's name and the reported path; the
  // bytes that run come from program_fd.
  auto final_path = platform::read_link_at(platform::kCurrentFolder,
                                           fmt::format("/proc/self/fd/{}", file->get()));
  if (!final_path)
    return std::unexpected(
        UpdateError::launch("final path: " + platform::os_error_text(final_path.error())));

  platform::SpawnRequest request;
  request.program = *final_path;
  request.args = split_blanks(parameters);
  request.env = own_environment();
  request.program_fd = copy->descriptor();
  request.detached = true;
  auto child = platform::Spawner::process().spawn(request);
  if (!child)
    return std::unexpected(UpdateError::launch(std::string(child.error().call) + ": " +
                                               platform::os_error_text(child.error().code)));
  LaunchedInstaller started;
  started.path = std::move(*final_path);
  started.file = std::move(*file);
  started.process = std::move(*child);
  return started;
}

// Takes the installer by value, so its process and file are released here whatever the outcome. An
// installer still running when the limit ends counts as success, as does exit code 0.
std::expected<void, UpdateError> wait_installer(LaunchedInstaller installer,
                                                std::chrono::nanoseconds limit) {
  using std::chrono::milliseconds;
  const auto whole_ms = std::chrono::duration_cast<milliseconds>(limit).count();
  // A negative limit becomes 0 and a huge one stops at 4294967295 ms, about 49.7 days. Fractions
  // are cut: 1.9 ms waits 1 ms.
  const milliseconds wait(
      std::clamp<std::int64_t>(whole_ms, 0, std::numeric_limits<std::uint32_t>::max()));
  std::expected<void, UpdateError> result;
  if (installer.process) {
    if (installer.process->wait_for(wait)) {
      const auto end = installer.process->exit_status();
      // These two exit codes are reported as a cancellation, so they must be tested before the
      // general non-zero case.
      if (end &&
          (end->code() == kInstallerRefusedExit || end->code() == kInstallerNotAuthorizedExit)) {
        result = std::unexpected(UpdateError::cancelled());
      } else if (end && end->code() != 0) {
        result = std::unexpected(
            UpdateError::launch(fmt::format("installer exited with code {}", end->code())));
      }
    }
  } else {
    // With no process to wait for, this only pauses for the limit or 3 seconds, whichever is
    // shorter, and reports success.
    std::this_thread::sleep_for(std::min<milliseconds>(wait, std::chrono::seconds(3)));
  }
  // The process goes first; only then may the file be replaced or deleted.
  installer.process.reset();
  installer.file.reset();
  return result;
}

}  // namespace zv::update
