/*
 * Plans a file transfer from real paths or a text manifest, then runs it as one job over control
 * messages and a data stream. run() sends the request, waits for the accept, streams the manifest,
 * blocks and digests, and waits for the host's final answer. It blocks while doing so, so take(),
 * pause() and cancel() have to come from other threads; they change state under mu_ and wake run()
 * through cv_. Blocks are numbered across the whole plan, which lets a dropped stream continue
 * from an acknowledged block on a new one.
 */
#include "zv/probe/files_send.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "zv/blake3/blake3.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"
#include "zv/proto/control.hpp"

#include "words.hpp"

namespace zv::probe {

namespace {

namespace fs = std::filesystem;
namespace zf = zv::files;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper limit of entries in one manifest record; 2500 entries go out as pages of 1000, 1000 and
// 500.
constexpr std::size_t kPageEntries = 1000;

// Reads the entry itself, not a link's target, and gives 0 if it cannot be read.
std::uint64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Adds a parent before its children and keeps entries and sources the same length, since
// send_stream pairs them by index. A directory gets an empty source and size 0.
void add_tree(const fs::path& path, const std::string& rel, SendPlan& plan) {
  const bool dir = fs::is_directory(fs::symlink_status(path));
  proto::FileEntry e;
  e.relative_path = rel;
  e.is_dir = dir;
  e.size = dir ? 0 : fs::file_size(path);
  e.mtime_unix_ns = mtime_ns(path);
  plan.entries.push_back(e);
  plan.sources.push_back(dir ? fs::path{} : path);
  if (!dir) return;
  std::vector<fs::path> children;
  for (const auto& c : fs::directory_iterator(path)) children.push_back(c.path());
  // Directory iteration has no defined order. Sorting makes the block numbers and the manifest
  // digest repeatable for an unchanged tree, which resuming relies on.
  std::sort(children.begin(), children.end());
  for (const auto& c : children) add_tree(c, rel + "/" + c.filename().string(), plan);
}

}  // namespace

// Stops at the first bad path and returns no partial plan. The status is that of the path itself,
// so a symbolic link given here is refused as neither file nor directory.
std::expected<SendPlan, std::string> plan_from_paths(const std::vector<fs::path>& paths) {
  SendPlan plan;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return std::unexpected(fmt::format("«{}» не найден", p.string()));
    if (!fs::is_directory(st) && !fs::is_regular_file(st))
      return std::unexpected(fmt::format("«{}» не файл и не папка", p.string()));
    // A trailing slash leaves the normalized path without a file name, so the name is taken from
    // its parent: "/data/docs/" is sent as "docs", just like "/data/docs".
    add_tree(p,
             p.lexically_normal().filename().string().empty()
                 ? p.lexically_normal().parent_path().filename().string()
                 : p.lexically_normal().filename().string(),
             plan);
  }
  if (plan.entries.empty()) return std::unexpected("нечего отправлять");
  return plan;
}

// Accepts "D path" and "F size path" lines and skips empty ones. Only the first space after the
// size separates, so "F 1200 a b.txt" gives size 1200 and the path "a b.txt".
std::expected<SendPlan, std::string> plan_from_manifest_text(const std::string& text) {
  SendPlan plan;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    proto::FileEntry e;
    if (line.starts_with("D ")) {
      e.is_dir = true;
      e.relative_path = line.substr(2);
    } else if (line.starts_with("F ")) {
      const auto space = line.find(' ', 2);
      if (space == std::string::npos) return std::unexpected("строка «F» без пути: " + line);
      e.size = std::stoull(line.substr(2, space - 2));
      e.relative_path = line.substr(space + 1);
    } else {
      return std::unexpected("строка манифеста не понята: " + line);
    }
    plan.entries.push_back(e);
    // An empty source for a file makes send_stream generate filler bytes of the stated size
    // instead of reading from disk.
    plan.sources.emplace_back();
  }
  if (plan.entries.empty()) return std::unexpected("манифест пуст");
  return plan;
}

// The totals are computed once from the plan, and read from plan_ because the parameter has
// already been moved from.
FileSender::FileSender(SendOptions options, SendPlan plan, Links links)
    : o_(std::move(options)), plan_(std::move(plan)), links_(std::move(links)) {
  progress_.job = o_.job_id;
  progress_.items = static_cast<std::uint32_t>(plan_.entries.size());
  for (const auto& e : plan_.entries) {
    progress_.total += e.size;
    if (!e.is_dir) ++progress_.files_total;
  }
}

// Copies the progress under the lock and calls back without it, so the callback may call into this
// object. Callers must release mu_ first, because it is locked here.
void FileSender::report(SendJobUpdate::State state) {
  if (!links_.update) return;
  SendJobUpdate u;
  {
    std::lock_guard lock(mu_);
    progress_.state = state;
    u = progress_;
  }
  links_.update(u);
}

