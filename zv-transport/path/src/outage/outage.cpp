#include "zv/transport/outage.hpp"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "zv/app/log.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/text/utf8.hpp"
#include "zv/transport/udp/udp_socket.hpp"

namespace zv::transport::outage {
namespace {

constexpr std::string_view kTarget = "zv_transport::outage";

// The file asks for a rebind when its UTF-8 text contains "rebind".
bool file_asks_rebind(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !zv::text::is_valid_utf8(text)) return false;
  return text.find("rebind") != std::string::npos;
}

bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

std::uint64_t whole_ms(Clock::duration d) {
  if (d.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

bool compute_enabled() {
  const char* value = std::getenv(std::string(kOutageFileVariable).c_str());
  if (!value || !*value) return false;
  const std::string path = value;
  ZV_WARN(kTarget,
          "ТЕСТ: обрыв сети Corvane по файлу включён (ZV_TEST_OUTAGE_FILE); пока файл есть, UDP "
          "процесса отбрасывается",
          app::log::text("path", path));
  // What the watcher touches is made first, so that it outlives the watcher, which is
  // stopped and joined as the process ends.
  (void)outage_flag();
  (void)outage_registry();
  auto watcher = runtime::EdgeThread::start(
      {.name = "zv-test-outage"},
      [path](std::stop_token stop) { run_outage_watch(path, std::move(stop)); });
  if (!watcher) {
    ZV_WARN(kTarget, "ТЕСТ: поток ZV_TEST_OUTAGE_FILE не запустился",
            app::log::text("error", watcher.error().message()));
    return false;
  }
  static runtime::EdgeThread thread = std::move(*watcher);
  return true;
}

}  // namespace

bool outage_enabled() {
  static const bool enabled = compute_enabled();  // thread-safe one-time computation
  return enabled;
}

// ---------------------------------------------------------------------------

OutageSocket::OutageSocket(std::shared_ptr<EndpointSocket> inner, const std::atomic<bool>* flag)
    : inner_(std::move(inner)), flag_(flag ? flag : &outage_flag()) {}

std::string OutageSocket::describe() const {
  return fmt::format("OutageSocket {{ inner: {} }}", inner_->describe());
}

std::unique_ptr<WritablePoller> OutageSocket::writable_poller() {
  return inner_->writable_poller();
}

IoResult OutageSocket::send_now(const Transmission& t) {
  if (flag_->load(std::memory_order_relaxed)) return {};  // lost on the way
  return inner_->send_now(t);
}

RecvPoll OutageSocket::poll_receive(PollContext& cx,
                                    std::span<const std::span<std::uint8_t>> buffers,
                                    std::span<RecvMeta> meta) {
  for (;;) {
    RecvPoll r = inner_->poll_receive(cx, buffers, meta);
    if (!r.ready || r.error || !flag_->load(std::memory_order_relaxed)) return r;
    // Received during the outage: thrown away; read on until the socket is empty.
  }
}

std::expected<sockaddr_storage, std::error_code> OutageSocket::local_address() const {
  return inner_->local_address();
}
std::size_t OutageSocket::send_segment_limit() const {
  return inner_->send_segment_limit();
}
std::size_t OutageSocket::receive_segment_limit() const {
  return inner_->receive_segment_limit();
}
bool OutageSocket::allows_fragmentation() const {
  return inner_->allows_fragmentation();
}

std::shared_ptr<EndpointSocket> wrap_outage_socket(std::shared_ptr<EndpointSocket> socket) {
  if (!outage_enabled()) return socket;
  return std::make_shared<OutageSocket>(std::move(socket));
}

std::expected<std::shared_ptr<EndpointSocket>, std::error_code> bind_listening_socket(
    const sockaddr_storage& local, std::shared_ptr<SocketCounters> counters) {
  auto raw = udp::RawUdpSocket::bind(local);
  if (!raw) return std::unexpected(raw.error());
  return wrap_outage_socket(
      std::make_shared<udp::TransientFilterSocket>(std::move(*raw), std::move(counters)));
}

// ---------------------------------------------------------------------------

void OutageRegistry::add(OutageTargetKind kind, std::weak_ptr<OutageTarget> target) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [](const Entry& e) { return e.target.expired(); });
  entries_.push_back(Entry{kind, std::move(target)});
}

