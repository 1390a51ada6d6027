#pragma once
// The channels of a session connection, one unsigned byte each, and what the table in
// channels.def says about each: how it travels, who opens it, its stream priority, its
// pacer queue and its receive-queue bound. The enumeration, the names, the channel sets
// and every lookup below are generated from that table.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::transport {

enum class Channel : std::uint8_t {
#define ZV_CHANNEL(number, name, carriage, opener, priority, pacer_queue, receive_bound) \
  name = number,
#include "zv/transport/channels.def"
#undef ZV_CHANNEL
};

// How a channel's messages travel.
enum class Carriage : std::uint8_t { Datagram, BidiStream, UniStream };
// Who may open a stream channel.
enum class Opener : std::uint8_t { None, Client, Host, Either };

struct ChannelInfo {
  Channel channel;
  std::string_view name;
  Carriage carriage;
  Opener opener;
  std::uint8_t priority;        // write-scheduler level of its stream, higher first
  std::uint8_t pacer_queue;     // 0 to 7, lower first
  std::uint16_t receive_bound;  // datagram receive-queue entries; 0 for streams
};

// The table, indexed by channel number − 1.
inline constexpr std::array kChannelTable = {
#define ZV_CHANNEL(number, name, carriage, opener, priority, pacer_queue, receive_bound) \
  ChannelInfo{Channel::name, #name,       Carriage::carriage, Opener::opener,            \
              priority,      pacer_queue, receive_bound},
#include "zv/transport/channels.def"
#undef ZV_CHANNEL
};

static_assert(
    [] {
      for (std::size_t i = 0; i < kChannelTable.size(); ++i)
        if (static_cast<std::size_t>(kChannelTable[i].channel) != i + 1) return false;
      return true;
    }(),
    "channels.def lists the channels in the order of their numbers, from 1");

// The row of a channel; none for a number outside 1..10.
constexpr std::optional<ChannelInfo> channel_info(Channel c) {
  const auto n = static_cast<std::size_t>(c);
  if (n < 1 || n > kChannelTable.size()) return std::nullopt;
  return kChannelTable[n - 1];
}

// A set of channels as a 16-bit mask, bit n for channel n.
template <typename Pred>
constexpr std::uint16_t channel_mask(Pred pred) {
  std::uint16_t m = 0;
  for (const auto& row : kChannelTable)
    if (pred(row))
      m = static_cast<std::uint16_t>(m | (1u << static_cast<std::uint8_t>(row.channel)));
  return m;
}

// Channels that travel as datagrams: 3, 4, 5, 7, 10.
inline constexpr std::uint16_t kDatagramChannels =
    channel_mask([](const ChannelInfo& r) { return r.carriage == Carriage::Datagram; });
// Channels that travel on unidirectional streams: 6, 8, 9.
inline constexpr std::uint16_t kUniStreamChannels =
    channel_mask([](const ChannelInfo& r) { return r.carriage == Carriage::UniStream; });
// Stream channels, which a peer may open: 1, 2, 6, 8, 9.
inline constexpr std::uint16_t kPeerOpenableStreams =
    channel_mask([](const ChannelInfo& r) { return r.carriage != Carriage::Datagram; });

constexpr bool in_set(std::uint16_t mask, Channel c) {
  const auto n = static_cast<std::uint8_t>(c);
  return n < 16 && ((mask >> n) & 1u);
}
constexpr bool is_datagram_channel(Channel c) {
  return in_set(kDatagramChannels, c);
}

// Whether the client (the viewer) or the host may open stream channel `c`; false for
// datagram channels.
constexpr bool may_open_stream(Channel c, bool is_client) {
  const auto row = channel_info(c);
  if (!row) return false;
  switch (row->opener) {
    case Opener::Either:
      return true;
    case Opener::Client:
      return is_client;
    case Opener::Host:
      return !is_client;
    case Opener::None:
      return false;
  }
  return false;
}

// The channel's name as texts and logs show it ("Video"); "?" for a number outside 1..10.
constexpr std::string_view channel_name(Channel channel) {
  const auto row = channel_info(channel);
  return row ? row->name : std::string_view("?");
}

}  // namespace zv::transport

template <>
struct fmt::formatter<zv::transport::Channel> : fmt::formatter<std::string_view> {
  auto format(zv::transport::Channel c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zv::transport::channel_name(c), ctx);
  }
};
