/*
 * Carries congestion reports as bytes over one control stream: one side calls open and sends, the
 * other calls accept and receives. Both store the channel in ch_, which send and recv need first.
 */
#include "feedback_stream.hpp"

#include "zv/transport/channel/stream_channel.hpp"

namespace zv::ccpath {

// Defaulted here because destroying or replacing the unique_ptr needs StreamChannel to be a
// complete type.
FeedbackStream::FeedbackStream() = default;
FeedbackStream::FeedbackStream(FeedbackStream&&) noexcept = default;
FeedbackStream& FeedbackStream::operator=(FeedbackStream&&) noexcept = default;
FeedbackStream::~FeedbackStream() = default;

// Returns an empty string on success, else the error's text; a failure leaves ch_ as it was.
std::string FeedbackStream::open(transport::TransportConnection& conn) {
  auto s = transport::open_stream_channel(conn, transport::Channel::Control);
  if (!s) return s.error().message();
  ch_ = std::make_unique<transport::StreamChannel>(std::move(*s));
  return {};
}

std::string FeedbackStream::accept(transport::TransportConnection& conn,
                                   std::chrono::milliseconds timeout) {
  auto s = transport::accept_stream_channel(conn, transport::quic::Clock::now() + timeout);
  if (!s) return s.error().message();
  ch_ = std::make_unique<transport::StreamChannel>(std::move(*s));
  return {};
}

bool FeedbackStream::send(std::vector<std::uint8_t> bytes) {
  if (!ch_) return false;
  auto b = std::make_shared<const transport::quic::Bytes>(bytes.begin(), bytes.end());
  return transport::send_on_stream_channel(*ch_, {transport::MessageKind::Stream, std::move(b)})
      .has_value();
}

// Nullopt (no channel, or an error) ends the test's reading loop; an empty vector means no bytes
// this time, so it asks again.
std::optional<std::vector<std::uint8_t>> FeedbackStream::recv(std::chrono::milliseconds timeout,
                                                              std::stop_token stop) {
  if (!ch_) return std::nullopt;
  auto r = transport::recv_on_stream_channel(*ch_, transport::quic::Clock::now() + timeout, stop);
  if (!r) return std::nullopt;
  if (!*r) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>((*r)->begin(), (*r)->end());
}

}  // namespace zv::ccpath
