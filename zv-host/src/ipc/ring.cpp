#include "ipc/ring.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ipc/wire_io.hpp"
#include "zv/base/clock.hpp"

namespace zv::host::ipc {

static_assert(std::endian::native == std::endian::little,
              "the ring's positions are read and written in place as little-endian u64");
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free &&
                  std::atomic_ref<std::uint32_t>::is_always_lock_free,
              "positions are shared with another process: no lock may stand behind them");

namespace {

// Stamp translation multiplies 64-bit values by frequencies; 128 bits hold every product.
__extension__ typedef __int128 i128;

constexpr std::size_t kMagicAt = 0, kVersionAt = 4, kCapacityAt = 8, kWriteAt = 16, kReadAt = 24,
                      kDroppedAt = 32;

std::uint32_t ring_saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

std::uint64_t raw_monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

IpcError mapping_error(const platform::SharedMemoryRegion::Error& e, bool creating) {
  using Step = platform::SharedMemoryRegion::Step;
  if (e.step == Step::Map) return IpcError::win32("MapViewOfFile", e.code);
  return IpcError::win32(creating ? "CreateFileMappingW" : "OpenFileMappingW", e.code);
}

std::uint64_t saturate_u64(i128 v) {
  if (v <= 0) return 0;
  if (v > static_cast<i128>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t load_u32(const std::uint8_t* p) {
  // The other process may write these at any moment; read each once.
  return std::atomic_ref<std::uint32_t>(
             *reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(p)))
      .load(std::memory_order_relaxed);
}

}  // namespace

// ---- names, set-up record and clocks ----

std::uint64_t next_ring_seed() noexcept {
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t n = calls.fetch_add(1, std::memory_order_relaxed);
  return mono_now_ns() ^ (n << 32);
}

RingNames make_ring_names(std::uint32_t pid, std::uint64_t seed) {
  const std::string id = fmt::format("{}-{}", pid, seed);
  return {"ZV-ring-" + id, "ZV-data-" + id, "ZV-space-" + id};
}

RingSetup make_ring_setup(const RingNames& names, std::uint64_t capacity,
                          std::uint32_t first_frame_id, const ClockSample& service_clock) {
  return RingSetup{ring_saturate_u32(capacity),
                   first_frame_id,
                   service_clock,
                   names.ring,
                   names.data,
                   names.space};
}

ClockSample take_clock_sample() noexcept {
  // The counter is read on both sides of the process clock, so that its reading and the
  // process's nanoseconds describe the same moment to within the two reads.
  const std::uint64_t before = raw_monotonic_ns();
  const std::uint64_t mono = mono_now_ns();
  const std::uint64_t after = raw_monotonic_ns();
  return {1'000'000'000u, before + (after - before) / 2, mono};
}

std::uint64_t translate_stamp(std::uint64_t stamp, const ClockSample& from,
                              const ClockSample& to) noexcept {
  const i128 fa = std::max<std::uint64_t>(from.frequency, 1);
  const i128 fs = std::max<std::uint64_t>(to.frequency, 1);
  i128 ticks = (static_cast<i128>(stamp) - static_cast<i128>(from.mono_ns)) * fa / 1'000'000'000;
  ticks += static_cast<i128>(from.counter) - static_cast<i128>(to.counter);
  return saturate_u64(ticks * 1'000'000'000 / fs + static_cast<i128>(to.mono_ns));
}

std::uint64_t AgentClockMap::to_service(std::uint64_t agent_ns) const noexcept {
  return translate_stamp(agent_ns, agent, service);
}

std::uint64_t AgentClockMap::to_agent(std::uint64_t service_ns) const noexcept {
  return translate_stamp(service_ns, service, agent);
}

std::int64_t AgentClockMap::offset_ns() const noexcept {
  const i128 fs = std::max<std::uint64_t>(service.frequency, 1);
  const i128 v =
      (static_cast<i128>(agent.counter) - static_cast<i128>(service.counter)) * 1'000'000'000 / fs +
      static_cast<i128>(service.mono_ns) - static_cast<i128>(agent.mono_ns);
  return static_cast<std::int64_t>(std::clamp<i128>(v, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()));
}

void translate_slice_stamps(EncodedSlice& s, const AgentClockMap& map) noexcept {
  auto tr = [&](std::uint64_t& t) {
    if (t != 0) t = map.to_service(t);
  };
  tr(s.stamp_ns);
  if (s.block) {
    tr(s.block->t_capture);
    tr(s.block->t_ingest);
    tr(s.block->t_csc_done);
    tr(s.block->t_enc_submit);
    tr(s.block->t_enc_slice_done_last);
  }
}

void raise_next_frame(std::atomic<std::uint32_t>& counter, std::uint32_t frame_id) noexcept {
  const std::uint32_t target = frame_id + 1;
  std::uint32_t cur = counter.load(std::memory_order_relaxed);
  while (static_cast<std::int32_t>(cur - target) < 0 &&
         !counter.compare_exchange_weak(cur, target, std::memory_order_relaxed)) {
  }
}

// ---- the ring ----

SliceRing::SliceRing(std::shared_ptr<platform::SharedMemoryRegion> mapping, std::uint64_t capacity,
                     std::shared_ptr<Semaphores> sems)
    : mapping_(std::move(mapping)), capacity_(capacity), sems_(std::move(sems)) {}

std::atomic_ref<std::uint64_t> SliceRing::field(std::size_t offset) const noexcept {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(mapping_->data() + offset));
}

std::expected<SliceRing, IpcError> SliceRing::create(const RingNames& names, std::uint64_t capacity,
                                                     std::optional<std::uint32_t> agent_user) {
  // The header keeps the capacity in 32 bits and each record's length too.
  capacity = std::clamp<std::uint64_t>(capacity, kSliceHeadLen, 0xFFFFFFFFu);
  auto region =
      platform::SharedMemoryRegion::create(names.ring, capacity + kRingHeaderLen, agent_user);
  if (!region) return std::unexpected(mapping_error(region.error(), true));
  std::uint8_t* h = region->data();
  wire::put_u32(h + kMagicAt, kRingMagic);
  wire::put_u32(h + kVersionAt, kRingVersion);
  wire::put_u32(h + kCapacityAt, ring_saturate_u32(capacity));
  auto sems = Semaphores::create(names.data, names.space, agent_user);
  if (!sems) return std::unexpected(std::move(sems.error()));
  return SliceRing(std::make_shared<platform::SharedMemoryRegion>(std::move(*region)), capacity,
                   std::make_shared<Semaphores>(std::move(*sems)));
}

std::expected<SliceRing, IpcError> SliceRing::open(const RingSetup& setup) {
  const std::uint64_t view = std::uint64_t{setup.capacity} + kRingHeaderLen;
  auto region = platform::SharedMemoryRegion::open(setup.ring_name, view);
  if (!region) return std::unexpected(mapping_error(region.error(), false));
  const std::uint8_t* h = region->data();
  const std::uint32_t magic = load_u32(h + kMagicAt);
  if (magic != kRingMagic) {
    return std::unexpected(
        IpcError::ring(fmt::format("magic кольца 0x{:08X} вместо 0x{:08X}", magic, kRingMagic)));
  }
  const std::uint32_t version = load_u32(h + kVersionAt);
  if (version != kRingVersion) {
    return std::unexpected(
        IpcError::ring(fmt::format("версия кольца {} вместо {}", version, kRingVersion)));
  }
  const std::uint32_t capacity = load_u32(h + kCapacityAt);
  if (capacity == 0 || std::uint64_t{capacity} + kRingHeaderLen > view) {
    return std::unexpected(IpcError::ring(
        fmt::format("ёмкость кольца {} Б не сходится с областью {} Б", capacity, view)));
  }
  if (capacity != setup.capacity) {
    return std::unexpected(IpcError::ring(
        fmt::format("ёмкость кольца {} Б, служба объявила {} Б", capacity, setup.capacity)));
  }
  auto sems = Semaphores::open(setup.data_name, setup.space_name);
  if (!sems) return std::unexpected(std::move(sems.error()));
  SliceRing ring(std::make_shared<platform::SharedMemoryRegion>(std::move(*region)), capacity,
                 std::make_shared<Semaphores>(std::move(*sems)));
  ring.write_pos_ = ring.field(kWriteAt).load(std::memory_order_acquire);
  return ring;
}

void SliceRing::copy_in(std::uint64_t pos, const std::uint8_t* src, std::size_t n) noexcept {
  if (n == 0) return;
  const std::size_t at = static_cast<std::size_t>(pos % capacity_);
  const std::size_t first = std::min<std::size_t>(n, capacity_ - at);
  std::memcpy(area() + at, src, first);
  std::memcpy(area(), src + first, n - first);
}

void SliceRing::copy_out(std::uint64_t pos, std::uint8_t* dst, std::size_t n) const noexcept {
  if (n == 0) return;
  const std::size_t at = static_cast<std::size_t>(pos % capacity_);
  const std::size_t first = std::min<std::size_t>(n, capacity_ - at);
  std::memcpy(dst, area() + at, first);
  std::memcpy(dst + first, area(), n - first);
}

PushResult SliceRing::push(const EncodedSlice& slice, std::chrono::nanoseconds budget) {
  using Kind = PushResult::Kind;
  const std::uint64_t len = slice.data.size();
  const std::uint64_t need = kSliceHeadLen + len;
  if (need > capacity_) return {Kind::TooLarge, need, capacity_};
  write_slice_head(slice, scratch_);
  auto free_bytes = [&] {
    const std::uint64_t used = write_pos_ - field(kReadAt).load(std::memory_order_acquire);
    return used > capacity_ ? 0 : capacity_ - used;
  };
  std::uint64_t free = free_bytes();
  std::chrono::nanoseconds waited{0};
  while (free < need) {
    if (waited >= budget) return {Kind::Full, need, free};
    const auto piece = std::min<std::chrono::nanoseconds>(budget - waited, kWaitPiece);
    sems_->wait_space(piece);
    waited += piece;
    free = free_bytes();
  }
  copy_in(write_pos_, scratch_.data(), kSliceHeadLen);
  copy_in(write_pos_ + kSliceHeadLen, slice.data.data(), static_cast<std::size_t>(len));
  write_pos_ += need;
  field(kWriteAt).store(write_pos_, std::memory_order_release);
  sems_->post_data();
  return {Kind::Pushed, need, 0};
}

std::uint64_t SliceRing::add_dropped() noexcept {
  return field(kDroppedAt).fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t SliceRing::dropped() const noexcept {
  return field(kDroppedAt).load(std::memory_order_relaxed);
}

std::optional<IpcError> SliceRing::check_header() const {
  const std::uint8_t* h = mapping_->data();
  const std::uint32_t magic = load_u32(h + kMagicAt);
  if (magic != kRingMagic) {
    return IpcError::ring(fmt::format("magic кольца 0x{:08X} вместо 0x{:08X}", magic, kRingMagic));
  }
  const std::uint32_t version = load_u32(h + kVersionAt);
  if (version != kRingVersion) {
    return IpcError::ring(fmt::format("версия кольца {} вместо {}", version, kRingVersion));
  }
  const std::uint32_t capacity = load_u32(h + kCapacityAt);
  if (capacity != capacity_) {
    return IpcError::ring(fmt::format("ёмкость кольца {} Б не сходится с областью {} Б", capacity,
                                      capacity_ + kRingHeaderLen));
  }
  // Only this side writes the read position; another value was written by someone else.
  const std::uint64_t read = field(kReadAt).load(std::memory_order_relaxed);
  if (read != read_pos_) {
    return IpcError::ring(fmt::format("позиция чтения кольца {} вместо {}", read, read_pos_));
  }
  return std::nullopt;
}

std::expected<std::optional<EncodedSlice>, IpcError> SliceRing::pop(std::chrono::nanoseconds budget,
                                                                    std::stop_token stop) {
  if (auto bad = check_header()) return std::unexpected(std::move(*bad));
  std::uint64_t write = field(kWriteAt).load(std::memory_order_acquire);
  std::chrono::nanoseconds waited{0};
  while (write == read_pos_) {
    if (waited >= budget || stop.stop_requested()) return std::nullopt;
    const auto piece = std::min<std::chrono::nanoseconds>(budget - waited, kWaitPiece);
    sems_->wait_data(piece);
    waited += piece;
    write = field(kWriteAt).load(std::memory_order_acquire);
  }
  const std::uint64_t used = write - read_pos_;
  if (used > capacity_) {
    return std::unexpected(
        IpcError::ring(fmt::format("занято {} Б при ёмкости кольца {} Б", used, capacity_)));
  }
  if (used < kSliceHeadLen) {
    return std::unexpected(IpcError::ring(
        fmt::format("запись кольца {} Б короче заголовка {} Б", used, kSliceHeadLen)));
  }
  copy_out(read_pos_, scratch_.data(), kSliceHeadLen);
  EncodedSlice s;
  const std::uint64_t declared = read_slice_head(scratch_, s);
  if (declared > capacity_ - kSliceHeadLen) {
    return std::unexpected(IpcError::ring(fmt::format(
        "длина слайса {} Б больше предела кольца {} Б", declared, capacity_ - kSliceHeadLen)));
  }
  // A record that claims more bytes than were written yields the bytes that are there.
  const auto len = static_cast<std::size_t>(std::min(declared, used - kSliceHeadLen));
  if (len > 0) {
    const std::uint64_t from = read_pos_ + kSliceHeadLen;
    s.data = SharedBytes::filled(len, [&](std::uint8_t* out) { copy_out(from, out, len); });
  }
  read_pos_ += kSliceHeadLen + len;
  field(kReadAt).store(read_pos_, std::memory_order_release);
  sems_->post_space();
  return std::optional<EncodedSlice>(std::move(s));
}

}  // namespace zv::host::ipc
