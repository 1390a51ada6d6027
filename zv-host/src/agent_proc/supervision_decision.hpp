#pragma once
// What supervision does after a supervised child process ended.
#include <cstdint>
#include <string>

#include "zv/proto/diag.hpp"

namespace zv::host::agent_proc {

struct SupervisionDecision {
  enum class Kind : std::uint8_t { Restart = 0, Detached = 1, Move = 2, Stop = 3 };
  Kind kind = Kind::Stop;
  std::string text;         // Restart, Detached: why
  std::uint32_t value = 0;  // Move

  static SupervisionDecision restart(std::string why) { return {Kind::Restart, std::move(why), 0}; }
  static SupervisionDecision detached(std::string why) {
    return {Kind::Detached, std::move(why), 0};
  }
  static SupervisionDecision move(std::uint32_t v) { return {Kind::Move, {}, v}; }
  static SupervisionDecision stop() { return {Kind::Stop, {}, 0}; }
  bool operator==(const SupervisionDecision&) const = default;
};

inline proto::diag::Value to_diag(const SupervisionDecision& s) {
  namespace d = proto::diag;
  switch (s.kind) {
    case SupervisionDecision::Kind::Restart:
      return d::Value::tuple("Restart", {d::text(s.text)});
    case SupervisionDecision::Kind::Detached:
      return d::Value::tuple("Detached", {d::text(s.text)});
    case SupervisionDecision::Kind::Move:
      return d::Value::tuple("Move", {d::integer(s.value)});
    case SupervisionDecision::Kind::Stop:
      return d::unit("Stop");
  }
  return d::unit("?");
}

}  // namespace zv::host::agent_proc
