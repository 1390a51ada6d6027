#pragma once
// The stream side of one connection: it takes the engine's stream events and moves the
// stream channels' writers and readers with them, and wakes those who wait for a new
// stream, a preamble or stream credit.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zv/transport/channel/stream_channel.hpp"
#include "zv/transport/notifier.hpp"

namespace zv::transport {

struct StreamHub : std::enable_shared_from_this<StreamHub> {
  quic::Connection conn;
  std::shared_ptr<TransportCounters> counters;

  std::mutex mu;
  std::unordered_map<std::int64_t, std::weak_ptr<StreamShared>> streams;
  bool gone = false;  // the connection is ending

  Notifier opened;    // the peer opened a stream (and the end)
  Notifier preamble;  // data for a stream that has no channel yet (and the end)
  Notifier credit;    // the peer granted stream credit (and the end)

  // Registers the engine's callbacks.
  void attach();
  // A new channel's stream; its writer and reader move from now on.
  void add(const std::shared_ptr<StreamShared>& s);
  // The connection ends: every channel's work ends, the waiters are woken.
  void shutdown();

  std::shared_ptr<StreamShared> find(std::int64_t id);
  std::vector<std::shared_ptr<StreamShared>> all();
  void wake_all();
};

std::shared_ptr<StreamHub> make_stream_hub(const quic::Connection& conn,
                                           std::shared_ptr<TransportCounters> counters);

// The writer and the reader of a channel take their next steps (any thread, no lock held).
void pump_writer(StreamShared& s);
void pump_reader(StreamShared& s);
// The queue of the chunks a channel has received.
std::shared_ptr<StreamInbound> stream_inbound(const StreamShared& s);

// Opening and accepting as steps that never wait, for the waiting and the awaitable forms.
// A step that cannot finish now says what it waits for.

// The channel, or none while the peer's stream credit is used up.
std::expected<std::optional<StreamChannel>, TransportError> open_step(
    TransportConnection& conn, Channel channel, std::optional<std::uint16_t> tag,
    const StreamChannelOptions& options);
TransportError no_stream_credit();

// An accept in progress: the stream taken and the preamble bytes read so far.
struct AcceptAttempt {
  std::optional<std::pair<std::int64_t, quic::StreamKind>> stream;
  std::array<std::uint8_t, 4> pre{};
  std::size_t have = 0;
};
enum class AcceptWait : std::uint8_t { Stream, Preamble };
using AcceptStep = std::variant<AcceptWait, std::expected<StreamChannel, TransportError>>;
AcceptStep accept_step(TransportConnection& conn, AcceptAttempt& a,
                       const StreamChannelOptions& options);
// An attempt cut short by its deadline: a stream already taken is stopped.
TransportError give_up_accept(TransportConnection& conn, AcceptAttempt& a);

}  // namespace zv::transport
