#include "display_mode/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/io_text.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/data_dirs.hpp"
#include "zv/platform/boot_clock.hpp"
#include "zv/platform/owner_only_path.hpp"
#include "zv/platform/private_file.hpp"

namespace zv::host::display {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kJournalLog = "zv_host::display_mode";

// --- Reading ------------------------------------------------------------------------------

// A non-negative integer (a fraction, a negative number or another type is not).
std::optional<std::uint64_t> whole_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<ModeSpec> mode_object(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  const auto field = [&](const char* name, std::uint64_t lo,
                         std::uint64_t hi) -> std::optional<std::uint32_t> {
    const auto f = it->find(name);
    if (f == it->end()) return std::nullopt;
    const auto n = whole_number(*f);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  };
  // Any depth a display can run at: a display at 16 or 24 bits per pixel must get its
  // original back too.
  const auto bits = field("bits", 1, 32);
  const auto height = field("height", 1, 16384);
  const auto refresh = field("refresh_mhz", 0, 1'000'000);
  const auto width = field("width", 1, 16384);
  if (!bits || !height || !refresh || !width) return std::nullopt;
  return ModeSpec{*width, *height, *refresh / 1000, *bits};
}

// A RandR output name: 1 to 32 bytes of ASCII letters, digits, '-', '_' and '.'.
bool is_output_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> device_of(const json& obj) {
  const auto it = obj.find("device");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (!is_output_name(s)) return std::nullopt;
  return s;
}

// --- Writing ------------------------------------------------------------------------------

json mode_json(const ModeSpec& m) {
  return json{{"bits", m.bits},
              {"height", m.height},
              {"refresh_mhz", std::uint64_t{m.refresh_hz} * 1000},
              {"width", m.width}};
}

// --- Files --------------------------------------------------------------------------------

std::string file_error(const fs::path& p, std::error_code ec) {
  return p.string() + ": " + io_text(ec);
}

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// A link (or any reparse point of the target platform) is never read or written through.
std::optional<std::string> refuse_link(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return p.string() +
           ": reparse point (junction/symlink) — служба через него не пишет; удалите его от "
           "администратора и запустите службу снова";
  }
  return std::nullopt;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

}  // namespace

std::expected<RestoreJournal, std::string> validate_restore_journal(std::string_view bytes) {
  if (bytes.size() > kJournalMaxBytes) return std::unexpected("больше 4096 байт");
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …": the position
    // and the reason, without the library's tag.
    if (const auto tag = what.find("] "); what.starts_with("[json.") && tag != std::string::npos)
      what.erase(0, tag + 2);
    return std::unexpected("не JSON: " + what);
  }
  if (!doc.is_object()) return std::unexpected("версия не 1");
  {
    const auto v = doc.find("version");
    if (v == doc.end() || whole_number(*v) != std::optional<std::uint64_t>(1))
      return std::unexpected("версия не 1");
  }
  RestoreJournal j;
  auto device = device_of(doc);
  if (!device) return std::unexpected("device не имя вывода RandR");
  j.device = std::move(*device);
  auto original = mode_object(doc, "original");
  if (!original) return std::unexpected("original вне пределов");
  j.original = *original;
  auto applied = mode_object(doc, "applied");
  if (!applied) return std::unexpected("applied вне пределов");
  j.applied = *applied;
  if (const auto w = doc.find("written_unix_ms"); w != doc.end())
    j.written_unix_ms = whole_number(*w).value_or(0);
  if (const auto b = doc.find("boot_id");
      b != doc.end() && b->is_string() && platform::is_boot_id(b->get_ref<const std::string&>()))
    j.boot_id = b->get<std::string>();
  if (const auto o = doc.find("others"); o != doc.end()) {
    if (!o->is_array()) return std::unexpected("others не список");
    if (o->size() > kJournalMaxOthers) return std::unexpected("others длиннее предела");
    for (const json& e : *o) {
      if (!e.is_object()) return std::unexpected("others.device не имя вывода RandR");
      auto d = device_of(e);
      if (!d) return std::unexpected("others.device не имя вывода RandR");
      auto m = mode_object(e, "original");
      if (!m) return std::unexpected("others.original вне пределов");
      j.others.push_back(JournalEntry{std::move(*d), *m});
    }
  }
  return j;
}

std::string encode_restore_journal(const RestoreJournal& j) {
  json others = json::array();
  for (const JournalEntry& e : j.others)
    others.push_back(json{{"device", e.device}, {"original", mode_json(e.original)}});
  // nlohmann's objects keep their keys sorted, so the text has them in alphabetical order.
  json doc{{"applied", mode_json(j.applied)},
           {"device", j.device},
           {"original", mode_json(j.original)},
           {"others", std::move(others)},
           {"version", 1},
           {"written_unix_ms", j.written_unix_ms}};
  if (!j.boot_id.empty()) doc["boot_id"] = j.boot_id;
  return doc.dump();
}

