#include "corvane/core/invocation.hpp"

#include <utility>

#include "zv/text/json.hpp"

namespace corvane {

Invocation::Invocation(CommandId command, std::shared_ptr<AppWindow> window,
                       zv::control::Json payload, std::unique_ptr<Responder> responder)
    : command_(command),
      window_(std::move(window)),
      payload_(std::move(payload)),
      responder_(std::move(responder)) {
  if (!payload_.is_object()) payload_ = zv::control::Json::object();
}

Invocation::Invocation(Invocation&& other) noexcept
    : command_(other.command_),
      window_(std::move(other.window_)),
      payload_(std::move(other.payload_)),
      repeated_(std::move(other.repeated_)),
      responder_(std::move(other.responder_)) {}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    if (responder_)
      answer(false, zv::text::json_quote("Command " + std::string(name()) + " was not answered"));
    command_ = other.command_;
    window_ = std::move(other.window_);
    payload_ = std::move(other.payload_);
    repeated_ = std::move(other.repeated_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

Invocation::~Invocation() {
  if (responder_)
    answer(false, zv::text::json_quote("Command " + std::string(name()) + " was not answered"));
  zv::control::wipe_json_value(payload_);
}

void Invocation::answer(bool ok, std::string json) {
  auto responder = std::move(responder_);
  if (responder) responder->answer(ok, std::move(json));
}

void Invocation::resolve(std::string json_text) {
  answer(true, std::move(json_text));
}

void Invocation::reject(std::string json_value) {
  answer(false, std::move(json_value));
}

void Invocation::reject_text(std::string_view text) {
  answer(false, zv::text::json_quote(text));
}

}  // namespace corvane
