#include "corvane/host_admin/admin_error.hpp"

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"

namespace corvane::host_admin {

AdminError AdminError::unsafe_binary(std::string why) {
  AdminError e(Kind::UnsafeBinary);
  e.text_ = std::move(why);
  return e;
}

AdminError AdminError::timeout(bool starting) {
  AdminError e(Kind::Timeout);
  e.starting_ = starting;
  return e;
}

AdminError AdminError::plan(PlanError error) {
  AdminError e(Kind::Plan);
  e.plan_error_ = std::move(error);
  return e;
}

AdminError AdminError::scm(std::string text) {
  AdminError e(Kind::Scm);
  e.text_ = std::move(text);
  return e;
}

AdminError AdminError::codec(std::string detail) {
  AdminError e(Kind::Codec);
  e.text_ = std::move(detail);
  return e;
}

AdminError AdminError::restart_after_apply(AdminError restart) {
  AdminError e(Kind::RestartAfterApply);
  e.first_ = std::make_shared<const AdminError>(std::move(restart));
  return e;
}

AdminError AdminError::codec_and_restart(AdminError codec, AdminError restart) {
  AdminError e(Kind::CodecAndRestart);
  e.first_ = std::make_shared<const AdminError>(std::move(codec));
  e.second_ = std::make_shared<const AdminError>(std::move(restart));
  return e;
}

int AdminError::exit_code() const noexcept {
  switch (kind_) {
    case Kind::NotInstalled:
      return 10;
    case Kind::UnsafeBinary:
      return 11;
    case Kind::InvalidPin:
      return 12;
    case Kind::Timeout:
      return 13;
    case Kind::StartFailed:
      return 14;
    case Kind::Plan:
      return 15;
    case Kind::Scm:
      return 16;
    case Kind::Conflict:
      return 17;
    case Kind::Codec:
      return 18;
    case Kind::RestartAfterApply:
    case Kind::CodecAndRestart:
      return 19;
  }
  return 16;
}

bool operator==(const AdminError& a, const AdminError& b) {
  const auto same_inner = [](const std::shared_ptr<const AdminError>& x,
                             const std::shared_ptr<const AdminError>& y) {
    return (!x && !y) || (x && y && *x == *y);
  };
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.starting_ == b.starting_ &&
         a.plan_error_ == b.plan_error_ && same_inner(a.first_, b.first_) &&
         same_inner(a.second_, b.second_);
}

std::string admin_failure_text(const AdminError& error, i18n::Lang lang) {
  using K = AdminError::Kind;
  switch (error.kind()) {
    case K::NotInstalled:
      return i18n::i18n_text(lang, "admin.err.not_installed");
    case K::UnsafeBinary:
      return i18n::i18n_text(lang, "admin.err.unsafe_binary", {{"why", error.text()}});
    case K::InvalidPin:
      return i18n::i18n_text(lang, "admin.err.invalid_pin");
    case K::Timeout:
      return i18n::i18n_text(
          lang, error.starting() ? "admin.err.timeout_start" : "admin.err.timeout_stop");
    case K::StartFailed:
      return i18n::i18n_text(lang, "admin.err.start_failed");
    case K::Plan:
      return i18n::i18n_text(lang, "admin.err.plan",
                             {{"reason", admin_plan_error_key(error.plan_error(), lang)}});
    case K::Scm:
      return "SCM: " + error.text();
    case K::Conflict:
      return i18n::i18n_text(lang, "admin.err.conflict");
    case K::Codec:
      return i18n::i18n_text(lang, "admin.err.codec", {{"detail", error.text()}});
    case K::RestartAfterApply:
      return i18n::i18n_text(lang, "admin.err.restart_after_apply",
                             {{"detail", admin_failure_text(error.first(), lang)}});
    case K::CodecAndRestart:
      return i18n::i18n_text(lang, "admin.err.codec_and_restart",
                             {{"codec", admin_failure_text(error.first(), lang)},
                              {"restart", admin_failure_text(error.second(), lang)}});
  }
  return "SCM: " + error.text();
}

std::string plan_failure_text(const AdminError& error) {
  return admin_failure_text(error, i18n::process_language());
}

int outcome_exit_code(AdminOutcome outcome) noexcept {
  switch (outcome) {
    case AdminOutcome::Done:
      return 0;
    case AdminOutcome::Cancelled:
      return 6;
    case AdminOutcome::Restarted:
      return 20;
  }
  return 0;
}

}  // namespace corvane::host_admin
