#pragma once
// The body of a receive job's thread: the receiver job prepares the receive (part name,
// receiver folder, resume point, free space), answers FileJobAccept, and runs the receive
// driver, which reads the job's Files streams record by record, checks and plans the
// manifest, writes and commits the data with a FileBlockAck per commit, and leaves the
// FileJobDone that ends the job.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/files/file_jobs.hpp"
#include "zv/files/receive_writer.hpp"

namespace zv::host::service::files {

inline constexpr std::chrono::milliseconds kDriverWait{200};
inline constexpr std::uint64_t kCommitBytes = 8388608;
inline constexpr std::size_t kCommitFiles = 256;
inline constexpr std::chrono::seconds kCommitEvery{1};
inline constexpr std::size_t kMaxPageEntries = 1000;
inline constexpr std::uint64_t kFreeSpaceMargin = 67108864;
inline constexpr std::chrono::seconds kReserveWait{5};

// The thread body: returns once the job has ended and its registry entry is gone.
void run_receiver_job(ReceiveJobStart start);

// The status a writer error ends a job with; logs the warnings of the receiver folder.
std::uint32_t map_receive_error(const zv::files::WriteError& error);
// WARN when files were left without their downloaded mark.
void report_mark_failures(std::uint32_t job, std::uint64_t failed,
                          const std::optional<std::string>& first_error);

// The part folder names reserved by running jobs of this process, in the process's list of
// names in use: a reservation waits up to `wait` for another job's release, or until `stop`.
bool reserve_part_name(const std::string& name, std::chrono::milliseconds wait,
                       std::stop_token stop = {});
void release_part_name(const std::string& name);

}  // namespace zv::host::service::files
