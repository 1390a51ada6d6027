/*
 * Holds one process-wide set of display and encoder records, created on first use, behind free
 * functions that any thread may call. Writers replace a record under its mutex, and readers take a
 * copy or a shared pointer. The change check adds the process's own counter to the worker's count
 * and compares the sum with the last one seen.
 */
#include "agent/display_state.hpp"

#include <atomic>
#include <mutex>

namespace zv::host::agent {

namespace {

struct Process {
  std::mutex mode_mu;
  std::shared_ptr<const DisplayModeShared> mode;
  std::mutex switch_mu;
  std::int32_t pending_switch = -1;
  std::atomic<bool> switch_seen{false};
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> last_seen{0};
  std::mutex identity_mu;
  std::string identity;
  std::string detail;
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

void publish_display_mode_shared(std::shared_ptr<const DisplayModeShared> record) {
  auto& p = process();
  std::lock_guard g(p.mode_mu);
  // Only the pointer is replaced, so a reader that still holds the previous record keeps it alive
  // unchanged.
  p.mode = std::move(record);
}

std::shared_ptr<const DisplayModeShared> display_mode_shared_get() {
  auto& p = process();
  std::lock_guard g(p.mode_mu);
  return p.mode;
}

void set_pending_display_switch(std::int32_t display) {
  auto& p = process();
  std::lock_guard g(p.switch_mu);
  p.pending_switch = display;
}

std::int32_t pending_display_switch() {
  auto& p = process();
  std::lock_guard g(p.switch_mu);
  return p.pending_switch;
}

bool take_display_switch_seen() {
  // Reading clears the mark, so one mark is reported to one caller.
  return process().switch_seen.exchange(false);
}

void note_display_change() {
  process().changes.fetch_add(1, std::memory_order_relaxed);
}

bool display_changed_since_last_check() {
  auto& p = process();
  if (pending_display_switch() != -1) p.switch_seen.store(true);
  const auto shared = display_mode_shared_get();
  const std::uint64_t generation =
      p.changes.load(std::memory_order_relaxed) + (shared ? shared->change_count : 0);
  // With 2 local changes and a shared count of 3 the sum is 5; if 4 was stored, this call returns
  // true and the next false.
  return p.last_seen.exchange(generation) != generation;
}

void publish_encoder_identity(std::string identity, std::string detail) {
  auto& p = process();
  std::lock_guard g(p.identity_mu);
  p.identity = std::move(identity);
  p.detail = std::move(detail);
}

EncoderIdentity encoder_identity_record(std::string_view backend,
                                        const std::optional<std::string>& detail_override) {
  auto& p = process();
  EncoderIdentity r{.backend = std::string(backend)};
  std::lock_guard g(p.identity_mu);
  r.identity = p.identity;
  r.detail = detail_override ? *detail_override : p.detail;
  return r;
}

}  // namespace zv::host::agent
