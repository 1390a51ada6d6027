/*
 * Turns a control-stream result into one line of text for whichever alternative the variant holds,
 * with the code and reason or the failure's own description added.
 */
#include "service/control/session.hpp"

#include <fmt/format.h>

namespace zv::host::service::control {
namespace {

// Merges the lambdas' call operators into one visitor; describe has no catch-all lambda, so an
// outcome added to the variant without its own lambda does not compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

std::string describe(const ControlOutcome& o) {
  return std::visit(
      overloaded{
          [](const outcome::Ended&) { return std::string("ended"); },
          [](const outcome::ConnectionLost&) { return std::string("connection lost"); },
          [](const outcome::CloseRequested&) { return std::string("close requested"); },
          [](const outcome::Closed& c) { return fmt::format("closed {}: {}", c.code, c.reason); },
          [](const outcome::OutputFailed& f) {
            return fmt::format("output failed: {}", f.failure.describe());
          },
      },
      o);
}

}  // namespace zv::host::service::control
