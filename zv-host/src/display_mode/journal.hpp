#pragma once
// The restore journal "display-restore.json": the display modes the host changed and has not
// yet put back, written before every change, so that a display gets its own mode back even
// after the process died in between.
//
// The file is one compact JSON object with its keys in alphabetical order:
//   {"applied":{"bits":32,"height":720,"refresh_mhz":60000,"width":1280},
//    "boot_id":"3f2a…","device":"DP-1","original":{…},"others":[{"device":"HDMI-1",
//    "original":{…}}],"version":1,"written_unix_ms":1760000000000}
// Device names are RandR output names. `boot_id` names the boot under which the file was
// written; a file from another boot is dropped without a restore (a mode change does not
// survive a reboot).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_mode/mode_types.hpp"

namespace zv::host::display {

inline constexpr std::string_view kJournalFileName = "display-restore.json";
inline constexpr std::size_t kJournalMaxBytes = 4096;
inline constexpr std::size_t kJournalMaxOthers = 8;

struct JournalEntry {
  std::string device;
  ModeSpec original;
  bool operator==(const JournalEntry&) const = default;
};

struct RestoreJournal {
  std::string device;  // the display changed last
  ModeSpec original;   // the mode to give it back
  ModeSpec applied;    // what was applied (a rewritten journal repeats `original`)
  std::uint64_t written_unix_ms = 0;
  std::string boot_id;               // empty when unknown
  std::vector<JournalEntry> others;  // further displays still to be put back, oldest first
  bool operator==(const RestoreJournal&) const = default;
};

// The journal in the file's bytes, or the text of the first rule it breaks.
std::expected<RestoreJournal, std::string> validate_restore_journal(std::string_view bytes);
// The file's text (version 1, every key written).
std::string encode_restore_journal(const RestoreJournal& j);

// Adds an entry to a journal's others being built: an entry for the same device already
// there stays (its original is the older one); when 8 are there the oldest is forgotten
// (logged). The new entry goes to the end.
void push_other_entry(std::vector<JournalEntry>& others, JournalEntry entry);

// Where the worker keeps its journal.
class RestoreJournalStore {
 public:
  virtual ~RestoreJournalStore() = default;
  // No journal, the journal, or an error text.
  virtual std::expected<std::optional<RestoreJournal>, std::string> load() = 0;
  virtual std::expected<void, std::string> save(const RestoreJournal& j) = 0;
  virtual std::expected<void, std::string> remove() = 0;
};

// Without storage: finds nothing, cannot save ("журнал недоступен"), removes nothing.
class NoJournalStore final : public RestoreJournalStore {
 public:
  std::expected<std::optional<RestoreJournal>, std::string> load() override;
  std::expected<void, std::string> save(const RestoreJournal& j) override;
  std::expected<void, std::string> remove() override;
};

// A journal in memory, shared between its copies (tests give it to the display-mode thread and
// read it back); it can be told to fail.
class MemoryJournalStore final : public RestoreJournalStore {
 public:
  struct State {
    std::mutex mu;
    std::optional<RestoreJournal> journal;
    std::optional<std::string> fail_load, fail_save, fail_remove;
    std::uint64_t saves = 0;
  };
  MemoryJournalStore() : s_(std::make_shared<State>()) {}
  explicit MemoryJournalStore(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

  std::expected<std::optional<RestoreJournal>, std::string> load() override;
  std::expected<void, std::string> save(const RestoreJournal& j) override;
  std::expected<void, std::string> remove() override;

 private:
  std::shared_ptr<State> s_;
};

// The journal file at a path: read at most 4097 bytes; a broken file is moved aside to
// "<path>.bad" and reads as no journal; written through "<path>.tmp" (owner-only, flushed,
// renamed over the file) and left readable and writable by its owner only. Links at the file,
// its temporary name or its folder are refused.
class FileRestoreJournalStore final : public RestoreJournalStore {
 public:
  explicit FileRestoreJournalStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::expected<std::optional<RestoreJournal>, std::string> load() override;
  std::expected<void, std::string> save(const RestoreJournal& j) override;
  std::expected<void, std::string> remove() override;

 private:
  std::filesystem::path path_;
};

// The journal as the service sees it (only to ask whether it exists): in ZV_DATA_DIR when set
// and not empty, else in the service data folder, else in "/var/lib/zv".
std::filesystem::path display_restore_journal_path();

}  // namespace zv::host::display
