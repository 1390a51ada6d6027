#pragma once
// Finding a host by its ID through the test rendezvous server: one QUIC connection with ALPN
// "zv-rdv/1", one stream with the request "connect device_id=N", and the server's answer: the
// relay offer for the viewer (the server has pushed the host its half), "offline" when no
// host with that ID is registered, or a refusal.
#include <chrono>
#include <string>

namespace zv::standin {

struct LookupAnswer {
  enum class Kind : std::uint8_t { Offer, Offline, Refused, NoAnswer };
  Kind kind = Kind::NoAnswer;
  std::string text;  // the offer line, or what went wrong
};

LookupAnswer ask_rendezvous(const std::string& server, const std::string& id,
                            std::chrono::milliseconds limit);

}  // namespace zv::standin
