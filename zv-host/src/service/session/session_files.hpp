#pragma once
// A session's file transfer as its tasks reach it: the file-job state of the session, the
// routing of each Files-channel stream the viewer opens (tagged with its job id) to its
// receive job, and the stream pump that moves the stream's chunks into the job's data queue
// and closes the stream with the code the job hands back.
//
//   auto files = std::make_shared<SessionFiles>(setup, scope);
//   streams.owners = files;                       // Files streams go to run_files_stream
//   files->publish_params(features, direction);   // at activation: the effective direction
//   files->control_message(active, message);      // the dispatcher's file-job messages
//   files->end();                                 // the session is gone
//   files->join();                                // its job threads have ended (blocks)
#include <functional>
#include <memory>
#include <optional>

#include "service/connection/session_connection.hpp"
#include "service/files/file_jobs.hpp"
#include "service/session/session_streams.hpp"
#include "zv/app/config.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

struct SessionFilesSetup {
  // The receiving account of the process; none: requests are refused with 0x0108.
  std::shared_ptr<const zv::files::UserFileContext> account;
  // The control hub's event broadcast; empty without a hub.
  std::function<void(const ::zv::control::FilesReceived&)> publish;
  std::vector<std::uint8_t> owner;  // the viewer's key fingerprint, or nothing
  std::string peer;
  std::uint64_t session_id = 0;
  session::FrameSender outgoing;
  // Whether the session's connection has closed (a stream ended by it counts as lost).
  std::function<bool()> connection_closed;
};

class SessionFiles final : public SessionStreamOwners {
 public:
  SessionFiles(SessionFilesSetup setup, runtime::TaskScope& scope);
  ~SessionFiles() override;

  // The session's file transfer as its activation set it up: the negotiated features (file
  // transfer, resumable jobs) and the effective direction (the host's `[files] direction`
  // and what the viewer declared, both allowed by the session's permissions).
  void publish_params(std::uint64_t features, std::uint32_t direction);
  bool control_message(bool session_active, const proto::ControlMessage& message);
  // Every job learns that the session is gone; later messages to the viewer are dropped.
  // Waits for nothing.
  void end();
  // Waits until every job thread of the session has ended (end() first, or they run on):
  // at most as long as a job's current file-system call. The destructor ends and joins too.
  void join();

  void clipboard_stream(SessionStreamPtr stream) override;
  SessionStreamPtr claim_files_stream(SessionStreamPtr stream) override;
  void files_stream(SessionStreamPtr stream) override;

  files::FilesSessionState& state() { return state_; }
  // The account the session's files are read and written for; none without one.
  const std::shared_ptr<const zv::files::UserFileContext>& account() const {
    return setup_.account;
  }

 private:
  SessionFilesSetup setup_;
  runtime::TaskScope& scope_;
  files::FilesSessionState state_;
  bool ended_ = false;
};

// Routes one Files stream (the session's file-transfer lock held by the caller) and starts its
// pump in `scope` when it goes to a job.
void run_files_stream(files::FilesSessionState& state, SessionStreamPtr stream,
                      runtime::TaskScope& scope, std::function<bool()> connection_closed);

// Who receives the files viewers send to this process: the service receives for the user of
// the console session, any other mode (the console host and app-host, as root too) for its own
// account.
enum class ReceiveFor : std::uint8_t { ConsoleSessionUser, OwnAccount };
std::shared_ptr<const zv::files::UserFileContext> process_receive_account(ReceiveFor who);

runtime::Task<void> pump_files_stream(SessionStreamPtr stream, files::StreamLink link,
                                      std::function<bool()> connection_closed);

}  // namespace zv::host::service
