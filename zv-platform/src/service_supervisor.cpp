/*
 * Runs a table of services as child processes and answers local clients that ask about them or
 * steer them. The table is a folder of JSON entries; loading it fills a map, and auto-start
 * entries are launched before the first request is served. A client sends one JSON line over a
 * stream socket and gets one back, while a running service exchanges datagram records with the
 * supervisor over a private socket pair. For each launch one coroutine reads those records, waits
 * for the process to end and then decides between rest, a queued start and a delayed restart. On a
 * stop signal accepting ends first, then the services are stopped, and last the remaining
 * coroutines are closed.
 */
#include "zv/platform/service_supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_manager_wire.hpp"
#include "zv/platform/child_process.hpp"
#include "zv/platform/local_pipe.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/owner_only_path.hpp"
#include "zv/platform/service_manager.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/runtime/runtime.hpp"
#include "zv/runtime/task.hpp"

namespace zv::platform {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using runtime::Task;
using Clock = std::chrono::steady_clock;
using namespace runtime::operators;

// The line is put together first and handed over in one write, so its parts are not issued as
// separate pieces of output.
void supervisor_say(const std::string& line) {
  const std::string out = "zv-service-manager: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// A path that only root could have made what it is: every component from the root down is a
// real folder (or, last, `want_file` a regular file) owned by root and writable by neither
// group nor others. The reason when it is not.
std::optional<std::string> root_only_path(const std::filesystem::path& path, bool want_file) {
  // Checks the path from the top down: /etc/zv/table is judged as "/", "/etc", "/etc/zv" and
  // "/etc/zv/table". Each prefix counts, because whoever may write to a folder can swap what lies
  // in it. The first failing prefix ends the walk and is named in the answer; nullopt means that
  // all passed.
  if (!path.is_absolute()) return "путь не абсолютный: " + path.string();
  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> chain{walked};
  // Normalising removes "." and ".." beforehand, and a trailing slash leaves an empty last part
  // that must not become a component of its own.
  for (const auto& part : path.lexically_normal().relative_path())
    if (!part.empty()) chain.push_back(walked /= part);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    struct stat st {};
    // lstat looks at the link itself; stat would report the link's target, and the symbolic link
    // test below could never match.
    if (::lstat(chain[i].c_str(), &st) != 0)
      return chain[i].string() + ": " + os_error_text(last_os_error());
    if (S_ISLNK(st.st_mode)) return chain[i].string() + ": символическая ссылка";
    if (last && want_file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return chain[i].string() + (want_file && last ? ": не обычный файл" : ": не каталог");
    if (st.st_uid != 0) return chain[i].string() + ": владелец не root";
    // 022 is the write bit of the group and of others: mode 0755 gives 0 and passes, mode 0775
    // gives 020 and is refused.
    if ((st.st_mode & 022) != 0) return chain[i].string() + ": доступен на запись группе или всем";
  }
  return std::nullopt;
}

// The program of a service: an absolute path to a regular file that root owns and only root
// may change (the folders above it are the system's business, as for any root program).
std::optional<std::string> program_check(const std::string& program) {
  if (program.empty() || program.front() != '/') return "путь программы не абсолютный";
  struct stat st {};
  // A link in the last place is refused as not a regular file, even when it points to a root-owned
  // program, since lstat does not follow it.
  if (::lstat(program.c_str(), &st) != 0) return program + ": " + os_error_text(last_os_error());
  if (!S_ISREG(st.st_mode)) return program + ": не обычный файл";
  if (st.st_uid != 0) return program + ": владелец не root";
  if ((st.st_mode & 022) != 0) return program + ": доступен на запись группе или всем";
  return std::nullopt;
}

// Reads an entry file without following a link, judged through the open descriptor.
std::expected<ServiceEntry, std::string> read_entry_file(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the folder, and O_NOFOLLOW makes it
  // fail on a link. The kind of file is then tested on the descriptor, so what is judged is what
  // is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(file.string() + ": " + os_error_text(last_os_error()));
  struct stat st {};
  std::string text;
  std::optional<std::string> bad;
  if (::fstat(fd, &st) != 0)
    bad = os_error_text(last_os_error());
  else if (!S_ISREG(st.st_mode))
    bad = "не обычный файл";
  else if (st.st_uid != 0)
    bad = "владелец не root";
  else if ((st.st_mode & 022) != 0)
    bad = "доступен на запись группе или всем";
  else if (st.st_size > static_cast<off_t>(kRequestLineMax))
    bad = "слишком большой";
  if (!bad) {
    // The size has been held to kRequestLineMax above, so this allocation is bounded. An empty
    // file passes the read with 0 bytes and is left to the decoder.
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) bad = "не прочитан целиком";
  }
  ::close(fd);
  if (bad) return std::unexpected(file.string() + ": " + *bad);
  auto entry = decode_service_entry(text);
  if (!entry) return std::unexpected(file.string() + ": " + entry.error());
  // Deleting an entry or changing its start type builds the file name from the service name. If
  // "a.json" could hold the service "b", those operations would touch "b.json" instead.
  if (file.stem().string() != entry->name)
    return std::unexpected(file.string() + ": имя службы не совпадает с именем файла");
  return entry;
}

// One service of the table together with its current or last run. It is held by shared pointers,
// so a coroutine still working on it can finish after the map has dropped it.
struct Service {
  ServiceEntry entry;
  ServiceStatus status;
  // Set from a successful spawn until watch() has taken the process's end. It can still be set
  // while the status already says stopped.
  std::optional<ChildProcess> child;
  std::shared_ptr<asio::local::datagram_protocol::socket> channel;
  // Results of controls, put in by take_record() and taken out by send_control(). Each run gets a
  // new queue, so an answer of an earlier run cannot reach a later one.
  std::shared_ptr<Channel<std::uint32_t>> replies;
  // Lets a coroutine that slept find out that its run has been replaced by another.
  std::uint64_t generation = 0;  // one per start
  std::uint64_t reports = 0;     // status records of the current run
  // Follows the latest accepted status record. If it is false when the process ends, the end
  // counts as a crash.
  bool reported_stopped = false;
  // A start taken while the process of a run that reported itself stopped is still ending:
  // its arguments, for the start that follows the process's end.
  std::optional<std::vector<std::string>> start_after_exit;
  // Failures in the current series; picks the restart delay and goes back to zero after a quiet
  // period longer than the entry's reset period.
  unsigned failures = 0;
  std::optional<Clock::time_point> last_failure;
  // The entry's file is gone but the process still runs. Requests then treat the service as
  // nonexistent, while its name stays taken until watch() removes it from the map.
  bool deleted = false;
};

// All members are touched from coroutines on one strand, so code between two co_awaits runs
// undisturbed and needs no lock. After a co_await any service may have ended, been deleted or been
// started again, and what was known before must be checked anew.
class Supervisor {
 public:
  Supervisor(runtime::Strand strand, SupervisorOptions options)
      : strand_(strand), scope_(strand), options_(std::move(options)) {}

