/*
 * Plays one side of a clipboard exchange with a host: it offers data and files, serves what the
 * host asks for, and fetches the host's own offers into get_dir. on_active() sends the offer and
 * on_control() routes the host's messages. Outgoing data runs on threads kept in writers_ under
 * mu_. Incoming files pass from take_group_page() through queued_ and in_flight_ to
 * read_files_stream(), with that state under files_mu_.
 */
#include "zv/probe/clipboard.hpp"

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "zv/blake3/blake3.hpp"
#include "zv/files/clip_group.hpp"
#include "zv/files/group.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/records.hpp"

#include "words.hpp"

namespace zv::probe {

namespace {

using Clock = transport::quic::Clock;
constexpr std::size_t kPiece = 65536;
// The wire value of a kind is its position here plus one, so the order must not change and "files"
// has to stay sixth to match kFilesKind.
constexpr std::string_view kKinds[] = {"text", "html", "rtf", "png", "dib", "files"};
constexpr std::uint32_t kFilesKind = 6;
constexpr std::size_t kMaxJobs = 4;

// The local path below `root` of a wire path; none for one that breaks the rules.
std::optional<files::Path> local_path(const files::Path& root, const std::string& wire) {
  // The name comes from the host, so it is split and checked before it becomes a path. An empty
  // result is refused as well, which keeps root itself from being returned.
  auto names = files::join_checked_path(wire);
  if (!names || names->empty()) return std::nullopt;
  files::Path p = root;
  for (const auto& n : *names) p /= n;
  return p;
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

// Kinds count from 1: "text" gives 1 and "files" gives 6. An unknown word gives none.
std::optional<std::uint32_t> clip_kind_of(std::string_view word) {
  for (std::uint32_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == word) return i + 1;
  return std::nullopt;
}

// Also serves as the extension of saved files, so a number outside the table still has to yield a
// word.
std::string_view clip_kind_name(std::uint32_t kind) {
  return kind >= 1 && kind <= std::size(kKinds) ? kKinds[kind - 1] : "other";
}

// Splits the data into control frames of at most kPiece bytes. 150000 bytes become pieces of
// 65536, 65536 and 18928 at offsets 0, 65536 and 131072, the third marked last.
std::vector<std::uint8_t> clip_frames(std::uint32_t tid, std::uint32_t kind,
                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  std::size_t off = 0;
  // The test comes after the body so that empty data still yields one frame, marked last; without
  // it the receiver would not learn that the transfer ended.
  do {
    const std::size_t n = std::min(kPiece, data.size() - off);
    proto::ClipboardData d;
    d.transaction_id = tid;
    d.format = static_cast<std::int32_t>(kind);
    d.offset = off;
    d.last = off + n == data.size();
    d.data.assign(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto frame = proto::encode_control_envelope(d);
    if (frame) out.insert(out.end(), frame->begin(), frame->end());
    off += n;
  } while (off < data.size());
  return out;
}

ProbeClipboard::ProbeClipboard(ClipOptions options, std::function<void(std::string_view)> say,
                               std::function<bool(std::vector<std::uint8_t>)> send_control,
                               transport::TransportConnectionPtr connection)
    : o_(std::move(options)),
      say_(std::move(say)),
      send_control_(std::move(send_control)),
      connection_(std::move(connection)) {}

// Clearing the list asks the writer threads to stop and joins them while the members they use
// through `this` still exist. The writers do not take mu_, so joining under the lock cannot
// deadlock.
ProbeClipboard::~ProbeClipboard() {
  std::lock_guard lock(mu_);
  writers_.clear();
}

void ProbeClipboard::send(const proto::ControlMessage& m) {
  auto bytes = proto::encode_control_envelope(m);
  if (bytes) (void)send_control_(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

void ProbeClipboard::on_active() {
  // Turning sync off does not end the method: an offer, if there is one, is still sent afterwards.
  if (o_.sync_off) {
    send(proto::ClipboardSync{.enabled = false});
    say_("буфер: синхронизация выключена");
  }
  if (!o_.files.empty()) {
    std::vector<files::CopiedItem> items;
    for (const auto& p : o_.files) items.push_back({p, 0});
    auto fs = files::make_plain_fs();
    // If the manifest cannot be built, files_offer_ stays empty and the other formats are still
    // offered.
    if (auto built = files::build_manifest(*fs, items, 100000)) {
      files_offer_ =
          FilesOffer{std::move(built->entries), std::move(built->sources), built->total_bytes};
    } else {
      say_(fmt::format("буфер: файлы не собраны: {} {}", built.error().text,
                       built.error().relative));
    }
  }
  if (o_.offer.empty() && !files_offer_) return;
  proto::ClipboardFormatList list;
  // answer() and serve_file_contents() compare the host's requests with this same id and refuse
  // others.
  list.transaction_id = o_.first_tid;
  list.owner_marker.assign(16, 0x5A);
  for (const auto& [kind, bytes] : o_.offer)
    list.entries.push_back(proto::Entry{static_cast<std::int32_t>(kind), {}, bytes.size(), false});
  if (files_offer_)
    list.entries.push_back(
        proto::Entry{static_cast<std::int32_t>(kFilesKind), {}, files_offer_->total, false});
  send(list);
  say_(
      fmt::format("буфер: предложено tid={} formats={}", list.transaction_id, list.entries.size()));
}

// Takes over the channel and the bytes and returns at once, while a thread sends them piece by
// piece. done_line is reported only after the last piece was accepted.
void ProbeClipboard::write_stream(transport::StreamChannel ch, std::vector<std::uint8_t> bytes,
                                  std::string done_line) {
  std::lock_guard lock(mu_);
  writers_.emplace_back([this, c = std::move(ch), bytes = std::move(bytes),
                         done_line = std::move(done_line)](std::stop_token) mutable {
    for (std::size_t off = 0; off < bytes.size(); off += kPiece) {
      const auto n = std::min(kPiece, bytes.size() - off);
      // Each piece owns its bytes, so it stays valid however long the transport holds it after
      // this step of the loop.
      auto piece = std::make_shared<const transport::quic::Bytes>(
          bytes.begin() + static_cast<std::ptrdiff_t>(off),
          bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
      if (!transport::send_on_stream_channel(c,
                                             {transport::MessageKind::Stream, std::move(piece)})) {
        say_(fmt::format("буфер: стрим оборван ({})", done_line));
        return;
      }
    }
    say_(done_line);
  });
}

// Replies to a request for one offered format on a stream of its own, or with an error message
// when the id or the format does not match the offer.
void ProbeClipboard::answer(proto::ClipboardDataRequest request) {
  const auto kind = static_cast<std::uint32_t>(request.format);
  const std::vector<std::uint8_t>* data = nullptr;
  // Points into o_.offer, which outlives its use in this call. If a kind is listed twice, the
  // later entry wins.
  for (const auto& [k, b] : o_.offer)
    if (k == kind) data = &b;
  const bool group = kind == kFilesKind && files_offer_;
  if (request.transaction_id != o_.first_tid || (!data && !group)) {
    proto::Error e;
    e.code = 0x0110;
    send(e);
    say_(fmt::format("буфер: отказ tid={} format={}", request.transaction_id, kind));
    return;
  }
  // The stream's tag is the low 16 bits of the id, and 0 means no tag: 0x10005 gives tag 5,
  // 0x20000 gives none.
  const std::uint16_t low = static_cast<std::uint16_t>(request.transaction_id & 0xFFFF);
  auto ch = transport::open_stream_channel(*connection_, transport::Channel::Clipboard,
                                           low == 0 ? std::nullopt : std::optional(low));
  if (!ch) {
    say_(fmt::format("буфер: стрим не открыт: {}", ch.error().message()));
    return;
  }
  std::vector<std::uint8_t> frames;
  if (group) {
    // The group as its pages, each one frame of type 51.
    for (const auto& p : files::group_pages(request.transaction_id, files_offer_->entries)) {
      auto frame = proto::encode_control_envelope(p);
      if (frame) frames.insert(frames.end(), frame->begin(), frame->end());
    }
  } else {
    frames = clip_frames(request.transaction_id, kind, *data);
  }
  // Worked out before frames is moved away. For plain data it is the size without framing, for a
  // file group the size of the encoded pages.
  const auto total = group ? frames.size() : data->size();
  write_stream(std::move(*ch), std::move(frames),
               fmt::format("буфер: отдано tid={} format={} bytes={}", request.transaction_id,
                           clip_kind_name(kind), total));
}

// Checks the request in steps, each with its own refusal code, and only then starts a thread that
// streams the records. Every refusal goes out as a FileCancel for the job.
void ProbeClipboard::serve_file_contents(const proto::ClipboardFileContentsRequest& r) {
  auto refuse = [&](std::uint32_t code, std::string_view why) {
    proto::FileCancel c;
    c.job_id = r.job_id;
    c.reason = 1;
    c.code = code;
    send(c);
    say_(fmt::format("буфер: файлы не отданы job={} code={:#06x} ({})", r.job_id, code, why));
  };
  // The job id becomes the stream's 16-bit tag below, so an id that does not fit, or 0, is refused
  // here and the cast loses nothing.
  if (!files_offer_ || r.transaction_id != o_.first_tid || r.job_id == 0 || r.job_id > 0xFFFF)
    return refuse(0x0110, "нет такого предложения");
  auto range = files::resolve_group_file(files_offer_->entries, {r.file_idx, r.offset, r.length});
  if (!range) return refuse(static_cast<std::uint32_t>(range.error()), "нет такого файла");
  // Opened before the stream, so that a file that cannot be read is refused without leaving an
  // open stream behind. The reader is limited to the blocks from first_block up to end_block.
  auto reader = files::open_block_reader(
      files::make_plain_fs(),
      files::build_file_group_entries(files_offer_->entries, files_offer_->sources),
      {range->plan.total_blocks, range->first_block, range->end_block});
  if (!reader) return refuse(0x0101, "файлы не открылись");
  auto ch = transport::open_stream_channel(*connection_, transport::Channel::Files,
                                           static_cast<std::uint16_t>(r.job_id));
  if (!ch) return refuse(0x0105, "стрим не открыт");
  // Guards only the list of writers; the thread itself runs without it.
  std::lock_guard lock(mu_);
  writers_.emplace_back([this, c = std::move(*ch), reader = std::move(*reader),
                         job = r.job_id](std::stop_token stop) mutable {
    // data_bytes counts payload for the limits and the report; on_stream counts encoded bytes
    // handed to the channel, for comparison with what it has written.
    std::uint64_t data_bytes = 0, on_stream = 0;
    for (;;) {
      auto next = files::next_file_record(reader);
      if (!next) {
        say_(fmt::format("буфер: файлы не прочитаны job={}", job));
        return;
      }
      // An empty result without an error marks the end of the records.
      if (!*next) break;
      if (next->value().kind == files::RecordKind::Data) data_bytes += next->value().bytes.size();
      std::vector<std::uint8_t> bytes;
      (void)files::encode_file_record(**next, bytes);
      // Taken now because bytes is moved into the message below.
      const std::size_t n = bytes.size();
      // Holds back while more than kMaxUnwritten bytes wait in the channel, so a large file is not
      // read into memory faster than the network takes it. Checking the stop token here lets the
      // destructor finish even if the peer stops reading.
      while (on_stream > c.bytes_written() + kMaxUnwritten) {
        if (stop.stop_requested() || !c.can_send() || c.failure()) {
          say_(fmt::format("буфер: стрим файлов оборван job={}", job));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!transport::send_on_stream_channel(
              c, {transport::MessageKind::Stream,
                  std::make_shared<const transport::quic::Bytes>(std::move(bytes))})) {
        say_(fmt::format("буфер: стрим файлов оборван job={}", job));
        return;
      }
      on_stream += n;
      // Compared after whole records, so the count may pass the requested limit before the job is
      // cancelled.
      if (o_.files_cancel_after && data_bytes >= *o_.files_cancel_after) {
        proto::FileCancel cancel;
        cancel.job_id = job;
        send(cancel);
        say_(fmt::format("буфер: файлы отменены job={} bytes={}", job, data_bytes));
        return;
      }
      // Sends nothing more but keeps the channel open, so the host sees a stalled stream, not a
      // closed one, until either side ends it.
      if (o_.files_stall_after && data_bytes >= *o_.files_stall_after) {
        say_(fmt::format("буфер: файлы задержаны job={} bytes={}", job, data_bytes));
        while (!stop.stop_requested() && c.can_send() && !c.failure())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
    }
    say_(fmt::format("буфер: файлы отданы job={} bytes={}", job, data_bytes));
  });
}

// Chooses the action by message type; types not listed are ignored.
void ProbeClipboard::on_control(const proto::ControlMessage& m) {
  if (const auto* req = std::get_if<proto::ClipboardDataRequest>(&m)) {
    answer(*req);
  } else if (const auto* list = std::get_if<proto::ClipboardFormatList>(&m)) {
    std::string kinds;
    for (const auto& e : list->entries) {
      if (!kinds.empty()) kinds += ",";
      kinds += clip_kind_name(static_cast<std::uint32_t>(e.format));
    }
    say_(fmt::format("буфер: предложение tid={} formats={}", list->transaction_id, kinds));
    // Without a target folder the offer is only reported and nothing is requested.
    if (!o_.get_dir) return;
    // Requests each listed format at once; the answers come back as streams handled by
    // read_host_stream().
    for (const auto& e : list->entries) {
      proto::ClipboardDataRequest r;
      r.transaction_id = list->transaction_id;
      r.format = e.format;
      send(r);
    }
  } else if (const auto* contents = std::get_if<proto::ClipboardFileContentsRequest>(&m)) {
    serve_file_contents(*contents);
  } else if (const auto* done = std::get_if<proto::FileJobDone>(&m)) {
    say_(fmt::format("буфер: job файлов завершён хостом job={} ok={} code={:#06x}", done->job_id,
                     done->ok ? 1 : 0, done->code));
  } else if (const auto* cancel = std::get_if<proto::FileCancel>(&m)) {
    say_(fmt::format("буфер: файл отменён job={} code={:#06x}", cancel->job_id, cancel->code));
    std::lock_guard lock(files_mu_);
    // Only a job of ours that was still running frees a slot, and the next queued file then takes
    // it. The lock has to be held for this call.
    if (in_flight_.erase(cancel->job_id) != 0) send_file_requests();
  } else if (const auto* err = std::get_if<proto::Error>(&m)) {
    if (err->code == 0x0110 || err->code == 0x0111 || err->code == 0x0016)
      say_(fmt::format("буфер: ошибка code={:#06x}", err->code));
  }
}

// Collects the host's clipboard data from one stream. Received chunks need not match frame
// borders, so pending carries an unfinished frame over to the next receive, and the data is
// gathered per transaction and format.
void ProbeClipboard::read_host_stream(transport::StreamChannel& ch, std::stop_token stop) {
  std::vector<std::uint8_t> pending;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> data;
  for (;;) {
    auto r =
        transport::recv_on_stream_channel(ch, Clock::now() + std::chrono::milliseconds(100), stop);
    if (!r) break;
    // An empty result means that nothing arrived within the 100 ms.
    if (!*r) continue;
    pending.insert(pending.end(), (*r)->begin(), (*r)->end());
    std::size_t used = 0;
    for (;;) {
      auto view = proto::read_control_envelope(std::span(pending).subspan(used));
      // What is left is not a full frame yet, so more bytes are needed.
      if (!view) break;
      auto msg = proto::decode_control_envelope(view->msg_type, view->payload);
      // Counted before the check below, so a message that does not decode is skipped instead of
      // being read again.
      used += view->consumed;
      if (!msg) continue;
      if (auto* page = std::get_if<proto::ClipboardFileGroup>(&*msg)) {
        take_group_page(std::move(*page));
        continue;
      }
      auto* d = std::get_if<proto::ClipboardData>(&*msg);
      if (!d) continue;
      auto& buf = data[{d->transaction_id, static_cast<std::uint32_t>(d->format)}];
      // Pieces must follow each other without a hole: after 65536 bytes the next offset has to be
      // 65536. Otherwise the rest of the stream is given up, since the data could no longer be put
      // together.
      if (d->offset != buf.size()) {
        say_(fmt::format("буфер: разрыв tid={} offset={}", d->transaction_id, d->offset));
        return;
      }
      buf.insert(buf.end(), d->data.begin(), d->data.end());
      if (!d->last) continue;
      const auto kind = static_cast<std::uint32_t>(d->format);
      const auto digest = blake3::hash(std::span<const std::uint8_t>(buf));
      // The name is built from transaction and kind, so text from transaction 7 is saved as
      // 7.text.
      if (o_.get_dir) {
        std::ofstream out(
            *o_.get_dir / fmt::format("{}.{}", d->transaction_id, clip_kind_name(kind)),
            std::ios::binary);
        out.write(reinterpret_cast<const char*>(buf.data()),
                  static_cast<std::streamsize>(buf.size()));
      }
      say_(fmt::format("буфер: данные tid={} format={} bytes={} blake3={}", d->transaction_id,
                       clip_kind_name(kind), buf.size(), hex(digest)));
    }
    // Removes the frames handled in this round; the start of an unfinished one moves to the front.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

// Gathers the pages of a file list and, after the last one, creates folders and empty files and
// queues a job for each other file.
void ProbeClipboard::take_group_page(proto::ClipboardFileGroup page) {
  if (!o_.get_dir) return;
  std::lock_guard lock(files_mu_);
  // A page with a new transaction id starts a new list and discards the one gathered before.
  if (page.transaction_id != group_tid_) {
    group_.clear();
    group_tid_ = page.transaction_id;
  }
  for (auto& e : page.entries) group_.push_back(std::move(e));
  if (!page.last) return;
  say_(fmt::format("буфер: группа файлов tid={} entries={}", group_tid_, group_.size()));
  if (!out_fs_) out_fs_ = files::make_rooted_fs(*o_.get_dir);
  // The index is sent to the host as file_idx, so group_ must keep the order in which the entries
  // came, and skipped names must still occupy their place.
  for (std::uint32_t i = 0; i < group_.size(); ++i) {
    const auto& e = group_[i];
    auto path = local_path(*o_.get_dir, e.relative_path);
    if (!path) {
      say_(fmt::format("буфер: имя не годится: {}", e.relative_path));
      continue;
    }
    if (e.is_dir) {
      if (auto r = out_fs_->create_folder(*path); !r)
        say_(fmt::format("буфер: папка {} не создана: {}", e.relative_path, r.error().message()));
    } else if (e.size == 0) {
      (void)out_fs_->create_new_file(*path);
      say_(fmt::format("буфер: файл получен job=0 name={} bytes=0 blake3={}", e.relative_path,
                       hex(blake3::hash(std::span<const std::uint8_t>()))));
    } else {
      // Only files with content need a transfer; an empty one was created above and reported as
      // job 0.
      queued_.push_back(FileJob{next_job_, i});
      next_job_ += 2;
    }
  }
  send_file_requests();
}

// Tops up the running jobs to kMaxJobs; the caller must hold files_mu_. With six files, four
// requests go out and two wait until end_file_job() or a cancel frees a slot.
void ProbeClipboard::send_file_requests() {
  while (!queued_.empty() && in_flight_.size() < kMaxJobs) {
    const auto job = queued_.front();
    queued_.pop_front();
    // Registered before the request is sent, so that wants_files_stream() already knows the job
    // when the host opens its stream.
    in_flight_.emplace(job.job_id, job);
    proto::ClipboardFileContentsRequest r;
    r.transaction_id = group_tid_;
    r.group_id = 1;
    r.file_idx = job.file_idx;
    r.offset = 0;
    // The whole file is requested in one job, from offset 0 to its full size.
    r.length = group_[job.file_idx].size;
    r.job_id = job.job_id;
    send(r);
  }
}

// The host tags a file stream with the job id, so a tag that is not in in_flight_ belongs to no
// request of ours.
bool ProbeClipboard::wants_files_stream(std::uint16_t tag) {
  std::lock_guard lock(files_mu_);
  return in_flight_.contains(tag);
}

// Tells the host the outcome, then frees the job's slot and requests the next file. It takes
// files_mu_ itself, so read_files_stream() lets its own lock go first.
void ProbeClipboard::end_file_job(std::uint32_t job_id, bool ok, std::uint32_t code,
                                  std::uint64_t bytes) {
  proto::FileJobDone done;
  done.job_id = job_id;
  done.ok = ok;
  done.code = code;
  done.bytes_total = bytes;
  send(done);
  std::lock_guard lock(files_mu_);
  in_flight_.erase(job_id);
  send_file_requests();
}

// Receives one requested file: it looks up the job, opens the target, then parses, checks, writes
// and hashes record by record. Failures found on the way stop the stream and report the same code
// to the host through end_file_job().
void ProbeClipboard::read_files_stream(transport::StreamChannel& ch, std::stop_token stop) {
  const std::uint32_t job_id = ch.tag().value_or(0);
  std::optional<files::ClipFilesVerifier> verifier;
  std::optional<files::FileWriter> out;
  std::string name;
  {
    // Held only for the lookup. The name is copied because a new page may replace group_ while the
    // transfer runs.
    std::lock_guard lock(files_mu_);
    auto it = in_flight_.find(job_id);
    if (it == in_flight_.end()) return;
    const auto& e = group_[it->second.file_idx];
    name = e.relative_path;
    auto range = files::resolve_group_file(group_, {it->second.file_idx, 0, e.size});
    auto path = local_path(*o_.get_dir, e.relative_path);
    if (range && path) {
      verifier.emplace(files::clip_files_plan(*range));
      if (auto w = out_fs_->create_new_file(*path)) out.emplace(std::move(*w));
    }
  }
  // Either one is absent if the range or the name was refused or the file could not be created.
  if (!verifier || !out) {
    say_(fmt::format("буфер: файл не принят job={} name={}", job_id, name));
    transport::stop_stream_channel(ch, 0x010A);
    return end_file_job(job_id, false, 0x010A, 0);
  }
  files::RecordParser parser(files::kGroupBlockSize);
  blake3::Hasher hasher;
  std::uint64_t bytes = 0;
  for (;;) {
    auto r =
        transport::recv_on_stream_channel(ch, Clock::now() + std::chrono::milliseconds(100), stop);
    if (!r) break;
    if (!*r) {
      // On shutdown the job ends without a FileJobDone.
      if (stop.stop_requested()) return;
      continue;
    }
    parser.append(**r);
    // One receive may hold several records or only part of one, so parsing goes on until the
    // parser asks for more.
    for (;;) {
      auto step = files::parse_file_record(parser);
      if (std::holds_alternative<files::NeedMore>(step)) break;
      if (std::holds_alternative<files::RecordError>(step)) {
        say_(fmt::format("буфер: запись не читается job={}", job_id));
        transport::stop_stream_channel(ch, 0x010A);
        return end_file_job(job_id, false, 0x010A, bytes);
      }
      // Bytes reach the file only through the verifier, so a record it rejects ends the job before
      // anything of it is written.
      auto checked = verifier->check(std::get<files::FileRecord>(std::move(step)));
      if (!checked) {
        const auto code = static_cast<std::uint32_t>(checked.error());
        say_(fmt::format("буфер: файл отвергнут job={} name={} code={:#06x}", job_id, name, code));
        transport::stop_stream_channel(ch, code);
        return end_file_job(job_id, false, code, bytes);
      }
      // The record was accepted but gives nothing to write yet.
      if (!*checked) continue;
      if (auto* w = std::get_if<files::ClipWrite>(&**checked)) {
        // Writing is a plain append and the hash depends on order, so each write must begin
        // exactly where the last one ended.
        if (w->offset != bytes || !files::write_payload(*out, w->bytes)) {
          say_(fmt::format("буфер: файл не записан job={} name={}", job_id, name));
          transport::stop_stream_channel(ch, 0x0103);
          return end_file_job(job_id, false, 0x0103, bytes);
        }
        files::hash_payload(hasher, w->bytes);
        bytes += w->bytes.size();
      } else if (std::get<files::ClipDone>(**checked).verified) {
        say_(fmt::format("буфер: файл получен job={} name={} bytes={} blake3={}", job_id, name,
                         bytes, hex(hasher.finalize())));
        // Reported before the stream is drained, so the next file is requested without waiting for
        // this stream to end.
        end_file_job(job_id, true, 0, bytes);
        // Read on to the stream's end, so that the host may open the next one.
        while (!stop.stop_requested()) {
          auto rest = transport::recv_on_stream_channel(
              ch, Clock::now() + std::chrono::milliseconds(100), stop);
          if (!rest) break;
        }
        // Returns here so that the ending below does not report the finished job a second time as
        // broken off.
        return;
      }
    }
  }
  // Reached when receiving ends before the verifier has confirmed the whole file; the bytes
  // written so far go into the report.
  say_(fmt::format("буфер: стрим файла оборван job={} name={}", job_id, name));
  end_file_job(job_id, false, 0x0105, bytes);
}

}  // namespace zv::probe
