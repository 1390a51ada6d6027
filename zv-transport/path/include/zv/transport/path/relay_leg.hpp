#pragma once
// Relay frames and the relay's side of the path socket: DATA out through the relay, every
// frame from the relay examined and delivered or handled, and the QUIC leg to the relay
// as the socket sees it (its inbox and its datagram send).

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zv/transport/endpoint_socket.hpp"
#include "zv/transport/path/relay_state.hpp"
#include "zv/transport/path/session_io.hpp"

namespace zv::transport::path {

inline constexpr std::uint8_t kRelayMagic = 0xA1;
inline constexpr std::size_t kRelayHeader = 8;
inline constexpr std::size_t kMaxRelayPayload = 1464;

enum class RelayType : std::uint8_t {
  Bind = 0,
  BindAck = 1,
  Data = 2,
  Close = 3,
  Echo = 4,
  EchoReply = 5,
  Rebind = 6
};

struct RelayHeader {
  std::uint8_t type = 0;
  std::uint8_t slot = 0;
  std::uint8_t flags = 0;
  std::uint32_t session_tag = 0;
};

void write_relay_header(const RelayHeader& h, std::span<std::uint8_t, kRelayHeader> out);
// None when the frame is shorter than 8 bytes, has another magic, or a type of 7 or more.
std::optional<RelayHeader> read_relay_header(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> relay_frame(const RelayHeader& h, std::span<const std::uint8_t> body);

// Datagrams that the leg received from the relay, in arrival order, at most 512 waiting.
class LegInbox {
 public:
  static constexpr std::size_t kCapacity = 512;
  // False when the inbox is full (the datagram is not kept).
  bool push(std::vector<std::uint8_t> datagram);
  // The oldest datagram; none when empty, and then `waker` is woken on the next push.
  std::optional<std::vector<std::uint8_t>> pop(const std::shared_ptr<Waker>& waker = nullptr);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> q_;
  std::weak_ptr<Waker> waker_;
};

// A QUIC leg to the relay, as the path socket uses it.
class QuicLeg {
 public:
  virtual ~QuicLeg() = default;
  // Sends one relay frame as a QUIC datagram of the leg; reports no failure.
  virtual void leg_send_datagram(std::span<const std::uint8_t> frame) = 0;
  // Closes the leg's QUIC connection.
  virtual void close_connection(std::uint64_t app_code, std::string_view reason) = 0;
  // A BIND_ACK of the running session came (over any route).
  virtual void on_session_ack() {}
  LegInbox inbox;
};

// Sends one QUIC datagram as DATA; would-block only while the io gate is held.
IoResult send_relay_data(RelayState& st, const SessionIo& io,
                         std::span<const std::uint8_t> datagram);
// The payload length of DATA for this session that is to be delivered (starting at byte 8
// of `frame`); none when the frame was handled or discarded here.
std::optional<std::size_t> examine_relay_frame(RelayState& st, const SessionIo& io,
                                               std::span<const std::uint8_t> frame);
// Completes the delivery of a DATA payload of `len` bytes.
void deliver_relay_data(RelayState& st, RecvMeta& meta, std::size_t len);
// Every relay message that is not DATA for this session.
void handle_relay_message(RelayState& st, const RelayHeader& h,
                          std::span<const std::uint8_t> payload);
// The CLOSE the host sends when its socket ends while the relay session is open.
std::vector<std::uint8_t> host_close_frame(const RelayState& st);

}  // namespace zv::transport::path
