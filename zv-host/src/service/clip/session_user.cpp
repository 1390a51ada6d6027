#include "service/clip/session_user.hpp"

#include <fmt/format.h>

#include "zv/text/unicode.hpp"

namespace zv::host::service::clip {

std::string user_sid_text(std::uint32_t uid) {
  return fmt::format("S-1-22-1-{}", uid);
}

std::expected<platform::UserAccount, std::string> token_user_matches(
    const ::zv::files::SessionUserSource& users, const std::optional<std::string>& expected_sid,
    platform::SessionId session) {
  if (!users) return std::unexpected(std::string("нет источника пользователя сеанса"));
  auto user = users(session);
  if (!user) return user;
  if (!expected_sid) return user;
  if (user_sid_text(user->uid) != *expected_sid)
    return std::unexpected(fmt::format("в сеансе {} другой пользователь", session));
  return user;
}

std::shared_ptr<const ::zv::files::UserFileContext> new_session_user_account(
    platform::SessionId session, std::string sid, ::zv::files::SessionUserSource users) {
  ::zv::files::UserFileContext c;
  c.kind = ::zv::files::UserFileContext::Kind::SessionUser;
  c.session_source = [session] { return std::optional<platform::SessionId>(session); };
  c.user_source = [users = std::move(users), sid = std::optional<std::string>(std::move(sid))](
                      platform::SessionId id) { return token_user_matches(users, sid, id); };
  return std::make_shared<const ::zv::files::UserFileContext>(std::move(c));
}

std::string slashes_to_backslashes(std::string_view path) {
  std::u32string lower;
  for (const char32_t c : text::to_utf32(path)) lower += text::full_lower(c);
  std::string out = text::to_utf8(lower);
  for (auto& ch : out)
    if (ch == '/') ch = '\\';
  return out;
}

}  // namespace zv::host::service::clip
