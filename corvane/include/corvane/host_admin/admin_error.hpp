#pragma once
// How an elevated helper's action ended: an outcome, or a failure with its text and the
// helper's exit code.
//
//   AdminError e = AdminError::restart_after_apply(AdminError::timeout(true));
//   admin_failure_text(e, Lang::en);  // "the change is written, but the service did not
//                                     //  restart: the service did not start within 30 s"
//   e.exit_code();                    // 19
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/host_admin/plan.hpp"
#include "corvane/i18n/lang.hpp"

namespace corvane::host_admin {

enum class AdminOutcome : std::uint8_t {
  Done,
  Cancelled,  // the user closed a helper dialog; nothing changed
  Restarted,  // done, and the action restarted the service
};

class AdminError {
 public:
  enum class Kind : std::uint8_t {
    NotInstalled,       // 10
    UnsafeBinary,       // 11, `text`: why
    InvalidPin,         // 12
    Timeout,            // 13, `starting`
    StartFailed,        // 14
    Plan,               // 15, `plan_error`
    Scm,                // 16, `text`: a platform operation's text
    Conflict,           // 17
    Codec,              // 18, `text`: the detail
    RestartAfterApply,  // 19, `first`: the restart's failure
    CodecAndRestart,    // 19, `first`: the codec's failure, `second`: the restart's
  };

  static AdminError not_installed() { return AdminError(Kind::NotInstalled); }
  static AdminError unsafe_binary(std::string why);
  static AdminError invalid_pin() { return AdminError(Kind::InvalidPin); }
  static AdminError timeout(bool starting);
  static AdminError start_failed() { return AdminError(Kind::StartFailed); }
  static AdminError plan(PlanError error);
  static AdminError scm(std::string text);
  static AdminError conflict() { return AdminError(Kind::Conflict); }
  static AdminError codec(std::string detail);
  static AdminError restart_after_apply(AdminError restart);
  static AdminError codec_and_restart(AdminError codec, AdminError restart);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  bool starting() const noexcept { return starting_; }
  const PlanError& plan_error() const noexcept { return plan_error_; }
  const AdminError& first() const noexcept { return *first_; }
  const AdminError& second() const noexcept { return *second_; }

  // 10 to 19.
  int exit_code() const noexcept;

  friend bool operator==(const AdminError& a, const AdminError& b);

 private:
  explicit AdminError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  bool starting_ = false;
  PlanError plan_error_;
  std::shared_ptr<const AdminError> first_;
  std::shared_ptr<const AdminError> second_;
};

// The failure's text in `lang`, inner failures rendered first in the same language; `Scm` is
// "SCM: " and its text, untranslated.
std::string admin_failure_text(const AdminError& error, i18n::Lang lang);
// The same in the dialog language.
std::string plan_failure_text(const AdminError& error);

// The helper's exit code of an outcome: 0, 6 or 20.
int outcome_exit_code(AdminOutcome outcome) noexcept;

}  // namespace corvane::host_admin
