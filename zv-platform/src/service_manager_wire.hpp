#pragma once
// What the supervisor and its clients share: the request pipe's words and limits, and the
// blocking socket helpers of the short-lived clients.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <initializer_list>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "zv/platform/service_manager.hpp"

namespace zv::platform {

// The longest status or control record, and the longest request or reply line.
inline constexpr std::size_t kServiceRecordMax = 1024;
inline constexpr std::size_t kRequestLineMax = 64 * 1024;
// How long a service has to answer a control, and a client to get its reply (a stop or a
// control waits for the service's answer).
inline constexpr std::chrono::seconds kControlAnswerTimeout{30};
inline constexpr std::chrono::seconds kRequestTimeout{40};

// Members of a JSON object: an unsigned 32-bit number, a string; whether it has no member
// but `keys`.
std::expected<std::uint32_t, std::string> u32_of(const nlohmann::json& obj, const char* key);
std::expected<std::string, std::string> text_of(const nlohmann::json& obj, const char* key);
bool only_keys(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);

// The error words of a refused request ("access denied", "exists", …).
std::string_view error_word(ServiceMgrError::Kind k);
ServiceMgrError error_from_word(std::string_view word, std::string detail);
// The words of the start types in an entry and a request ("auto", "demand", "disabled").
std::string_view start_type_word(ServiceStartType type);
std::optional<ServiceStartType> start_type_of_word(std::string_view word);
// The "status" member of a query's reply.
std::string status_json(const ServiceStatus& s);

// Waits until `fd` is ready for `events` or the deadline has passed (ETIMEDOUT).
std::expected<void, std::error_code> wait_fd(int fd, short events,
                                             std::chrono::steady_clock::time_point deadline);
std::expected<void, std::error_code> send_all(int fd, std::string_view bytes,
                                              std::chrono::steady_clock::time_point deadline);
// One line without its '\n'; EMSGSIZE past `max` bytes, ECONNRESET at the end of the stream.
std::expected<std::string, std::error_code> receive_line(
    int fd, std::chrono::steady_clock::time_point deadline, std::size_t max);

}  // namespace zv::platform
