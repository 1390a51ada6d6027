#pragma once
// The probe viewer's file sender: one receive job to the host. It builds the job's manifest
// from the named files and folders (or takes hand-written entries), asks with FileJobRequest,
// and after FileJobAccept sends the Manifest records and then the Data and Digest records
// from the accepted resume point on one Files stream tagged with the job id. It prints the
// answer, every FileBlockAck and the FileJobDone as tagged lines.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zv/probe/hooks.hpp"
#include "zv/proto/control.hpp"
#include "zv/transport/channel/stream_channel.hpp"

namespace zv::probe {

struct SendOptions {
  std::vector<std::filesystem::path> paths;
  // Hand-written entries instead: one a line, "D path" (a folder) or "F size path" (a file
  // of `size` bytes of filler).
  std::optional<std::filesystem::path> manifest_file;
  std::uint32_t block_size = 1048576;
  std::vector<std::uint8_t> resume_key;  // 16 bytes, or none
  std::uint32_t kbps = 0;                // 0: as fast as the stream takes it
  std::uint64_t drop_after = 0;          // reset the stream after this many bytes (0: never)
  std::uint32_t job_id = 1;
  // The session goes on after a job that went through, until --seconds or the host's close
  // (a host shows what it received beside the viewer's row only while the viewer is there).
  bool stay = false;
};

// One job's entries and where each file's bytes come from (empty for filler).
struct SendPlan {
  std::vector<proto::FileEntry> entries;
  std::vector<std::filesystem::path> sources;  // per entry; empty path: filler or folder
};

std::expected<SendPlan, std::string> plan_from_paths(const std::vector<std::filesystem::path>& p);
std::expected<SendPlan, std::string> plan_from_manifest_text(const std::string& text);

class FileSender {
 public:
  struct Links {
    std::function<bool(const proto::ControlMessage&)> control;
    std::function<std::expected<transport::StreamChannel, std::string>(std::uint16_t tag)> open;
    std::function<void(std::string_view)> say;
    // The job's state and figures as it goes on (optional): after the answer, each record
    // written, each acknowledgement and at the end.
    std::function<void(const SendJobUpdate&)> update;
  };
  FileSender(SendOptions options, SendPlan plan, Links links);

  // The job's control messages from the host.
  void take(const proto::ControlMessage& message);
  // Runs the job; true when the host finished it with ok.
  bool run(std::stop_token stop);
  // Holds the data back (records already written stay written) or lets it go on.
  void pause(bool on);
  // Cancels the job: the host is told (FileCancel) and sending stops.
  void cancel();
  std::uint32_t job_id() const { return o_.job_id; }

 private:
  std::expected<void, std::string> send_stream(transport::StreamChannel& ch,
                                               std::uint64_t first_block, bool with_manifest,
                                               std::uint64_t& sent, std::stop_token stop);

  SendOptions o_;
  SendPlan plan_;
  Links links_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<proto::FileJobAccept> accept_;
  std::optional<proto::FileJobDone> done_;
  std::optional<proto::FileBlockAck> last_ack_;
  std::uint64_t acks_ = 0;
  bool paused_ = false, cancelled_ = false;
  SendJobUpdate progress_;  // under mu_

  // Reports the progress with `state` (mu_ not held by the caller).
  void report(SendJobUpdate::State state);
};

}  // namespace zv::probe
