#pragma once
// Work done for a session's user really runs as that user: the session-user account of the
// clipboard peer's user (files are read only while the session still belongs to that user),
// the check of a session's user against the one expected, the SID text of a user, and the
// normalised form of a path for comparisons.
//
//   auto account = new_session_user_account(2, "S-1-22-1-1000", table);
//   auto fs = session_user_token(*account);   // fails once session 2 has another user
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zv/files/receive_account.hpp"
#include "zv/platform/sessions.hpp"

namespace zv::host::service::clip {

// "S-1-22-1-<uid>", the text a user's SID is shown with.
std::string user_sid_text(std::uint32_t uid);

// The user of `session` from `users`, refused with "в сеансе {} другой пользователь" when an
// expected SID is given and the user's SID text is not exactly it.
std::expected<platform::UserAccount, std::string> token_user_matches(
    const ::zv::files::SessionUserSource& users, const std::optional<std::string>& expected_sid,
    platform::SessionId session);

// The account of the user `sid` logged on to `session`, as the users of `users` name them:
// every use asks for the session's user again and refuses another one.
std::shared_ptr<const ::zv::files::UserFileContext> new_session_user_account(
    platform::SessionId session, std::string sid, ::zv::files::SessionUserSource users);

// The text of a path for comparisons: ill-formed UTF-8 as U+FFFD, full lower case, every '/'
// a '\'.
std::string slashes_to_backslashes(std::string_view path);

}  // namespace zv::host::service::clip
