/*
 * Serves reads and edits of the host configuration for the control channel and for the command
 * that sets keys. An edit takes the file lock, reads a snapshot with its revision, changes the
 * TOML text in memory, validates the whole candidate and only then hands it to
 * `write_config_atomic`. A snapshot without text means the file is missing, and that fact travels
 * along as `existed` to choose between replacing and creating. PIN changes follow the same path
 * but wipe the buffers that held a record. Errors returned to the caller stay general, while the
 * details go to the log.
 */
#include "config_write/control_config.hpp"

#include <algorithm>
#include <set>

#include "zv/app/log.hpp"
#include "zv/control/config_revision.hpp"
#include "zv/control/wipe.hpp"
#include "zv/platform/file_lock.hpp"
#include "zv/platform/whole_file.hpp"
#include "zv/text/utf8.hpp"
#include "zv/toml/toml.hpp"

namespace zv::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using control::kInvalidValue;
using control::kNotAllowed;

constexpr const char* kLog = "zv_host::service::control_pipe";
constexpr std::string_view kSectionNotTable = "section_not_table";

ControlError io_error(std::string message) {
  return {ControlError::Code::Io, std::move(message), {}};
}
ControlError conflict(std::string message) {
  return {ControlError::Code::Conflict, std::move(message), {}};
}
ControlError rejected(std::map<std::string, std::string> fields) {
  return {ControlError::Code::Invalid, "патч отклонён", std::move(fields)};
}

