#pragma once
// The session's side of the diagnostic bulk test (`[diag] bulk_duration_s` not 0): one task
// that keeps the test's clock every 200 ms from the session's activation on, publishes the
// phase (base, bulk, after) in the test's cells, opens the Files stream 9/0xFFFF when the
// bulk phase begins and hands it to the pacing thread as the diagnostic generator's transfer
// (filler sent through the pacer's bulk lane), and takes it back when the phase ends, when
// the pacing thread stopped it (a failed write, `bulk_max_bytes`) or at the session's end.
//
//   BulkTestRun bulk{.state = state, .files = files, .stop_cause = setup.bulk_run, ...};
//   scope.spawn(run_bulk_test(bulk, connection, active));
//   ...
//   bulk.stop->store(true);                        // the session ends
//   co_await bulk.finished->async_receive();       // the stop lines are logged
#include <atomic>
#include <cstdint>
#include <memory>

#include "service/video/bulk.hpp"
#include "service/video/bulk_test.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/channel/datagram_channel.hpp"

namespace zv::host::service {

inline constexpr std::uint16_t kBulkStreamTag = 0xFFFF;

struct BulkTestRun {
  BulkTestState state;
  // The P7 state the pacing thread sends from.
  std::shared_ptr<FileTransfer> files;
  // The pacing thread's bulk run state (BulkRun): 1 a write failed, 2 the byte limit was used up.
  std::shared_ptr<std::atomic<std::uint8_t>> stop_cause;
  std::uint64_t max_bytes = 0;
  // Set by the session when it ends; the task then stops the stream and ends.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Closed when the task has ended.
  std::shared_ptr<runtime::Channel<bool>> finished = std::make_shared<runtime::Channel<bool>>(1);
};

// `active` is the session's activation flag; the test's clock starts when it is first set.
runtime::Task<void> run_bulk_test(BulkTestRun run, transport::TransportConnectionPtr connection,
                                  std::shared_ptr<const std::atomic<bool>> active);

}  // namespace zv::host::service
