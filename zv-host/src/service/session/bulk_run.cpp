#include "service/session/bulk_run.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/base/saturating.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/transport/channel/async.hpp"

namespace zv::host::service {

namespace {

constexpr std::string_view kBulkLog = "zv_host::service::bulk";
namespace lg = app::log;
using namespace std::chrono_literals;

constexpr auto kTick = 200ms;
constexpr auto kOpenLimit = 5s;
constexpr std::uint64_t kChunkCap = 16384;
// The bytes every chunk of the generator is cut from.
constexpr std::size_t kFillerBytes = 16384;

struct OpenStream {
  std::uint64_t opened_ns = 0;
};

// Opens 9/0xFFFF and makes it the diagnostic generator's transfer; the error text when it
// does not open.
runtime::Task<std::expected<OpenStream, std::string>> open_bulk_stream(
    const BulkTestRun& run, transport::TransportConnection& connection) {
  const auto max_datagram = connection.link ? connection.link->max_datagram_size() : std::nullopt;
  if (!max_datagram) co_return std::unexpected("DATAGRAM не согласован: payload_max неизвестен");
  const std::uint64_t payload = *max_datagram > 24 ? *max_datagram - 24 : 0;
  auto opened = co_await runtime::wait_at_most(
      kOpenLimit,
      transport::async_open_stream_channel(connection, transport::Channel::Files, kBulkStreamTag));
  if (!opened) co_return std::unexpected(fmt::format("открытие не уложилось в {} с", 5));
  if (!*opened) co_return std::unexpected(fmt::format("{}", opened->error()));
  if (opened->value().channel() != transport::Channel::Files)
    co_return std::unexpected(fmt::format("канал {} не принимает сообщения вида {}",
                                          static_cast<int>(opened->value().channel()),
                                          "bulk (только канал Files)"));
  const std::uint64_t chunk = payload == 0 ? 1 : std::min(payload, kChunkCap);
  auto writer = std::make_shared<StreamChannelWriter>(std::move(opened->value()));
  {
    std::lock_guard lock(run.files->mu);
    run.files->backlog.chunk_size = chunk;
  }
  begin_file_transfer(*run.files, FileTransfer::kGenerator, std::move(writer),
                      SharedBytes(std::vector<std::uint8_t>(kFillerBytes, 0x5A)));
  ZV_INFO(kBulkLog, "bulk: стрим 9/0xFFFF открыт, P7 через pacer", lg::field("chunk", chunk),
          lg::field("max_bytes", run.max_bytes));
  co_return OpenStream{zv::mono_now_ns()};
}

// Takes the transfer back from the pacing thread and logs what it sent.
void stop_bulk(const BulkTestRun& run, const OpenStream& open, std::string_view reason) {
  FileTransfer& f = *run.files;
  std::uint64_t issued = 0, pushed = 0, pieces = 0, skipped = 0, high_water = 0, written = 0;
  {
    std::lock_guard lock(f.mu);
    issued = f.bytes;
    pushed = f.packets;
    pieces = f.backlog.issued;
    skipped = f.backlog.skipped;
    high_water = f.backlog.high_water;
    written = f.written_since_start();
  }
  // Only the generator's own transfer: the session's file jobs use the same state.
  end_file_transfer_of(f, FileTransfer::kGenerator);
  const std::uint64_t backlog = sat_sub(issued, written);
  const std::uint64_t now = zv::mono_now_ns();
  const double seconds =
      now > open.opened_ns ? static_cast<double>(now - open.opened_ns) / 1e9 : 0.0;
  const double mbps = seconds > 0 ? static_cast<double>(issued) * 8 / seconds / 1e6 : 0.0;
  const std::uint32_t share = run.state.p7_share_permille->load(std::memory_order_relaxed);
  const std::string share_text =
      share == UINT32_MAX ? std::string("NO_DATA") : fmt::format("{:.1f}", share / 10.0);
  ZV_INFO(kBulkLog, "bulk: остановлен, стрим 9/0xFFFF закрывается (finish)",
          lg::text("reason", reason), lg::field("issued_bytes", issued),
          lg::field("written_bytes", written), lg::field("writer_backlog", backlog),
          lg::field("pushed_packets", pushed), lg::field("issued_packets", pieces),
          lg::field("topups_skipped", skipped), lg::field("max_queued_bytes", high_water));
  const std::string summary = fmt::format(
      "bulk: итог отправлено={} байт за {:.1f} с, средняя {:.2f} Мбит/с, доля P7 при насыщенном "
      "видео={} %, остановлен={}",
      issued, seconds, mbps, share_text, reason);
  ZV_INFO(kBulkLog, std::string_view(summary));
}

// The test stopped before its time: the bulk phase turns to after.
void stop_early(const BulkTestState& state) {
  state.stopped->store(1, std::memory_order_relaxed);
  std::uint8_t bulk = kPhaseBulk;
  state.phase->compare_exchange_strong(bulk, kPhaseAfter);
}

struct FinishOnExit {
  std::shared_ptr<runtime::Channel<bool>> finished;
  ~FinishOnExit() { finished->close(); }
};

}  // namespace

runtime::Task<void> run_bulk_test(BulkTestRun run, transport::TransportConnectionPtr connection,
                                  std::shared_ptr<const std::atomic<bool>> active) {
  FinishOnExit on_exit{run.finished};
  BulkPhaseClock clock(run.state);
  std::optional<OpenStream> open;
  bool opening_done = false;
  const auto cause = [&] { return run.stop_cause->load(std::memory_order_relaxed); };
  while (!run.stop->load(std::memory_order_relaxed)) {
    const bool early = run.state.stopped->load(std::memory_order_relaxed) != 0 || cause() != 0;
    if (auto change =
            clock.step(zv::mono_now_ns(), active->load(std::memory_order_relaxed), early)) {
      const std::string message = fmt::format("bulk: фаза {} → {}", bulk_phase_name(change->from),
                                              bulk_phase_name(change->to));
      ZV_INFO(kBulkLog, std::string_view(message),
              lg::field("elapsed_s", change->elapsed_ms / 1000));
      if (change->to == kPhaseBulk && !opening_done) {
        opening_done = true;
        auto opened = co_await open_bulk_stream(run, *connection);
        if (opened) {
          open = *opened;
        } else {
          ZV_WARN(kBulkLog, "bulk: стрим 9/0xFFFF не открыт — фаза bulk пропущена",
                  lg::text("error", opened.error()));
          stop_early(run.state);
        }
      }
      if (change->to == kPhaseAfter) {
        opening_done = true;
        if (open) stop_bulk(run, *open, bulk_stop_reason(cause(), false));
        open.reset();
      }
    }
    co_await runtime::timer(kTick);
  }
  if (open) stop_bulk(run, *open, bulk_stop_reason(cause(), true));
}

}  // namespace zv::host::service