// A non-negative number built from a signed C++ integer is stored as signed in nlohmann::json, so
// testing for unsigned alone would refuse it. Negative numbers and floats such as 5.0 are not
// accepted.
bool is_json_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The dotted names of the keys a layer sets.
std::set<std::string> keys_set_by(const app::PartialConfig& layer) {
  std::set<std::string> out;
// Expands to one test per key: for section `video` and key `fps` it is `if (layer.video.fps)
// out.insert("video.fps")`. Keys added to the section lists are therefore covered without a change
// here.
#define ZV_KEY_PRESENT(sec, key, kind, T, def, words) \
  if (layer.sec.key) out.insert(#sec "." #key);
#define ZV_SECTION_KEYS(sec, Name) ZV_CONFIG_KEYS_##sec(ZV_KEY_PRESENT)
  ZV_CONFIG_SECTIONS(ZV_SECTION_KEYS)
#undef ZV_SECTION_KEYS
#undef ZV_KEY_PRESENT
  return out;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has to return here, since `b` would be npos in the `substr` below. For " ab\n", b
  // is 1 and e is 2, which gives "ab".
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Zeros a text that held a PIN record before it is freed.
void wipe_text(std::string& s) noexcept {
  // Covers the capacity and not just the size, because bytes of earlier, longer contents can
  // remain past the end. It must come before `shrink_to_fit`, which may free the buffer.
  control::detail::secure_zero(s.data(), s.capacity());
  s.clear();
  s.shrink_to_fit();
}

// The view points into `snap`, so the snapshot has to outlive it and its text must not change
// meanwhile.
std::optional<std::string_view> text_of(const ConfigSnapshot& snap) {
  return snap.text ? std::optional<std::string_view>(*snap.text) : std::nullopt;
}

}  // namespace

std::expected<std::string, ConfigEditError> json_to_toml_value(std::string_view key,
                                                               const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (is_json_integer(v)) {
    const std::uint64_t n = v.get<std::uint64_t>();
    // TOML integers are signed 64-bit here: 9223372036854775807 is written out, while
    // 9223372036854775808 falls through to the error at the end, as do null, floats, arrays and
    // objects.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::to_string(n);
  } else if (v.is_string()) {
    return toml::basic_string_literal(v.get<std::string>());
  }
  return std::unexpected(
      ConfigEditError{ConfigEditError::Kind::ValueNotRepresentable, std::string(key)});
}

// Candidates are checked with the same command line, environment and path as the store holds, so
// validation is not limited to the file's text alone.
app::LoadArgs ConfigStore::load_args() const {
  app::LoadArgs args;
  args.cli = cli;
  args.config_path = path;
  args.env = env;
  args.use_builtin_rendezvous = use_builtin_rendezvous;
  return args;
}

std::expected<ConfigSnapshot, ControlError> read_config_for_control(const ConfigStore& store) {
  auto bytes = platform::read_whole_file(store.path);
  if (!bytes) {
    // A missing file is a valid state with its own revision and no text. An empty file differs: it
    // has an empty text and a revision computed from it.
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return ConfigSnapshot{std::string(control::kAbsentRevision), std::nullopt};
    ZV_WARN(kLog, "канал службы: конфиг не читается",
            app::log::field("error", bytes.error().message()));
    return std::unexpected(io_error("конфиг не читается"));
  }
  // Braced initialisers are evaluated left to right, so the revision is computed before `*bytes`
  // is moved from. Swapping the two members would break this.
  ConfigSnapshot snap{control::config_revision(*bytes), std::move(*bytes)};
  if (!text::is_valid_utf8(*snap.text)) return std::unexpected(io_error("конфиг не UTF-8"));
  return snap;
}

std::vector<std::string> overridden_config_keys(const ConfigStore& store) {
  auto env_layer = app::read_env_overrides(store.env);
  // When the environment cannot be read as overrides, it contributes no keys and only the command
  // line counts.
  const auto from_env = env_layer ? keys_set_by(*env_layer) : std::set<std::string>{};
  const auto from_cli = keys_set_by(store.cli);
  std::vector<std::string> out;
  for (const auto key : control_config_keys()) {
    const std::string k(key);
    if (from_env.contains(k) || from_cli.contains(k)) out.push_back(k);
  }
  // `apply_config_patch` does a binary search in this list, so the order is part of the result.
  std::ranges::sort(out);
  return out;
}

bool config_pin_is_set(const app::ResolvedConfig& config) {
  // Either form counts, the hash or the plain PIN, and a value of nothing but whitespace is
  // treated as not set.
  return !trimmed(config.auth.pin_hash).empty() || !trimmed(config.auth.pin).empty();
}

std::expected<ConfigReport, ControlError> get_config(const ConfigStore& store) {
  auto snap = read_config_for_control(store);
  if (!snap) return std::unexpected(snap.error());
  auto built = app::validate_candidate_config(store.load_args(), text_of(*snap));
  if (!built) {
    // Null unless the failure concerns a single value. The log gets only "parse", the field's name
    // or "other", not the offending value.
    const auto* v = built.error().as_value();
    ZV_WARN(kLog, "канал службы: конфиг не собирается",
            app::log::field("category", built.error().as_parse() ? std::string("parse")
                                        : v                      ? v->field
                                                                 : std::string("other")));
    return std::unexpected(io_error("конфиг не разбирается"));
  }
  ConfigReport report;
  report.revision = snap->revision;
  report.values = json::object();
  for (const auto& [k, v] : app::config_key_table(*built)) report.values[k] = v;
  report.overridden = overridden_config_keys(store);
  // Without a watcher of the file nothing applies live.
  if (store.live_reload) report.live_keys = {"video.fps"};
  report.pin_set = config_pin_is_set(*built);
  return report;
}

std::expected<void, ControlError> validate_config_patch(const json& set,
                                                        const std::vector<std::string>& unset) {
  // The limit covers both lists together: 20 keys to set and 13 to unset make 33 and are refused
  // before any key is looked at.
  if (set.size() + unset.size() > 32)
    return std::unexpected(ControlError{ControlError::Code::BadRequest, "неверный запрос", {}});
  // Refusals are gathered instead of stopping at the first, so the caller learns of every bad key
  // in one answer.
  std::map<std::string, std::string> refused;
  for (const auto& [key, value] : set.items())
    if (auto e = validate_config_value(key, value)) refused[key] = std::string(*e);
  for (const auto& key : unset)
    if (!is_settable_config_key(key)) refused[key] = std::string(kNotAllowed);
  if (!refused.empty()) return std::unexpected(rejected(std::move(refused)));
  return {};
}

std::vector<std::string> config_patch_keys(const json& set, const std::vector<std::string>& unset) {
  // The set drops duplicates and sorts, so a key that is both set and unset appears once.
  std::set<std::string> keys(unset.begin(), unset.end());
  for (const auto& [key, _] : set.items()) keys.insert(key);
  return {keys.begin(), keys.end()};
}

std::expected<void, ControlError> write_config_for_control(const ConfigStore& store,
                                                           std::string_view text, bool existed,
                                                           bool below_t2) {
  // A bare file name has an empty parent path; "." stands for the current folder so that the link
  // check below has something to examine.
  const fs::path folder =
      store.path.parent_path().empty() ? fs::path(".") : store.path.parent_path();
  std::error_code ec;
  if (fs::is_symlink(folder, ec)) {
    ZV_ERROR(kLog, "канал службы: каталог конфига — reparse point",
             app::log::field("error", folder.string()));
    return std::unexpected(io_error("конфиг не записан"));
  }
  // Changes from below that level use a backup name of their own, so they do not overwrite the
  // ".bak" kept by the others.
  const fs::path backup =
      below_t2 ? config_t1_backup_path(store.path) : config_backup_path(store.path);
  if (auto w = write_config_atomic(store.path, text, existed, *store.ops, backup); !w) {
    // Conflict stays distinct because the caller can read again and retry; every other failure
    // becomes a general I/O error with its details in the log.
    if (w.error().kind == ConfigWriteError::Kind::Conflict)
      return std::unexpected(conflict("конфиг изменён другим"));
    ZV_ERROR(kLog, "канал службы: конфиг не записан",
             app::log::field("error", w.error().message()));
    return std::unexpected(io_error("конфиг не записан"));
  }
  return {};
}

std::expected<ConfigPatchResult, ControlError> apply_config_patch(const ConfigStore& store,
                                                                  const ConfigPatch& patch,
                                                                  bool locked) {
  // From the read to the write the file is ours: another editor waits for the lock.
  std::optional<platform::FileLock> lock;
  // `locked` means the caller already holds the lock, as `run_set_config_command` does. Otherwise
  // it is taken here and held by `lock` until return.
  if (!locked) {
    auto taken = platform::FileLock::acquire(config_lock_path(store.path));
    if (!taken) return std::unexpected(io_error("конфиг не записан"));
    lock.emplace(std::move(*taken));
  }
  // Taken before the read, so that a change during the read also shows in the comparison before
  // the write. A stamp taken afterwards would miss it.
  auto before = platform::file_stamp(store.path);
  if (!before) return std::unexpected(io_error("конфиг не читается"));
  auto snap = read_config_for_control(store);
  if (!snap) return std::unexpected(snap.error());
  // The patch was made against a revision the client saw earlier. For a missing file that is the
  // absent revision, so a first write passes the same test.
  if (patch.base_revision != snap->revision)
    return std::unexpected(conflict("конфиг изменён после GetConfig"));
  const bool existed = snap->text.has_value();
  const std::string old_text = snap->text.value_or(std::string());

  // A missing file is edited as empty text. `doc` collects the edits, and nothing reaches the disk
  // until all checks have passed.
  auto doc = toml::parse(old_text);
  if (!doc) return std::unexpected(io_error("конфиг не разбирается"));
  std::map<std::string, std::string> refused;
  for (const auto& [key, value] : patch.set.items()) {
    // Splits at the first dot: "video.fps" gives section "video" and key "fps".
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      refused[key] = std::string(kNotAllowed);
      continue;
    }
    const auto toml_value = json_to_toml_value(key, value);
    if (!toml_value) {
      refused[key] = std::string(kInvalidValue);
      continue;
    }
    auto r = ensure_config_section(*doc, key.substr(0, dot), key.substr(dot + 1), *toml_value);
    if (!r)
      refused[key] =
          std::string(r.error().kind == ConfigEditError::Kind::SectionNotTable ? kSectionNotTable
                                                                               : kInvalidValue);
  }
  // Removals come after the settings, so a key in both lists ends up removed. A section that does
  // not exist has nothing to remove and is not an error.
  for (const auto& key : patch.unset) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    const toml::Value* section = doc->root.find(key.substr(0, dot));
    if (section == nullptr) continue;
    if (!section->is_table()) {
      refused[key] = std::string(kSectionNotTable);
      continue;
    }
    (void)toml::remove_table_key(*doc, key.substr(0, dot), key.substr(dot + 1));
  }
  // The patch applies as a whole or not at all: edits already made to `doc` are dropped along with
  // it.
  if (!refused.empty()) return std::unexpected(rejected(std::move(refused)));

  const std::string new_text = doc->text;
  const auto args = store.load_args();
  auto candidate = app::validate_candidate_config(args, std::string_view(new_text));
  if (!candidate) {
    std::map<std::string, std::string> fields;
    const auto* v = candidate.error().as_value();
    // Only a value error can name a field; for other failures the rejection carries an empty map.
    if (v) fields[v->field] = std::string(kInvalidValue);
    ZV_INFO(kLog, "канал службы: кандидат SetConfig не прошёл проверку",
            app::log::field("category", candidate.error().as_parse() ? std::string("parse")
                                        : v                          ? v->field
                                                                     : std::string("other")));
    return std::unexpected(rejected(std::move(fields)));
  }
  // Stays empty when the old text does not validate. That is no failure, so a patch can repair a
  // broken configuration; every key present in the new table is then reported as changed.
  std::optional<app::ConfigKeyTable> old_table;
  if (auto old = app::validate_candidate_config(args, text_of(*snap)))
    old_table = app::config_key_table(*old);
  const auto new_table = app::config_key_table(*candidate);

  ConfigPatchResult result;
  result.revision_before = snap->revision;
  result.revision = snap->revision;
  // Compares the built configurations, not the text. Going from 30 to 60 is a change, as is a key
  // found in just one table, but writing 60 over 60 is not, even if the line looks different.
  for (const auto key : control_config_keys()) {
    const std::string k(key);
    const auto n = new_table.find(k);
    if (!old_table) {
      if (n != new_table.end()) result.changed.push_back(k);
      continue;
    }
    const auto o = old_table->find(k);
    const bool in_new = n != new_table.end(), in_old = o != old_table->end();
    if (in_new != in_old || (in_new && n->second != o->second)) result.changed.push_back(k);
  }
  const auto overridden = overridden_config_keys(store);
  // Lists the patched keys that the environment or command line also sets, so the client can tell
  // that the file is not their only source.
  for (const auto& k : config_patch_keys(patch.set, patch.unset))
    if (std::ranges::binary_search(overridden, k)) result.overridden.push_back(k);
  result.pin_set = config_pin_is_set(*candidate);

  // Identical text skips the write, which leaves the revision and the existing backup as they
  // were. A missing file is still created, even when its new text is empty.
  if (existed && new_text == old_text) return result;
  // A writer that does not take the lock may still have changed the file since the read.
  auto now = platform::file_stamp(store.path);
  if (!now || !(*now == *before)) return std::unexpected(conflict("конфиг изменён другим"));
  if (auto w = write_config_for_control(store, new_text, existed, patch.below_t2); !w)
    return std::unexpected(w.error());
  // Computed from the text just written, so the client can use it as the base of its next patch
  // without another read.
  result.revision = control::config_revision(new_text);
  return result;
}

