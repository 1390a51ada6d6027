#pragma once
// The server's pushes on a registration connection: one unidirectional stream per push, at
// most 4096 bytes read within 5 s of its accept, decoded as a `Push` and turned into a
// connection offer. Every offer goes to the channel in push order; the first failure goes
// there too and ends the reader. The reader also notices a lost connection: waiting for the
// next stream fails as soon as the connection is gone.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "zv/rendezvous/client.hpp"
#include "zv/rendezvous/envelope.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::rendezvous {

inline constexpr std::size_t kMaxPushBytes = 4096;
inline constexpr auto kPushReadLimit = std::chrono::seconds(5);
inline constexpr std::size_t kPushChannelCapacity = 4;

using PushItem = std::expected<ConnectionOffer, RendezvousError>;
using PushChannel = runtime::Channel<PushItem>;

// One push's bytes as an offer, or the protocol error that ends the reader.
PushItem offer_of_push(std::span<const std::uint8_t> bytes);

// Runs until the first failure (sent as the last item) or until the channel is closed.
runtime::Task<void> read_rendezvous_pushes(const RendezvousConnection& conn,
                                           std::shared_ptr<PushChannel> pushes);

}  // namespace zv::rendezvous
