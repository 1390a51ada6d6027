#pragma once
// One page call of a command, as the shell hands it to the dispatcher: the command, the calling
// window, the JSON arguments (zeroing memory: a PIN may be among them) and the responder that
// carries exactly one answer back to the page. An Invocation is moved, never copied, into
// whatever answers it; one dropped unanswered answers the page with a rejection itself.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/commands.hpp"
#include "zv/control/wipe.hpp"

namespace corvane {

// The calling window, as command bodies see it (the shell implements it).
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string_view label() const = 0;
  // Whether the window shows a web view (bodies that need one take `WebviewWindow`).
  virtual bool shows_webview() const = 0;
};

// Carries one answer to the calling page; called at most once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json`: the JSON text of the result (`ok`) or of the rejection value.
  virtual void answer(bool ok, std::string json) = 0;
};

class Invocation {
 public:
  Invocation(CommandId command, std::shared_ptr<AppWindow> window, zv::control::Json payload,
             std::unique_ptr<Responder> responder);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  // Rejects the call with "Command <name> was not answered" when nothing answered it.
  ~Invocation();

  CommandId command() const noexcept { return command_; }
  std::string_view name() const noexcept { return command_name(command_); }
  const std::shared_ptr<AppWindow>& window() const noexcept { return window_; }
  // The arguments: always an object (an empty one when the page sent none).
  const zv::control::Json& payload() const noexcept { return payload_; }
  bool answered() const noexcept { return responder_ == nullptr; }
  // The members whose name the page's text gave twice within one object, as JSON pointers
  // into the arguments ("/request/pin"); the payload keeps only the last value of each.
  const std::vector<std::string>& repeated() const noexcept { return repeated_; }
  void set_repeated(std::vector<std::string> pointers) { repeated_ = std::move(pointers); }

  // The result as JSON text ("null", "true", "{…}").
  void resolve(std::string json_text);
  // The rejection value as JSON text (a string, or a message object {key, args}).
  void reject(std::string json_value);
  // The rejection as a JSON string holding `text`.
  void reject_text(std::string_view text);

 private:
  void answer(bool ok, std::string json);

  CommandId command_;
  std::shared_ptr<AppWindow> window_;
  zv::control::Json payload_;
  std::vector<std::string> repeated_;
  std::unique_ptr<Responder> responder_;
};

}  // namespace corvane
