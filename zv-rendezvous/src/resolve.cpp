// Server entries into doors: literals as they are, names through the system resolver with
// the address cache's last working address and the built-in addresses as fallbacks.

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "internal.hpp"
#include "zv/app/log.hpp"
#include "zv/rendezvous/addr_cache.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/text/utf8.hpp"

namespace zv::rendezvous {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using runtime::Task;

LookupResult system_lookup(const std::string& target) {
  const auto colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  std::optional<sockaddr_storage> first;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    first = ss;
    break;
  }
  ::freeaddrinfo(res);
  return first;
}

// How long the resolver may take.
enum class Bound : std::uint8_t {
  None,       // as long as it takes
  Fallback,   // at most 1.5 s: something else can stand in for its answer
  Immediate,  // not asked: the lookup fails at once
};
constexpr std::string_view kSlowerThanOthers = "DNS отвечает дольше других входов";

Task<LookupResult> bounded_lookup(std::string target, Bound bound) {
  if (bound == Bound::Immediate) co_return std::unexpected(std::string(kSlowerThanOthers));
  if (bound == Bound::None) co_return co_await lookup_first_address(std::move(target));
  auto r =
      co_await runtime::wait_at_most(kFallbackLookupLimit, lookup_first_address(std::move(target)));
  if (!r) co_return std::unexpected(std::string("DNS не ответил за 1,5 с"));
  co_return std::move(*r);
}

Task<std::expected<ResolvedAddress, RendezvousError>> resolve_core(
    std::string text, std::uint16_t default_port, std::optional<fs::path> cache_path, Bound bound) {
  const std::string trimmed(zv::text::trim_unicode_space(text));
  const auto entry = parse_server_entry(trimmed, default_port);
  if (entry.is_literal()) co_return ResolvedAddress{std::nullopt, entry.literal(), std::nullopt};
  const std::string name = cache_name(entry.name());
  auto found = co_await bounded_lookup(entry.name(), bound);
  if (found && *found) {
    clear_fallback_name(name);
    ResolvedAddress r{std::nullopt, **found, std::nullopt};
    if (cache_path) {
      auto cached = co_await async_last_working_address(*cache_path, name);
      if (cached && !same_address(*cached, r.address)) r.last_working = cached;
      r.cache = CacheContext{name, *cache_path};
    }
    co_return r;
  }
  std::string error =
      found ? trimmed + ": имя не дало ни одного адреса" : trimmed + ": " + found.error();
  if (cache_path) {
    if (auto cached = co_await async_last_working_address(*cache_path, name)) {
      const std::string addr = quic::address_text(*cached);
      if (note_fallback_name(name))
        ZV_WARN(kClientLog, "rendezvous: имя не разрешилось — использую последний рабочий адрес",
                app::log::text("name", trimmed), app::log::text("addr", addr),
                app::log::text("error", error));
      else
        ZV_DEBUG(kClientLog, "rendezvous: имя не разрешилось, последний рабочий адрес",
                 app::log::text("name", trimmed), app::log::text("addr", addr));
      co_return ResolvedAddress{CacheContext{name, *cache_path}, *cached, std::nullopt};
    }
  }
  co_return std::unexpected(RendezvousError::address_error(std::move(error)));
}

Task<std::expected<RendezvousDoor, RendezvousError>> resolve_entry_with(
    ServerDoor entry, std::size_t index, std::optional<fs::path> cache_path, bool settle_now) {
  const std::string trimmed(zv::text::trim_unicode_space(entry.text));
  const auto parsed = parse_server_entry(trimmed, kDefaultServerPort);
  bool cached = false;
  if (!parsed.is_literal() && cache_path)
    cached =
        (co_await async_last_working_address(*cache_path, cache_name(parsed.name()))).has_value();
  const bool fallback = entry.fixed_address.has_value() || cached;
  const Bound bound = settle_now ? Bound::Immediate : fallback ? Bound::Fallback : Bound::None;
  auto r = co_await resolve_core(entry.text, kDefaultServerPort, cache_path, bound);
  if (r) co_return RendezvousDoor{index, std::move(r->cache), r->address, r->last_working};
  if (entry.fixed_address)
    co_return RendezvousDoor{index, std::nullopt, *entry.fixed_address, std::nullopt};
  co_return std::unexpected(std::move(r.error()));
}

// What one entry's task hands back: the door or the error, or why the task ended without one.
struct EntryEnd {
  std::size_t index = 0;
  std::optional<std::expected<RendezvousDoor, RendezvousError>> result;
  std::string aborted;
};

Task<void> resolve_into(ServerDoor e, std::size_t i, std::optional<fs::path> path,
                        std::shared_ptr<runtime::Channel<EntryEnd>> ends);

}  // namespace