std::size_t OutageRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::vector<std::string> OutageRegistry::rebind_all(Clock::time_point now) {
  std::vector<Entry> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(entries_);
  }
  // The moves run without the lock, so registrations never wait for them.
  std::vector<Entry> kept;
  std::vector<std::string> descriptions;
  for (auto& e : taken) {
    auto target = e.target.lock();
    if (!target) continue;
    auto moved = target->rebind_after_outage(now);
    std::string description;
    if (!moved)
      description = fmt::format("ошибка: {}", moved.error());
    else if (e.kind == OutageTargetKind::SessionSocket)
      description = fmt::format("сокет сессии {} → {}", moved->first, moved->second);
    else
      description = fmt::format("плечо relay {} → {}", moved->first, moved->second);
    ZV_WARN(kTarget, fmt::format("ТЕСТ: новое отображение после обрыва: {}", description));
    descriptions.push_back(std::move(description));
    kept.push_back(std::move(e));
  }
  std::lock_guard lk(mu_);
  kept.insert(kept.end(), std::make_move_iterator(entries_.begin()),
              std::make_move_iterator(entries_.end()));
  entries_ = std::move(kept);
  return descriptions;
}

OutageRegistry& outage_registry() {
  static OutageRegistry registry;
  return registry;
}

void register_outage_target(OutageTargetKind kind, std::weak_ptr<OutageTarget> target) {
  if (!outage_enabled()) return;
  outage_registry().add(kind, std::move(target));
}

// ---------------------------------------------------------------------------

OutageWatch::OutageWatch(std::filesystem::path path, std::atomic<bool>& flag,
                         OutageRegistry& registry)
    : path_(std::move(path)), flag_(flag), registry_(registry) {}

void OutageWatch::poll(Clock::time_point now) {
  const bool present = file_present(path_);
  if (present && !active_) {
    if (auto_lifted_) return;  // the file must go before a new outage can start
    rebind_ = file_asks_rebind(path_);
    start_ = now;
    flag_.store(true);
    ZV_WARN(kTarget, "ТЕСТ: обрыв сети Corvane начат (ZV_TEST_OUTAGE_FILE)",
            app::log::field("rebind", rebind_));
    active_ = true;
    auto_lifted_ = false;
  } else if (present) {
    if (now >= start_ && now - start_ >= kOutageMaxLength) {
      ZV_WARN(kTarget, "ТЕСТ: обрыв длится 300 с — снят сам; новый — после удаления файла");
      auto_lifted_ = true;
      lift(now);
    }
  } else if (!active_) {
    auto_lifted_ = false;
  } else {
    lift(now);
  }
}

void OutageWatch::lift(Clock::time_point now) {
  if (rebind_) registry_.rebind_all(now);  // while the flag still holds
  flag_.store(false);
  ZV_WARN(kTarget, "ТЕСТ: обрыв сети Corvane снят (ZV_TEST_OUTAGE_FILE)",
          app::log::field("ms", whole_ms(now - start_)));
  active_ = false;
}

void run_outage_watch(std::filesystem::path path, std::stop_token stop) {
  OutageWatch watch(std::move(path), outage_flag(), outage_registry());
  while (runtime::pause_for(stop, kOutagePollInterval)) watch.poll(Clock::now());
}

std::expected<std::shared_ptr<EndpointSocket>, std::error_code> rebind_udp_socket(
    const sockaddr_storage& old_local) {
  sockaddr_storage fresh = old_local;
  if (fresh.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&fresh);
    v6->sin6_port = 0;
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&fresh)->sin_port = 0;
  }
  auto raw = udp::RawUdpSocket::bind(fresh);
  if (!raw) return std::unexpected(raw.error());
  return wrap_outage_socket(std::move(*raw));
}

}  // namespace zv::transport::outage