std::expected<identity::PinRecord, identity::AuthError> hash_pin_for_control(
    control::SecretText pin, const identity::PinParams& params) {
  auto record = identity::hash_pin_record(pin.view(), params);
  // The wipe comes before the return and does not depend on the result, so the PIN is cleared even
  // when hashing fails.
  pin.wipe();
  return record;
}

// Unlike a patch, this has no base revision: the record goes into whatever text the file holds
// once the lock is taken.
std::expected<PinRecordWrite, ControlError> write_pin_record(const ConfigStore& store,
                                                             identity::SecretText record,
                                                             bool locked) {
  std::optional<platform::FileLock> lock;
  if (!locked) {
    auto taken = platform::FileLock::acquire(config_lock_path(store.path));
    if (!taken) return std::unexpected(io_error("конфиг не записан"));
    lock.emplace(std::move(*taken));
  }
  auto snap = read_config_for_control(store);
  if (!snap) return std::unexpected(snap.error());
  const bool existed = snap->text.has_value();
  auto edited = set_auth_pin_hash(snap->text.value_or(std::string()), record.view());
  // Has to follow the edit, which reads the record through `view()`.
  record.wipe();
  // The old text may hold the previous record: it goes the same way.
  if (snap->text) wipe_text(*snap->text);
  if (!edited) {
    ZV_WARN(kLog, "канал службы: SetPin — конфиг не правится",
            app::log::field("error", edited.error().message()));
    return std::unexpected(io_error("конфиг не разбирается"));
  }
  std::string text = std::move(*edited);
  // The complete configuration is checked before writing, so a record is not stored in a file that
  // could not be loaded.
  auto built = app::validate_candidate_config(store.load_args(), std::string_view(text));
  if (!built) {
    const auto* v = built.error().as_value();
    ZV_WARN(kLog, "канал службы: SetPin — конфиг не собирается",
            app::log::field("category", built.error().as_parse() ? std::string("parse")
                                        : v                      ? v->field
                                                                 : std::string("other")));
    wipe_text(text);
    return std::unexpected(io_error("конфиг не разбирается"));
  }
  // The last argument selects the ".bak" name, the one `undo_pin_record_write` restores from. The
  // two have to stay in step.
  auto written = write_config_for_control(store, text, existed, false);
  // The revision must be taken before the wipe empties `text`, and the wipe comes before the
  // result check so that a failed write clears the buffer as well.
  const std::string revision = control::config_revision(text);
  wipe_text(text);
  if (!written) return std::unexpected(written.error());
  // `existed` goes back to the caller because `undo_pin_record_write` needs it to choose between
  // restoring and deleting.
  return PinRecordWrite{revision, std::move(*built), existed};
}