  Task<int> run() {
    const auto run_dir = options_.run_dir.empty() ? service_run_dir() : options_.run_dir;
    // Any local user may connect; what a caller may do is decided for each request in answer(), by
    // its uid.
    auto listener =
        create_pipe_listener(run_dir / kServiceManagerPipe, PipeAccess{.everyone = true}, 16);
    if (!listener) {
      supervisor_say("не удалось открыть " + (run_dir / kServiceManagerPipe).string() + ": " +
                     std::string(listener.error().call) + ": " +
                     os_error_text(listener.error().code));
      co_return 1;
    }
    // release() hands the listening descriptor to the acceptor, which closes it from then on. The
    // acceptor lives in this frame and accept_loop() keeps a reference to it, so that loop has to
    // end before run() returns.
    asio::local::stream_protocol::acceptor acceptor(strand_, asio::local::stream_protocol(),
                                                    listener->release());
    load_table();
    for (auto& [name, svc] : services_)
      if (svc->entry.start_type == ServiceStartType::Auto) {
        // A service that cannot start is reported and passed over; the others still get their
        // turn.
        if (auto started = start(svc); !started)
          supervisor_say("служба " + name + " не запущена: " + started.error().message());
      }
    supervisor_say("готов: таблица " + options_.table.string() + ", канал " +
                   (run_dir / kServiceManagerPipe).string());
    runtime::StopSignals signals(strand_);
    scope_.spawn(accept_loop(acceptor));
    (void)co_await signals.wait();
    supervisor_say("останавливаюсь");
    // Closing first ends accept_loop(), so no new client can slip in a start while the services
    // are being stopped.
    acceptor.close();
    // Must come before the scope is closed: the watch() coroutines that take the ends of the
    // processes live in that scope.
    co_await stop_all();
    // Without this, a cancellation that has reached this coroutine would make the next co_await
    // throw, and the scope would not be closed in order.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await scope_.close();
    co_return 0;
  }

 private:
  void load_table() {
    // A refused folder does not end the supervisor. It runs on with an empty table, and create()
    // judges the folder again.
    if (auto bad = root_only_path(options_.table, false)) {
      supervisor_say("таблица служб отвергнута: " + *bad);
      table_ok_ = false;
      return;
    }
    table_ok_ = true;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty range instead of
    // an exception.
    for (const auto& de : std::filesystem::directory_iterator(options_.table, ec)) {
      const auto& p = de.path();
      // Also skips what an interrupted write may leave behind: the extension of ".web.json.new" is
      // ".new".
      if (p.extension() != ".json") continue;
      auto entry = read_entry_file(p);
      if (!entry) {
        supervisor_say("запись службы отвергнута: " + entry.error());
        continue;
      }
      auto svc = std::make_shared<Service>();
      svc->entry = std::move(*entry);
      services_[svc->entry.name] = std::move(svc);
    }
  }

