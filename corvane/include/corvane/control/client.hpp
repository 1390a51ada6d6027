#pragma once
// The application's one long-lived client of the service's control pipe. It keeps the shared
// `View` of the service current (Hello, Subscribe, the first status, then every event) and
// carries the requests that commands queue, one at a time, over the same connection. When the
// pipe is missing or the connection breaks, the `View` says why and the client tries again
// after 250 ms, 500 ms, 1 s, 2 s, 4 s, then every 5 s, for the application's life.
//
//   auto client = spawn_control_client(executor, control_pipe_opener(),
//                                      {.on_view = emit, .on_event = note}, {});
//   auto answer = co_await request_service(*client, ServiceJob::get_status());  // ≤ 6 s
//   View now = snapshot_host_view(client->view());
//   client->stop();                                                     // at the exit
//
// Failures are UiMessages: ctl.no_answer (not connected, no status yet, nothing within 6 s),
// ctl.queue_busy (8 jobs waiting, or the client gone), ctl.closed (the job was dropped
// unanswered), and what the task answers: ctl.changed (made for an earlier connection),
// ctl.need_t1 (a change at level t0), ctl.service_error {code}, the transport's messages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/control/pipe.hpp"
#include "corvane/control/view.hpp"
#include "zv/control/reply.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/runtime/task_clock.hpp"

namespace corvane::control {

inline constexpr std::size_t kJobQueueCapacity = 8;
inline constexpr std::chrono::seconds kRequestLimit{6};
inline constexpr std::chrono::milliseconds kFirstRetryDelay{250};
inline constexpr std::chrono::seconds kLongestRetryDelay{5};

// What a command asks of the service; the task gives it its id.
struct ServiceJob {
  struct GetStatus {};
  struct DisconnectClient {
    std::uint64_t session = 0;
  };
  struct GetConfig {};
  struct SetConfig {
    std::string base_revision;
    std::map<std::string, nlohmann::json> set;
    std::vector<std::string> unset;
  };
  std::variant<GetStatus, DisconnectClient, GetConfig, SetConfig> kind;

  static ServiceJob get_status() { return {GetStatus{}}; }
  static ServiceJob disconnect_client(std::uint64_t session) { return {DisconnectClient{session}}; }
  static ServiceJob get_config() { return {GetConfig{}}; }
  static ServiceJob set_config(SetConfig edit) { return {std::move(edit)}; }
};

// A job's answer: done without a reply (nullopt), the reply, or a failure.
using JobAnswer = std::expected<std::optional<ctl::Reply>, UiMessage>;
using AnswerChannel = zv::runtime::Channel<JobAnswer>;

// The sending end of a job's one-shot answer: answering twice does nothing, and an end dropped
// without an answer closes the channel, which its caller sees as the job dropped unanswered.
class JobAnswerSender {
 public:
  explicit JobAnswerSender(std::shared_ptr<AnswerChannel> ch) : ch_(std::move(ch)) {}
  JobAnswerSender(JobAnswerSender&&) noexcept = default;
  JobAnswerSender& operator=(JobAnswerSender&&) noexcept;
  ~JobAnswerSender();
  void answer(JobAnswer a);
  // Whether the caller still waits for the answer.
  bool awaited() const;

 private:
  std::shared_ptr<AnswerChannel> ch_;
};

struct ControlJob {
  ServiceJob job;
  std::uint64_t generation = 0;  // of the View the caller saw when it queued the job
  JobAnswerSender answer;
};
using JobQueue = zv::runtime::Channel<ControlJob>;

// Which failed connections are worth a warning in the log: the first of each reason since the
// last connection that came up, and none while no service is installed (a machine without one
// has no pipe to miss). What is not warned of goes to the debug level.
class OutageNotes {
 public:
  // Whether this failure is warned of; `installed`: the service is installed.
  bool warn(std::string_view reason, bool installed);
  // A connection came up: its next failure is news again.
  void connected() { last_.reset(); }

 private:
  std::optional<std::string> last_;  // the reason last noted ("" while none is installed)
};

struct ControlClientOptions {
  std::chrono::milliseconds first_retry_delay = kFirstRetryDelay;
  std::shared_ptr<zv::runtime::TaskClock> clock = zv::runtime::steady_task_clock();
  // The id of each connection's first GetStatus (3); the tests start near the end of the range.
  std::uint32_t first_status_id = 3;
  // Whether the service is installed, asked on the blocking pool after each failed attempt;
  // unset: taken as installed.
  std::function<bool()> service_installed;
};

class ControlClient {
 public:
  ControlClient(zv::runtime::Executor executor, std::shared_ptr<SharedView> view,
                std::shared_ptr<JobQueue> jobs, std::shared_ptr<zv::runtime::TaskClock> clock);
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  // Stops the task (see stop()) when that has not happened; off the run time's threads only.
  ~ControlClient();

  const SharedView& view() const noexcept { return *view_; }
  JobQueue& jobs() noexcept { return *jobs_; }
  zv::runtime::TaskClock& clock() noexcept { return *clock_; }

  // Closes the job queue and ends the task, waiting for its end. Not from a run-time thread.
  void stop();
  // Whether the task still runs.
  bool running() const;

  // spawn_control_client's: the task's strand and its start.
  const zv::runtime::Strand& strand() const { return scope_->strand(); }
  void start(zv::runtime::Task<void> task);

 private:
  zv::runtime::Executor executor_;
  std::shared_ptr<SharedView> view_;
  std::shared_ptr<JobQueue> jobs_;
  std::shared_ptr<zv::runtime::TaskClock> clock_;
  std::unique_ptr<zv::runtime::TaskScope> scope_;
};

// Creates the view and the queue, starts the task on `executor` (a strand of its own) and
// returns at once.
std::shared_ptr<ControlClient> spawn_control_client(zv::runtime::Executor executor,
                                                    std::shared_ptr<ControlOpener> opener,
                                                    ControlCallbacks callbacks,
                                                    ControlClientOptions options);

// Queues `job` for the client and waits at most 6 s for its answer.
zv::runtime::Task<JobAnswer> request_service(ControlClient& client, ServiceJob job);
// GetConfig through request_service: the Config reply (an answer without one is
// ctl.bad_reply).
zv::runtime::Task<std::expected<ctl::Reply, UiMessage>> query_service(ControlClient& client);

}  // namespace corvane::control