// Reverts the latest write, provided no other write has replaced ".bak" since. With no earlier
// file, the new one is deleted, and finding it already gone counts as success.
std::expected<void, ControlError> undo_pin_record_write(const ConfigStore& store, bool existed) {
  std::error_code ec;
  if (existed)
    fs::rename(config_backup_path(store.path), store.path, ec);
  else
    fs::remove(store.path, ec);
  if (ec) {
    ZV_ERROR(kLog, "канал службы: конфиг не восстановлен", app::log::field("error", ec.message()));
    return std::unexpected(io_error("конфиг не записан"));
  }
  return {};
}

std::expected<std::vector<std::string>, ControlError> run_set_config_command(
    const ConfigStore& store, const json& set, const std::vector<std::string>& unset, bool locked) {
  // Needs only the request itself, so a bad one is refused without waiting for the lock.
  if (auto v = validate_config_patch(set, unset); !v) return std::unexpected(v.error());
  // The revision is taken under the lock, so that a concurrent edit lands before or after
  // this one instead of making it a conflict.
  std::optional<platform::FileLock> lock;
  if (!locked) {
    auto taken = platform::FileLock::acquire(config_lock_path(store.path));
    if (!taken) return std::unexpected(io_error("конфиг не записан"));
    lock.emplace(std::move(*taken));
  }
  auto snap = read_config_for_control(store);
  if (!snap) return std::unexpected(snap.error());
  // The revision just read becomes the base, so the check in `apply_config_patch` can fail only if
  // a writer that ignores the lock steps in between the two reads.
  ConfigPatch patch{snap->revision, set, unset, false};
  // True because the lock is held by now, either by this function or by its caller, and must not
  // be acquired a second time.
  auto applied = apply_config_patch(store, patch, true);
  if (!applied) return std::unexpected(applied.error());
  return std::move(applied->changed);
}

}  // namespace zv::host