  Task<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // A closed acceptor ends the loop; other errors concern a single connection attempt, and the
      // loop goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Each client gets its own coroutine, so one that is slow to send, or that waits for a
      // service's answer, does not hold up the next.
      scope_.spawn(serve(std::move(socket)));
    }
  }

  // The error word is for the client's code, which can turn it back into a kind with
  // error_from_word(); the detail is text for people.
  static std::string refusal(const ServiceMgrError& e) {
    return json{{"ok", false}, {"error", error_word(e.kind)}, {"detail", e.message()}}.dump();
  }

  // Serves exactly one request, after which the socket closes with the coroutine.
  Task<void> serve(asio::local::stream_protocol::socket socket) {
    auto creds = peer_credentials(socket.native_handle());
    // The buffer's limit is the limit of the request: if it fills up without a newline the read
    // fails, and the client is dropped below.
    asio::streambuf buf(kRequestLineMax);
    // The lambda's captures are used while it is suspended. That holds because the lambda is a
    // temporary of this whole expression and lives until the co_await is done.
    auto got = co_await runtime::wait_at_most(std::chrono::seconds(10), [&]() -> Task<std::size_t> {
      auto [ec, n] =
          co_await asio::async_read_until(socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
      co_return ec ? 0 : n;
    }());
    // Silence for ten seconds, a read error or an unknown peer closes the connection without any
    // reply.
    if (!got || *got == 0 || !creds) co_return;
    // The count includes the newline, so one is taken off: for "{}\n" it is 3 and the line is 2
    // characters. Bytes that came after the newline are ignored.
    std::string line(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(*got - 1));
    const std::string reply = co_await answer(line, creds->uid) + "\n";
    (void)co_await asio::async_write(socket, asio::buffer(reply),
                                     asio::as_tuple(asio::use_awaitable));
  }

  Task<std::string> answer(const std::string& line, std::uint32_t uid) {
    // With exceptions off, malformed text comes back as a discarded value, which is tested next.
    const json req = json::parse(line, nullptr, false);
    const auto bad =
        ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = "запрос не разобран"};
    // The order matters: indexing a const object with a missing key is undefined, so contains()
    // has to come before the lookup.
    if (req.is_discarded() || !req.is_object() || !req.contains("op") || !req["op"].is_string())
      co_return refusal(bad);
    const std::string op = req["op"].get<std::string>();
    // Reading is open to all, everything else needs uid 0. Being a list of what is allowed, it
    // also denies an unknown or newly added operation to ordinary users.
    if (op != "query" && op != "config" && uid != 0)
      co_return refusal(ServiceMgrError{.kind = ServiceMgrError::Kind::AccessDenied});
    if (op == "create") {
      if (!req.contains("entry")) co_return refusal(bad);
      // Turned back into text so that an entry from a request goes through the same decoder as one
      // from a file.
      auto entry = decode_service_entry(req["entry"].dump());
      if (!entry)
        co_return refusal(
            ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = entry.error()});
      if (auto r = create(std::move(*entry)); !r) co_return refusal(r.error());
      co_return json{{"ok", true}}.dump();
    }
    // From here on the operation concerns a service already in the table. "create" is handled
    // above because its name is inside the entry.
    if (!req.contains("name") || !req["name"].is_string()) co_return refusal(bad);
    const std::string name = req["name"].get<std::string>();
    const auto it = services_.find(name);
    if (it == services_.end() || it->second->deleted)
      co_return refusal(ServiceMgrError{.kind = ServiceMgrError::Kind::DoesNotExist});
    // A copy of the pointer, not a reference into the map: the service may be erased while a
    // control below is awaited.
    const auto svc = it->second;
    if (op == "query") {
      // Parsed and embedded so that the client gets a nested object, not a string holding JSON.
      co_return json{{"ok", true}, {"status", json::parse(status_json(svc->status))}}.dump();
    }
    if (op == "config") {
      co_return json{{"ok", true}, {"entry", json::parse(encode_service_entry(svc->entry))}}.dump();
    }
    if (op == "set-start-type") {
      const auto word = text_of(req, "start_type");
      const auto type = word ? start_type_of_word(*word) : std::nullopt;
      // An unexpected member refuses the request, so a misspelt key is reported and not silently
      // ignored.
      if (!type || !only_keys(req, {"op", "name", "start_type"})) co_return refusal(bad);
      if (auto r = change_start_type(svc, *type); !r) co_return refusal(r.error());
      co_return json{{"ok", true}}.dump();
    }
    if (op == "start") {
      // The arguments after the name, for this start only (a restart after a failure has
      // none, as a service manager's own restart would).
      std::vector<std::string> args;
      if (req.contains("args")) {
        auto decoded = decode_start_arguments(req["args"].dump());
        if (!decoded)
          co_return refusal(
              ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = decoded.error()});
        args = std::move(*decoded);
      }
      if (!only_keys(req, {"op", "name", "args"})) co_return refusal(bad);
      if (auto r = start(svc, args); !r) co_return refusal(r.error());
      co_return json{{"ok", true}}.dump();
    }
    if (op == "delete") {
      std::error_code ec;
      // A file that is already missing is no error for remove(), so the delete still goes through
      // and clears the service from memory.
      std::filesystem::remove(options_.table / (name + ".json"), ec);
      if (ec) co_return refusal(ServiceMgrError::os("unlink", ec));
      svc->deleted = true;
      // With a live process the map entry stays, because stop_all() finds the processes it must
      // end through the map; watch() erases it afterwards.
      if (!svc->child) services_.erase(name);
      supervisor_say("служба " + name + " удалена из таблицы");
      co_return json{{"ok", true}}.dump();
    }
    ServiceControl c;
    if (op == "stop") {
      c.code = service_control::kStop;
    } else if (op == "control") {
      for (const auto& [key, field] :
           {std::pair{"code", &c.code}, std::pair{"event", &c.event_type},
            std::pair{"session", &c.session_id}}) {
        // The range is tested before the cast, which would otherwise turn 4294967296 into 0.
        // Negative numbers and fractions fail the unsigned test.
        if (!req.contains(key) || !req[key].is_number_unsigned() ||
            req[key].get<std::uint64_t>() > 0xFFFFFFFFu)
          co_return refusal(bad);
        *field = static_cast<std::uint32_t>(req[key].get<std::uint64_t>());
      }
    } else {
      co_return refusal(bad);
    }
    auto result = co_await send_control(svc, c);
    if (!result) co_return refusal(result.error());
    co_return json{{"ok", true}, {"result", *result}}.dump();
  }

  // A new file `temp` (0644, synced) holding the entry; nothing left behind on a failure.
  static std::expected<void, ServiceMgrError> write_entry_file(const std::filesystem::path& temp,
                                                               const ServiceEntry& entry) {
    (void)::unlink(temp.c_str());
    // O_EXCL guarantees that the file is created by this very call, after the unlink above has
    // removed a leftover of the same name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(ServiceMgrError::os("open", last_os_error()));
    const std::string text = encode_service_entry(entry);
    // The mode given to open is cut by the umask (077 would leave 0600), hence the fchmod. The
    // sync comes before the caller's rename, so that the final name does not appear ahead of the
    // contents on disk.
    const bool ok = ::fchmod(fd, 0644) == 0 &&
                    ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    // Taken before close(), which may overwrite errno.
    const auto write_error = last_os_error();
    ::close(fd);
    if (!ok) {
      (void)::unlink(temp.c_str());
      return std::unexpected(ServiceMgrError::os("write", write_error));
    }
    return {};
  }

  std::expected<void, ServiceMgrError> create(ServiceEntry entry) {
    // Reached when the folder was refused at startup: once it has been put right, entries can be
    // created without a restart.
    if (!table_ok_) {
      if (auto bad = root_only_path(options_.table, false))
        return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::Refused,
                                               .detail = "таблица служб: " + *bad});
      table_ok_ = true;
    }
    const auto file = options_.table / (entry.name + ".json");
    std::error_code ec;
    // Both tests are needed. The map knows a deleted service whose process is still ending and
    // whose file is gone; the folder knows files whose entries were refused at loading.
    // symlink_status also sees a link that points nowhere.
    if (services_.contains(entry.name) ||
        std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::Exists});
    // In the same folder, because a rename cannot cross file systems.
    const auto temp = options_.table / ("." + entry.name + ".json.new");
    if (auto written = write_entry_file(temp, entry); !written) return written;
    // If a file of that name has appeared since the test above, this fails instead of replacing
    // it, and the caller gets the same Exists.
    if (auto moved = rename_no_replace(temp, file); !moved) {
      (void)::unlink(temp.c_str());
      if (moved.error() == std::errc::file_exists)
        return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::Exists});
      return std::unexpected(ServiceMgrError::os("rename", moved.error()));
    }
    supervisor_say("служба " + entry.name + " внесена в таблицу");
    auto svc = std::make_shared<Service>();
    svc->entry = std::move(entry);
    // The map changes only once the file is in place. Creating does not start the service, not
    // even one of type auto.
    services_[svc->entry.name] = std::move(svc);
    return {};
  }

  // The entry written anew with the other start type, replacing the file in one rename.
  std::expected<void, ServiceMgrError> change_start_type(const std::shared_ptr<Service>& svc,
                                                         ServiceStartType type) {
    // Works on a copy: a failure on the way leaves both the file and the entry in memory as they
    // were.
    ServiceEntry entry = svc->entry;
    entry.start_type = type;
    if (auto bad = root_only_path(options_.table, false))
      return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::Refused,
                                             .detail = "таблица служб: " + *bad});
    const auto file = options_.table / (entry.name + ".json");
    const auto temp = options_.table / ("." + entry.name + ".json.new");
    if (auto written = write_entry_file(temp, entry); !written) return written;
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      const auto e = last_os_error();
      (void)::unlink(temp.c_str());
      return std::unexpected(ServiceMgrError::os("rename", e));
    }
    // A running process is left alone. The new type counts from the next start(), and "disabled"
    // also stops the restart after a failure.
    svc->entry = std::move(entry);
    supervisor_say("служба " + svc->entry.name + ": тип запуска " +
                   std::string(start_type_word(type)));
    return {};
  }

  // Launches the process and returns without waiting for the service to report that it runs;
  // success means spawned, or queued behind an ending process. Used for auto-start, for requests
  // and by watch() for queued starts and restarts.
  std::expected<void, ServiceMgrError> start(const std::shared_ptr<Service>& svc,
                                             const std::vector<std::string>& args = {}) {
    // A disabled service is refused whatever its process still does.
    if (svc->entry.start_type == ServiceStartType::Disabled)
      return std::unexpected(
          ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = "служба отключена"});
    if (svc->child) {
      if (!svc->reported_stopped)
        return std::unexpected(ServiceMgrError{.kind = ServiceMgrError::Kind::AlreadyRunning});
      // The service has said it stopped and its process is still ending (it may take its
      // time over what it tears down): as a service manager does, the start is taken, the
      // service shows as starting, and its new process follows the old one's end. Refusing it
      // as running would tell the caller a stopped service runs.
      svc->start_after_exit = args;
      svc->status = ServiceStatus{.state = service_state::kStartPending};
      supervisor_say("служба " + svc->entry.name + ": запуск после завершения прежнего процесса");
      return {};
    }
    const auto& argv = svc->entry.argv;
    // Checked at each start and not only when the entry is made, since the file may have changed
    // in between. Relies on argv holding at least the program.
    if (auto bad = program_check(argv.front())) {
      supervisor_say("служба " + svc->entry.name + " не запущена: " + *bad);
      return std::unexpected(
          ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = *bad});
    }
    int pair[2];
    // Datagrams keep the record boundaries, so one receive gives one record.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
      return std::unexpected(ServiceMgrError::os("socketpair", last_os_error()));
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The channel's first record, queued before the service runs: its start arguments.
    const std::string first = encode_start_arguments(args);
    // The bytes wait in the socket's queue until the service reads them. MSG_DONTWAIT keeps a full
    // queue from blocking the strand.
    if (::send(ours.get(), first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
      return std::unexpected(ServiceMgrError::os("send", last_os_error()));
    SpawnRequest req;
    req.program = argv.front();
    req.args.assign(argv.begin() + 1, argv.end());
    req.env = service_environment();
    req.inherit_fd = theirs.get();
    auto child = Spawner::process().spawn(req);
    if (!child) {
      const std::string why =
          std::string(child.error().call) + ": " + os_error_text(child.error().code);
      supervisor_say("служба " + svc->entry.name + " не запущена: " + why);
      return std::unexpected(
          ServiceMgrError{.kind = ServiceMgrError::Kind::Refused, .detail = why});
    }
    // The supervisor's copy of the service's end must go, or the socket would outlive the service
    // and records could still be queued to a peer that nobody reads.
    theirs.reset();
    svc->channel = std::make_shared<asio::local::datagram_protocol::socket>(
        strand_, asio::local::datagram_protocol(), ours.release());
    svc->replies = std::make_shared<Channel<std::uint32_t>>(8);
    svc->status = ServiceStatus{.state = service_state::kStartPending, .pid = child->pid()};
    svc->reports = 0;
    svc->reported_stopped = false;
    svc->child = std::move(*child);
    // From here on sleeping kill and restart timers of earlier runs see a different number and do
    // nothing.
    const std::uint64_t gen = ++svc->generation;
    supervisor_say("служба " + svc->entry.name + " запущена, pid " +
                   std::to_string(svc->status.pid));
    scope_.spawn(watch(svc, gen));
    return {};
  }

  // The service's environment: a plain PATH, the locale, the host's own ZV_ settings of the
  // supervisor's environment, the library path and program roots it was given (where the
  // machine's vendor runtimes are found), and the status channel.
  static std::vector<std::string> service_environment() {
    std::vector<std::string> env{
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (char** e = environ; e && *e; ++e) {
      const std::string_view v(*e);
      // The supervisor's own value must not pass through the ZV_ rule below, or the name would
      // stand twice in the list, with two different values.
      if (v.starts_with("ZV_SERVICE_FD=")) continue;
      if (v.starts_with("ZV_") || v.starts_with("LANG=") || v.starts_with("LC_ALL=") ||
          v.starts_with("TZ=") || v.starts_with("LD_LIBRARY_PATH=") ||
          v.starts_with("ProgramW6432=") || v.starts_with("ProgramFiles="))
        env.emplace_back(v);
    }
    // The number has to match the place where the spawner puts inherit_fd in the child.
    env.push_back(std::string(kServiceFdVariable) + "=3");
    return env;
  }

  void take_record(const std::shared_ptr<Service>& svc, std::uint64_t gen, std::string_view bytes) {
    auto rec = decode_service_record(bytes);
    if (!rec) {
      supervisor_say("служба " + svc->entry.name + ": запись отвергнута: " + rec.error());
      return;
    }
    // Handing over never waits, so a reply that nobody collects cannot stop the reading of status
    // records.
    if (rec->kind == ServiceRecord::Kind::Reply) {
      (void)svc->replies->try_send(rec->result);
      return;
    }
    if (rec->kind != ServiceRecord::Kind::Status) return;
    // The ending run's last words change nothing of the start that waits for its end.
    if (svc->start_after_exit) return;
    // The pid shown to clients is the one the supervisor knows from the spawn, not one the service
    // claims.
    const std::uint32_t pid = svc->child ? svc->child->pid() : 0;
    svc->status = rec->status;
    // Like the SCM, a stopped service shows no process, even while it is still ending.
    svc->status.pid = rec->status.state == service_state::kStopped ? 0 : pid;
    svc->reported_stopped = rec->status.state == service_state::kStopped;
    // Each accepted status record outdates the kill timers before it. If record 3 promises a stop
    // within 5000 ms and record 4 comes after 3000 ms, the timer of record 3 finds 4 and does
    // nothing; record 4 sets its own if it is again a pending stop with a hint.
    const std::uint64_t seq = ++svc->reports;
    supervisor_say("служба " + svc->entry.name + ": состояние " +
                   std::to_string(rec->status.state) + ", коды " +
                   std::to_string(rec->status.exit_code) + "/" +
                   std::to_string(rec->status.specific_exit_code) + ", подсказка " +
                   std::to_string(rec->status.wait_hint_ms) + " мс");
    // A service that promised to stop within its hint and has not moved on by then is killed.
    if (rec->status.state == service_state::kStopPending && rec->status.wait_hint_ms > 0)
      scope_.spawn(kill_after_hint(svc, gen, seq, rec->status.wait_hint_ms));
  }

  Task<void> kill_after_hint(std::shared_ptr<Service> svc, std::uint64_t gen, std::uint64_t seq,
                             std::uint32_t hint_ms) {
    co_await runtime::timer(std::chrono::milliseconds(hint_ms));
    // The service may have been started anew, reported again or ended during the sleep; in each
    // case this deadline no longer applies.
    if (svc->generation != gen || svc->reports != seq || !svc->child) co_return;
    // The negative pid below addresses the whole process group of that number, so children the
    // service kept in its group end with it.
    supervisor_say("служба " + svc->entry.name + " не остановилась за подсказку — SIGKILL");
    (void)::kill(-static_cast<pid_t>(svc->child->pid()), SIGKILL);
  }

  Task<void> read_records(std::shared_ptr<Service> svc, std::uint64_t gen) {
    // One byte more than the longest record, so that an overlong datagram arrives as 1025 bytes
    // and does not pass for one of exactly 1024.
    std::array<char, kServiceRecordMax + 1> buf{};
    while (true) {
      auto [ec, n] = co_await svc->channel->async_receive(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // The channel is broken; the process's end is still awaited.
        co_await runtime::timer(std::chrono::hours(24 * 365));
        // Returning right at the error would finish the "||" in watch(), which would then treat a
        // running process as ended.
        co_return;
      }
      take_record(svc, gen, std::string_view(buf.data(), n));
    }
  }

  Task<void> wait_exit(std::shared_ptr<Service> svc) {
    // A duplicate, because the stream_descriptor closes what it holds when it is destroyed, while
    // the child still needs its own descriptor.
    asio::posix::stream_descriptor pidfd(strand_, ::dup(svc->child->descriptor()));
    // The descriptor's wake-up alone is not taken for the end: it has been seen to come while
    // the process still ran, and a service taken for ended (killed, by the lack of a status)
    // while it runs leaves the table wrong for good. Only the process's exit status ends the
    // wait; after a wake-up without one the wait is asked again a little later.
    while (!svc->child->exit_status()) {
      auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      // The pause keeps repeated early wake-ups from turning this loop into a busy one.
      if (!svc->child->exit_status()) co_await runtime::timer(std::chrono::milliseconds(50));
    }
  }

  // Sees one run through to its end: it waits, takes the last records, settles the status and
  // decides what follows. A new run gets its own watch(), so this one returns after starting it.
  Task<void> watch(std::shared_ptr<Service> svc, std::uint64_t gen) {
    (void)co_await (read_records(svc, gen) || wait_exit(svc));
    // Records sent just before the end are still in the socket.
    std::array<char, kServiceRecordMax + 1> buf{};
    while (true) {
      // Does not wait: an empty queue gives -1 and ends the loop. Skipping these records could
      // lose a final "stopped" and make an orderly end look like a crash.
      const ssize_t n = ::recv(svc->channel->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      take_record(svc, gen, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    (void)svc->child->wait_for(std::chrono::milliseconds(1000));
    // Without an exit status even now, the run is counted as killed.
    const auto end = svc->child->exit_status().value_or(ChildExit{true, SIGKILL});
    svc->child.reset();
    svc->channel->close();
    svc->replies->close();
    // Only the service's own word makes an end orderly: a process that exits with 0 but never
    // reported stopped still counts as a crash.
    const bool crash = !svc->reported_stopped;
    const bool non_zero = end.code() != 0 || svc->status.exit_code != 0;
    if (crash) svc->status.exit_code = 1067;  // the process ended without saying so
    svc->status.state = service_state::kStopped;
    svc->status.pid = 0;
    svc->status.controls_accepted = 0;
    svc->status.wait_hint_ms = 0;
    supervisor_say("служба " + svc->entry.name + " завершилась, код " + std::to_string(end.code()));
    if (svc->deleted) {
      services_.erase(svc->entry.name);
      co_return;
    }
    if (stopping_) co_return;
    // There is no co_await since the status was set to stopped, so clients do not see that state
    // between the two runs unless the start fails. A queued start also bypasses the failure count.
    if (auto args = std::exchange(svc->start_after_exit, std::nullopt)) {
      if (auto started = start(svc, *args); !started)
        supervisor_say("служба " + svc->entry.name + " не запущена: " + started.error().message());
      co_return;
    }
    const auto& rec = svc->entry.recovery;
    // A crash always qualifies for a restart; an orderly end with a non-zero code only if the
    // entry asks for it. Leaving on an empty delay list also keeps size() - 1 below from wrapping.
    if (!(crash || (rec.non_crash_failures && non_zero)) || rec.restart_delays_s.empty()) co_return;
    const auto now = Clock::now();
    // The gap runs from the previous failure: with a reset period of 600, a failure 700 seconds
    // after the last one starts the series again.
    if (svc->last_failure && now - *svc->last_failure > std::chrono::seconds(rec.reset_period_s))
      svc->failures = 0;
    svc->last_failure = now;
    // The last delay repeats once the list is used up: with delays 5, 30 and 60, four failures in
    // a row wait 5, 30, 60 and 60 seconds.
    const unsigned index =
        std::min<unsigned>(svc->failures, static_cast<unsigned>(rec.restart_delays_s.size() - 1));
    ++svc->failures;
    const std::uint32_t delay = rec.restart_delays_s[index];
    supervisor_say("служба " + svc->entry.name + ": сбой " + std::to_string(svc->failures) +
                   ", перезапуск через " + std::to_string(delay) + " с");
    co_await runtime::timer(std::chrono::seconds(delay));
    // The generation catches a run that was started and ended again during the delay, which an
    // empty child alone would not show.
    if (svc->generation != gen || svc->child || svc->deleted || stopping_) co_return;
    if (auto started = start(svc); !started)
      supervisor_say("служба " + svc->entry.name +
                     " не перезапущена: " + started.error().message());
  }

  // Sends one control to the service and waits for its result, which is returned as it came. The
  // caller must be ready for a wait of up to kControlAnswerTimeout.
  Task<std::expected<std::uint32_t, ServiceMgrError>> send_control(std::shared_ptr<Service> svc,
                                                                   ServiceControl c) {
    using K = ServiceMgrError::Kind;
    // A service that has reported itself stopped takes no more controls, although its process may
    // still be there.
    if (!svc->child || svc->status.state == service_state::kStopped)
      co_return std::unexpected(ServiceMgrError{.kind = K::NotActive});
    // The start waiting for the old process's end is all there is of this run: a stop takes it
    // back, anything else finds the service not yet running.
    if (svc->start_after_exit) {
      if (c.code != service_control::kStop)
        co_return std::unexpected(ServiceMgrError{.kind = K::NotActive});
      // The service itself is not contacted. Its old process goes on ending, and watch() finds no
      // start to carry out.
      svc->start_after_exit.reset();
      svc->status = ServiceStatus{.state = service_state::kStopped};
      co_return service_control::kNoError;
    }
    // The service's latest status decides. Stop, session change and preshutdown each need their
    // bit, interrogate passes in any state that gets this far, and other codes need a running
    // service.
    const std::uint32_t accepted = svc->status.controls_accepted;
    const bool allowed =
        c.code == service_control::kInterrogate ||
        (c.code == service_control::kStop && (accepted & service_control::kAcceptStop)) ||
        (c.code == service_control::kSessionChange &&
         (accepted & service_control::kAcceptSessionChange)) ||
        (c.code == service_control::kPreshutdown &&
         (accepted & service_control::kAcceptPreshutdown)) ||
        (c.code != service_control::kStop && c.code != service_control::kSessionChange &&
         c.code != service_control::kPreshutdown && svc->status.state == service_state::kRunning);
    if (!allowed)
      co_return std::unexpected(
          ServiceMgrError{.kind = K::Refused, .detail = "служба сейчас не принимает этот запрос"});
    ServiceRecord rec;
    rec.kind = ServiceRecord::Kind::Control;
    rec.control = c;
    const std::string bytes = encode_service_record(rec);
    // Held locally because watch() may close this run's channels, and a new start replace them in
    // the service, while this coroutine is suspended.
    auto channel = svc->channel;
    auto replies = svc->replies;
    auto [ec, n] =
        co_await channel->async_send(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ServiceMgrError{.kind = K::NotActive});
    // Shorter than the client's kRequestTimeout (30 against 40 seconds), so the client can still
    // receive the NoAnswer reply before it gives up.
    auto answer = co_await runtime::wait_at_most(kControlAnswerTimeout, replies->async_receive());
    if (!answer || !answer->item) co_return std::unexpected(ServiceMgrError{.kind = K::NoAnswer});
    co_return *answer->item;
  }

  Task<void> stop_all() {
    // Set before the first stop goes out, so that watch() does not restart a service that ends on
    // the way down.
    stopping_ = true;
    // A separate list, because watch() can erase deleted services from the map during the awaits
    // below.
    std::vector<std::shared_ptr<Service>> running;
    for (auto& [name, svc] : services_)
      if (svc->child) running.push_back(svc);
    // The result is not needed: a service that refuses or does not answer is dealt with in the
    // second pass.
    for (auto& svc : running)
      (void)co_await send_control(svc, ServiceControl{.code = service_control::kStop});
    for (auto& svc : running) {
      if (!svc->child) continue;
      const int fd = svc->child->descriptor();
      // The poll blocks, so it runs on a blocking thread; the strand stays free for watch() to
      // take the ends of processes. Each service gets up to 10 seconds, one after another, so
      // three that hang can take 30.
      const bool ended = co_await runtime::run_blocking([fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10000) > 0;
      });
      // Tested again, since watch() may have cleared the child during the wait.
      if (!ended && svc->child) (void)::kill(-static_cast<pid_t>(svc->child->pid()), SIGKILL);
    }
  }

  runtime::Strand strand_;
  runtime::TaskScope scope_;
  SupervisorOptions options_;
  // Keyed by the entry's name, which is also the stem of its file.
  std::map<std::string, std::shared_ptr<Service>> services_;
  bool table_ok_ = false;
  // Set once by stop_all() and not cleared again.
  bool stopping_ = false;
};

}  // namespace

// Blocks the calling thread until the supervisor has been told to stop. Returns 0 after an orderly
// stop, and 1 if the runtime or the request pipe could not be set up.
int run_service_supervisor(const SupervisorOptions& options) {
  // Stopped services and the requests of clients that went away must not end the supervisor.
  ::signal(SIGPIPE, SIG_IGN);
  auto rt = runtime::Runtime::start({.name = "zv-svcmgr-rt", .workers = 1, .blocking = 2});
  if (!rt) {
    supervisor_say("не удалось запустить среду исполнения");
    return 1;
  }
  auto strand = runtime::make_strand(*rt);
  Supervisor supervisor(strand, options);
  // get() keeps this frame, and with it the supervisor and the runtime, alive until run() has
  // finished; an exception that leaves run() is thrown again here.
  return asio::co_spawn(strand, supervisor.run(), asio::use_future).get();
}

}  // namespace zv::platform