void push_other_entry(std::vector<JournalEntry>& others, JournalEntry entry) {
  for (const JournalEntry& e : others)
    if (e.device == entry.device) return;
  if (others.size() >= kJournalMaxOthers) {
    ZV_WARN(kJournalLog, "resolution: журнал полон — старейшая запись другого дисплея забыта",
            app::log::text("device", others.front().device));
    others.erase(others.begin());
  }
  others.push_back(std::move(entry));
}

// --- Stores -------------------------------------------------------------------------------

std::expected<std::optional<RestoreJournal>, std::string> NoJournalStore::load() {
  return std::optional<RestoreJournal>{};
}
std::expected<void, std::string> NoJournalStore::save(const RestoreJournal&) {
  return std::unexpected("журнал недоступен");
}
std::expected<void, std::string> NoJournalStore::remove() {
  return {};
}

std::expected<std::optional<RestoreJournal>, std::string> MemoryJournalStore::load() {
  std::lock_guard lock(s_->mu);
  if (s_->fail_load) return std::unexpected(*s_->fail_load);
  return s_->journal;
}
std::expected<void, std::string> MemoryJournalStore::save(const RestoreJournal& j) {
  std::lock_guard lock(s_->mu);
  if (s_->fail_save) return std::unexpected(*s_->fail_save);
  s_->journal = j;
  ++s_->saves;
  return {};
}
std::expected<void, std::string> MemoryJournalStore::remove() {
  std::lock_guard lock(s_->mu);
  if (s_->fail_remove) return std::unexpected(*s_->fail_remove);
  s_->journal.reset();
  return {};
}

std::expected<std::optional<RestoreJournal>, std::string> FileRestoreJournalStore::load() {
  if (auto refused = refuse_link(path_)) return std::unexpected(std::move(*refused));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RestoreJournal>{};
    return std::unexpected(file_error(path_, last_error()));
  }
  // One byte more than the limit, so that an oversized file fails validation.
  std::string bytes(kJournalMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(file_error(path_, ec));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);

  auto journal = validate_restore_journal(bytes);
  if (journal) return std::optional<RestoreJournal>(std::move(*journal));

  // Nothing is restored from a broken file; it is kept aside once for inspection.
  const fs::path bad = with_suffix(path_, ".bad");
  std::error_code ignored;
  fs::remove(bad, ignored);
  std::error_code moved;
  fs::rename(path_, bad, moved);
  ZV_WARN(kJournalLog, "resolution: журнал возврата битый — отложен в .bad, режим не возвращаю",
          app::log::text("path", path_.string()), app::log::text("reason", journal.error()),
          app::log::field("quarantined", !moved));
  return std::optional<RestoreJournal>{};
}

std::expected<void, std::string> FileRestoreJournalStore::save(const RestoreJournal& j) {
  const fs::path dir = path_.parent_path();
  if (dir.empty()) return std::unexpected("у журнала нет каталога");
  if (auto refused = refuse_link(platform::entry_path(dir)))
    return std::unexpected(std::move(*refused));
  {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      // Missing ancestors are ordinary folders; the data folder itself is owner-only.
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) return std::unexpected(file_error(dir.parent_path(), ec));
      if (auto r = platform::secure_owner_only_dir(dir); !r) {
        const auto& e = r.error();
        return std::unexpected(
            file_error(dir, e.kind == platform::SecurePathError::Kind::Os
                                ? e.source
                                : std::make_error_code(std::errc::not_a_directory)));
      }
    }
  }
  const fs::path tmp = with_suffix(path_, ".tmp");
  for (const fs::path& p : {platform::entry_path(dir), path_, tmp})
    if (auto refused = refuse_link(p)) return std::unexpected(std::move(*refused));

  {
    // A temporary file left by a crash is stale.
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  auto file = platform::PrivateFile::create_new(tmp);
  if (!file) return std::unexpected(file_error(tmp, file.error()));
  const auto discard = [&](const fs::path& named, std::error_code ec) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(file_error(named, ec));
  };
  const std::string text = encode_restore_journal(j);
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto r = file->write_all({data, text.size()}); !r) return discard(tmp, r.error());
  if (auto r = file->sync(); !r) return discard(tmp, r.error());
  if (auto r = file->close(); !r) return discard(tmp, r.error());
  if (auto r = platform::replace_file(tmp, path_); !r) return discard(path_, r.error());

  // The protected form: the writing account alone may read and write it (so that the next
  // restore, by the same account, can still read it).
  if (auto r = platform::restrict_file_to_owner(path_); !r) {
    ZV_WARN(kJournalLog, "resolution: дескриптор журнала не выставлен",
            app::log::text("path", path_.string()), app::log::text("error", io_text(r.error())));
  }
  return {};
}

std::expected<void, std::string> FileRestoreJournalStore::remove() {
  if (auto refused = refuse_link(path_)) return std::unexpected(std::move(*refused));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(file_error(path_, last_error()));
  return {};
}

fs::path display_restore_journal_path() {
  if (const char* dir = std::getenv("ZV_DATA_DIR"); dir != nullptr && *dir != '\0')
    return fs::path(dir) / kJournalFileName;
  if (auto dir = identity::service_data_dir()) return *dir / kJournalFileName;
  return fs::path("/var/lib/zv") / kJournalFileName;
}

}  // namespace zv::host::display