Task<LookupResult> lookup_first_address(std::string target) {
  asio::thread_pool* pool = runtime::Runtime::current_blocking_pool();
  if (!pool) std::terminate();
  // The answer goes through a channel of its own, so that the waiting task can give up on
  // it; the lookup then ends alone and its answer is dropped with the channel.
  auto answer = std::make_shared<runtime::Channel<LookupResult>>(1);
  asio::post(*pool, [answer, target = std::move(target)] {
    (void)answer->try_send(system_lookup(target));
  });
  auto r = co_await answer->async_receive();
  if (!r) co_return std::unexpected(std::string("разрешение имени прервано"));
  co_return std::move(*r);
}

Task<std::expected<ResolvedAddress, RendezvousError>> resolve_server_address(
    std::string text, std::uint16_t default_port, std::optional<fs::path> cache_path) {
  co_return co_await resolve_core(std::move(text), default_port, std::move(cache_path),
                                  Bound::None);
}

Task<std::expected<sockaddr_storage, RendezvousError>> resolve_one_address(std::string host,
                                                                           std::uint16_t port) {
  auto r = co_await resolve_core(std::move(host), port, std::nullopt, Bound::None);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->address;
}

Task<std::expected<RendezvousDoor, RendezvousError>> resolve_server_entry(
    ServerDoor entry, std::size_t index, std::optional<fs::path> cache_path) {
  co_return co_await resolve_entry_with(std::move(entry), index, std::move(cache_path), false);
}

namespace {

// One entry's task: its result, or why it ended without one, goes to `ends`.
Task<void> resolve_into(ServerDoor e, std::size_t i, std::optional<fs::path> path,
                        std::shared_ptr<runtime::Channel<EntryEnd>> ends) {
  EntryEnd end{.index = i};
  try {
    end.result = co_await resolve_server_entry(std::move(e), i, std::move(path));
  } catch (const boost::system::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) throw;
    end.aborted = ex.what();
  } catch (const std::exception& ex) {
    end.aborted = ex.what();
  }
  (void)ends->try_send(std::move(end));
}

}  // namespace

Task<std::expected<std::vector<RendezvousDoor>, RendezvousError>> resolve_rendezvous_servers(
    std::vector<ServerDoor> entries, std::optional<fs::path> cache_path) {
  using Result = std::expected<std::vector<RendezvousDoor>, RendezvousError>;
  if (entries.empty())
    co_return std::unexpected(RendezvousError::address_error("не задан ни один сервер встречи"));
  const auto strand = runtime::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::with_task_scope(
      strand, [&](runtime::TaskScope& scope) -> Task<Result> {
        const std::size_t n = entries.size();
        auto ends = std::make_shared<runtime::Channel<EntryEnd>>(n);
        for (std::size_t i = 0; i < n; ++i) {
          scope.spawn(resolve_into(entries[i], i, cache_path, ends));
        }
        std::vector<std::optional<std::expected<RendezvousDoor, RendezvousError>>> slots(n);
        std::optional<Clock::time_point> grace;
        std::size_t filled = 0, ended = 0;
        while (filled < n && ended < n) {
          std::optional<EntryEnd> end;
          if (grace) {
            const auto left = *grace - Clock::now();
            if (left <= Clock::duration::zero()) break;  // the grace period is over
            auto got = co_await runtime::wait_at_most(left, ends->async_receive());
            if (!got) break;
            if (*got) end = std::move(**got);
          } else if (auto got = co_await ends->async_receive()) {
            end = std::move(*got);
          }
          if (!end) break;
          ++ended;
          if (!end->result) {
            ZV_DEBUG(kClientLog, "rendezvous: разрешение входа прервано",
                     app::log::text("error", end->aborted));
            continue;
          }
          auto& slot = slots[end->index];
          if (slot) continue;
          const bool any_door = std::ranges::any_of(slots, [](const auto& s) { return s && *s; });
          if (*end->result && !grace && !any_door) grace = Clock::now() + kResolveGrace;
          slot = std::move(end->result);
          ++filled;
        }
        if (filled < n && grace && Clock::now() >= *grace) {
          for (std::size_t i = 0; i < n; ++i)
            if (!slots[i]) slots[i] = co_await resolve_entry_with(entries[i], i, cache_path, true);
        }
        std::vector<RendezvousDoor> doors;
        std::optional<RendezvousError> first;
        for (auto& slot : slots) {
          if (slot && *slot) {
            doors.push_back(std::move(**slot));
          } else if (slot) {
            ZV_DEBUG(kClientLog, "rendezvous: вход сервера не разрешился",
                     app::log::text("error", fmt_rendezvous_error(slot->error())));
            if (!first) first = std::move(slot->error());
          } else if (!first) {
            first = RendezvousError::address_error("разрешение входа прервано");
          }
        }
        if (!doors.empty()) co_return doors;
        co_return std::unexpected(std::move(*first));
      });
}

}  // namespace zv::rendezvous