// Only sets the flag. The sending thread looks at it after each record, so the record in hand
// still goes out.
void FileSender::pause(bool on) {
  {
    std::lock_guard lock(mu_);
    paused_ = on;
  }
  cv_.notify_all();
}

// Acts once, and does nothing after the job is done. The flag is set before the message goes out,
// so an answer from the host already finds the job marked as cancelled. run() then does the final
// report.
void FileSender::cancel() {
  {
    std::lock_guard lock(mu_);
    if (done_ || cancelled_) return;
    cancelled_ = true;
  }
  cv_.notify_all();
  (void)links_.control(proto::ControlMessage(proto::FileCancel{.job_id = o_.job_id}));
}

// Stores the host's answers for run() and send_stream() to pick up; messages for another job id
// change nothing.
void FileSender::take(const proto::ControlMessage& m) {
  std::optional<SendJobUpdate> acked;
  {
    std::lock_guard lock(mu_);
    if (const auto* a = std::get_if<proto::FileJobAccept>(&m); a && a->job_id == o_.job_id) {
      accept_ = *a;
    } else if (const auto* k = std::get_if<proto::FileBlockAck>(&m); k && k->job_id == o_.job_id) {
      last_ack_ = *k;
      // The count lets run() tell a new acknowledgement from an old one even if both carry the
      // same block.
      ++acks_;
      // An acknowledgement with a smaller byte count never moves the reported progress back.
      progress_.acked = std::max(progress_.acked, k->bytes_committed);
      links_.say(fmt::format("файлы: подтверждено block={} bytes={} digest_ok={}", k->block_id,
                             k->bytes_committed, k->digest_ok ? 1 : 0));
      if (links_.update) acked = progress_;
    } else if (const auto* d = std::get_if<proto::FileJobDone>(&m); d && d->job_id == o_.job_id) {
      done_ = *d;
    }
  }
  cv_.notify_all();
  // Reported without the lock, which the job's thread may be waiting on.
  if (acked) links_.update(*acked);
}

