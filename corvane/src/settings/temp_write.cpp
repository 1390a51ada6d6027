/*
 * Writes a text to a temporary file, flushes it, asks the optional check and renames the file over
 * the target. The first step that fails ends the run, and its error is what the caller gets.
 */
#include "settings/temp_write.hpp"

#include <span>

#include "zv/platform/handle_fs.hpp"
#include "zv/platform/private_file.hpp"

namespace corvane::settings::detail {

namespace {

std::expected<void, TempWriteFailure> write_temp(const std::filesystem::path& temp,
                                                 std::string_view text, TempOpen open) {
  namespace p = zv::platform;
  auto fd = p::open_at(
      p::kCurrentFolder, temp.string(),
      open == TempOpen::exclusive ? p::OpenMode::create_new : p::OpenMode::write_or_create);
  if (!fd) return std::unexpected(TempWriteFailure{fd.error()});
  // A longer text left from an earlier run would otherwise keep its tail behind the new one. A
  // file opened as exclusive is new and already empty.
  if (open == TempOpen::truncate) {
    if (auto t = p::truncate_file(fd->get(), 0); !t)
      return std::unexpected(TempWriteFailure{t.error()});
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  if (auto w = p::write_all(fd->get(), bytes); !w)
    return std::unexpected(TempWriteFailure{w.error()});
  // Flushed before the rename, or a crash could leave the target's name on a text that had not
  // reached the disk.
  if (auto s = p::sync_file(fd->get()); !s) return std::unexpected(TempWriteFailure{s.error()});
  return {};
}

}  // namespace

std::expected<void, TempWriteFailure> write_via_temp(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target,
                                                     std::string_view text, TempOpen open,
                                                     bool remove_on_failure,
                                                     const std::function<bool()>& still_current) {
  auto done = write_temp(temp, text, open);
  // Asked as late as possible, just before the rename. `overtaken` lets the caller tell this
  // refusal from a disk error.
  if (done && still_current && !still_current())
    done = std::unexpected(
        TempWriteFailure{std::make_error_code(std::errc::operation_canceled), false, true});
  if (done) {
    if (auto r = zv::platform::replace_file(temp, target); !r)
      done = std::unexpected(TempWriteFailure{r.error(), true});
  }
  if (!done && remove_on_failure) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return done;
}

}  // namespace corvane::settings::detail