// Sends everything from first_block on. It returns success when all records are queued, or an
// error text, of which "drop" is a signal to run() to open another stream. sent grows over all
// streams of the job, while on_stream counts this one alone and drives the unwritten limit, the
// pacing and the drop.
std::expected<void, std::string> FileSender::send_stream(transport::StreamChannel& ch,
                                                         std::uint64_t first_block,
                                                         bool with_manifest, std::uint64_t& sent,
                                                         std::stop_token stop) {
  const auto started = Clock::now();
  std::uint64_t on_stream = 0;
  // Each record passes through here: wait for room, queue it, update the progress, honour pause
  // and cancel, then keep to the rate.
  const auto put = [&](const zf::FileRecord& r) -> std::expected<void, std::string> {
    std::vector<std::uint8_t> bytes;
    zf::encode_file_record(r, bytes);
    // Taken now because bytes is moved away when it is sent.
    const std::size_t n = bytes.size();
    // The stream's writer holds at most a few MiB that it has not written yet.
    while (on_stream > ch.bytes_written() + kMaxUnwritten) {
      if (stop.stop_requested()) return std::unexpected("остановлено");
      {
        std::lock_guard lock(mu_);
        if (done_) return std::unexpected("job завершён хостом");
      }
      if (!ch.can_send() || ch.failure()) return std::unexpected("стрим закрыт");
      std::this_thread::sleep_for(2ms);
    }
    auto s = transport::send_on_stream_channel(
        ch, {transport::MessageKind::Stream,
             std::make_shared<const transport::quic::Bytes>(std::move(bytes))});
    if (!s) return std::unexpected(s.error().message());
    on_stream += n;
    sent += n;
    {
      std::unique_lock lock(mu_);
      progress_.sent = sent;
      if (r.kind == zf::RecordKind::Digest) ++progress_.files_done;
      // The lock is released around each report, which takes it itself. The wait checks its
      // condition again after relocking, so a resume or cancel that arrives in between is not
      // missed.
      if (paused_ && !cancelled_ && !done_) {
        lock.unlock();
        report(SendJobUpdate::State::Paused);
        lock.lock();
        cv_.wait(lock, stop, [&] { return !paused_ || cancelled_ || done_.has_value(); });
        if (!cancelled_ && !done_) {
          lock.unlock();
          report(SendJobUpdate::State::Sending);
          lock.lock();
        }
      }
      if (cancelled_) return std::unexpected("отменено");
    }
    if (links_.update && r.kind != zf::RecordKind::Manifest) report(SendJobUpdate::State::Sending);
    if (o_.kbps != 0) {
      // Bytes times 8000 divided by kbps gives microseconds: 125000 bytes at 1000 kbps are due 1
      // second after the stream began. Measuring from the start rather than per record keeps small
      // timing errors from adding up. The job's end cuts the wait short.
      const auto due = started + std::chrono::microseconds(on_stream * 8000 / o_.kbps);
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, stop, due, [&] { return done_.has_value(); });
    }
    if (o_.drop_after != 0 && on_stream >= o_.drop_after) {
      // Cleared so that the replacement stream is not dropped as well.
      o_.drop_after = 0;  // once
      return std::unexpected("drop");
    }
    return {};
  };
  if (with_manifest) {
    std::uint32_t page = 0;
    std::size_t i = 0;
    do {
      proto::FileManifest m;
      m.job_id = o_.job_id;
      m.page = page++;
      for (; i < plan_.entries.size() && m.entries.size() < kPageEntries; ++i)
        m.entries.push_back(plan_.entries[i]);
      // Set when the entries run out, so exactly 1000 entries make one page that is also the last,
      // with no empty page after it.
      m.last = i == plan_.entries.size();
      zf::FileRecord r{.bytes = proto::encode_control_body(proto::ControlMessage(m)),
                       .kind = zf::RecordKind::Manifest,
                       .id = o_.job_id};
      if (auto p = put(r); !p) return p;
    } while (i < plan_.entries.size());
  }
  std::uint64_t block = 0;
  std::vector<std::uint8_t> buf(o_.block_size);
  for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
    const auto& e = plan_.entries[i];
    // Directories and empty files take no block numbers and get no digest; the manifest alone
    // describes them.
    if (e.is_dir || e.size == 0) continue;
    // Rounds up for a short last block: 2500 bytes in blocks of 1000 make 3 blocks, the last of
    // 500 bytes.
    const std::uint64_t blocks = (e.size + o_.block_size - 1) / o_.block_size;
    // Files wholly before the start are skipped without being opened. With files of 3 and 4 blocks
    // and first_block 5, the first is skipped, and the second is read from its block 3 with
    // sending starting at block 5.
    if (block + blocks <= first_block) {
      block += blocks;
      continue;
    }
    blake3::Hasher hasher;
    std::ifstream in;
    if (!plan_.sources[i].empty()) {
      in.open(plan_.sources[i], std::ios::binary);
      if (!in) return std::unexpected(fmt::format("«{}» не читается", plan_.sources[i].string()));
    }
    for (std::uint64_t left = e.size, k = 0; k < blocks; ++k, ++block) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, o_.block_size));
      if (in.is_open()) {
        // A file that has become shorter than planned fails here, as the host was promised the
        // planned size. If it has grown, the extra bytes are not read.
        if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n)))
          return std::unexpected(fmt::format("«{}» прочитан не весь", plan_.sources[i].string()));
      } else {
        std::fill_n(buf.begin(), n, static_cast<std::uint8_t>('x'));
      }
      left -= n;
      hasher.update(std::span(buf).first(n));
      // This check comes after hashing because the digest covers the whole file, including blocks
      // sent on an earlier stream.
      if (block < first_block) continue;
      zf::FileRecord r{.bytes = {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)},
                       .kind = zf::RecordKind::Data,
                       .last = k + 1 == blocks,
                       .id = block};
      if (auto p = put(r); !p) return p;
      if (k + 1 == blocks) {
        const auto d = hasher.finalize();
        // The digest follows the file's last data record and carries the same block number, since
        // block advances only at the end of the loop.
        zf::FileRecord dr{
            .bytes = {d.begin(), d.end()}, .kind = zf::RecordKind::Digest, .id = block};
        if (auto p = put(dr); !p) return p;
      }
    }
  }
  return {};
}

// Needs a plan with at least one entry, which both plan builders ensure, and a nonzero block size.
// Returns true only if the host reports the job as successful.
bool FileSender::run(std::stop_token stop) {
  proto::FileJobRequest r;
  r.job_id = o_.job_id;
  r.to_host = true;
  r.block_size = o_.block_size;
  r.source = 1;
  r.compression = 2;
  r.entry_count = static_cast<std::uint32_t>(plan_.entries.size());
  for (const auto& e : plan_.entries) {
    if (!e.is_dir) ++r.file_count;
    r.total_size += e.size;
  }
  r.is_directory = plan_.entries.front().is_dir;
  r.src_path = plan_.entries.front().relative_path;
  const auto digest = zf::digest_manifest(plan_.entries);
  r.manifest_blake3.assign(digest.begin(), digest.end());
  r.resume_key = o_.resume_key;
  if (!links_.control(proto::ControlMessage(r))) {
    links_.say("файлы: запрос не отправлен");
    report(SendJobUpdate::State::Failed);
    return false;
  }
  report(SendJobUpdate::State::Queued);
  proto::FileJobAccept accept;
  {
    std::unique_lock lock(mu_);
    // Returns false here only when a stop was requested before any answer came; a cancel ends the
    // wait with accept_ still empty and is reported below.
    if (!cv_.wait(lock, stop, [&] { return accept_.has_value() || cancelled_; })) return false;
    if (!accept_) {
      lock.unlock();
      report(SendJobUpdate::State::Cancelled);
      return false;
    }
    accept = *accept_;
  }
  if (!accept.accepted) {
    links_.say(fmt::format("файлы: отказ job={} code=0x{:04x}", o_.job_id, accept.code));
    {
      std::lock_guard lock(mu_);
      progress_.code = accept.code;
    }
    report(SendJobUpdate::State::Failed);
    return false;
  }
  report(SendJobUpdate::State::Sending);
  links_.say(fmt::format("файлы: принят job={} resume_offset={}", o_.job_id, accept.resume_offset));
  // The accept's offset is a block count times the block size.
  std::uint64_t first = accept.resume_offset / o_.block_size;
  // The first stream carries the manifest even when the host resumes at a later block.
  bool manifest = true;
  // Counts across streams, so blocks sent again after a drop are counted again.
  std::uint64_t sent = 0;
  for (;;) {
    auto ch = links_.open(static_cast<std::uint16_t>(o_.job_id));
    if (!ch) {
      links_.say("файлы: стрим не открыт: " + ch.error());
      break;
    }
    auto s = send_stream(*ch, first, manifest, sent, stop);
    // Only "drop" goes on to another stream. Success and all other errors wait for the host's
    // answer and then leave the loop.
    if (s || s.error() != "drop") {
      if (!s) links_.say("файлы: отправка прервана: " + s.error());
      // The stream stays open until the host has answered: its end would say "no more". A
      // cancelled job's answer is waited for a while only.
      std::unique_lock lock(mu_);
      if (cancelled_)
        cv_.wait_for(lock, stop, 5s, [&] { return done_.has_value(); });
      else
        cv_.wait(lock, stop, [&] { return done_.has_value(); });
      break;
    }
    // The acknowledgements so far are of the stream while the host still read it; the next
    // stream may open only once the host has let this one go (one stream per job at a time:
    // a second one while the first is attached ends the job with 0x010A). The host lets a lost
    // stream go, then commits what it has and says so: the first acknowledgement after the
    // reset says where the next stream starts.
    const std::uint64_t acks_before = [&] {
      std::lock_guard lock(mu_);
      return acks_;
    }();
    transport::reset_stream_channel(*ch, 0x0105);
    transport::stop_stream_channel(*ch, 0x0105);
    links_.say(fmt::format("файлы: стрим сброшен bytes={}", sent));
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, 5s, [&] { return acks_ > acks_before || done_.has_value(); });
    // The host may have finished the job instead of acknowledging, in which case no new stream is
    // opened.
    if (done_) break;
    // An acknowledgement shows that the host already has the manifest, so only blocks from the
    // acknowledged number on are sent. Without one, everything starts over, manifest included.
    if (last_ack_) {
      first = last_ack_->block_id;
      manifest = false;
    } else {
      first = 0;
      manifest = true;
    }
  }
  std::unique_lock lock(mu_);
  // The host's code for a job that was cancelled (JobCancelled).
  constexpr std::uint32_t kJobCancelled = 261;
  // Reached without an answer when the stream could not be opened, a stop was requested or the
  // wait after a cancel ran out. The flag is copied before unlocking, since report() takes the
  // lock.
  if (!done_) {
    const bool cancelled = cancelled_;
    lock.unlock();
    report(cancelled ? SendJobUpdate::State::Cancelled : SendJobUpdate::State::Failed);
    return false;
  }
  links_.say(fmt::format("файлы: готово job={} ok={} code=0x{:04x} bytes={}", o_.job_id,
                         done_->ok ? 1 : 0, done_->code, done_->bytes_total));
  const bool ok = done_->ok;
  progress_.code = done_->code;
  if (ok) {
    // Files are counted by their digests, so empty files and those skipped on resume were not
    // counted; success completes the number.
    progress_.files_done = progress_.files_total;
    progress_.acked = std::max(progress_.acked, done_->bytes_total);
  }
  // Success wins over a late cancel: if the host finished the job before the cancel reached it,
  // the job is Done.
  const auto state = ok                                           ? SendJobUpdate::State::Done
                     : cancelled_ || done_->code == kJobCancelled ? SendJobUpdate::State::Cancelled
                                                                  : SendJobUpdate::State::Failed;
  lock.unlock();
  report(state);
  return ok;
}

}  // namespace zv::probe
