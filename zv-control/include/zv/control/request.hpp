#pragma once
// The requests of the local control protocol: one JSON object each, tagged by its member
// "type", decoded at the caller's access level into a `Request` or the exact error record of
// the `Error` reply, then validated.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/control/access_level.hpp"
#include "zv/control/errors.hpp"
#include "zv/control/wipe.hpp"

namespace zv::control {

// A text that may be secret: zeroed over its length when it is destroyed or moved from, and
// its heap memory zeroed over its whole capacity before it is freed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text.data(), text.size()) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = other.text_;
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  std::size_t size() const noexcept { return text_.size(); }
  void wipe() noexcept { wipe_string(text_); }
  bool operator==(const SecretText& other) const noexcept { return view() == other.view(); }

 private:
  WipedString text_;
};

struct Hello {
  std::uint32_t id = 0;
  std::uint32_t proto = 0;
  std::string client;
  bool operator==(const Hello&) const = default;
};
struct GetStatus {
  std::uint32_t id = 0;
  bool operator==(const GetStatus&) const = default;
};
struct Subscribe {
  std::uint32_t id = 0;
  bool operator==(const Subscribe&) const = default;
};
struct GetConfig {
  std::uint32_t id = 0;
  bool operator==(const GetConfig&) const = default;
};
struct DisconnectClient {
  std::uint32_t id = 0;
  std::uint64_t session = 0;
  bool operator==(const DisconnectClient&) const = default;
};
struct SetPin {
  std::uint32_t id = 0;
  SecretText pin;
  bool operator==(const SetPin&) const = default;
};
struct SetConfig {
  std::uint32_t id = 0;
  std::string base_revision;
  // Key → new value, ordered by the bytes of the key.
  std::map<std::string, nlohmann::json> set;
  // Keys to remove, in the order given.
  std::vector<std::string> unset;
  bool operator==(const SetConfig&) const = default;
};

using Request =
    std::variant<Hello, GetStatus, Subscribe, GetConfig, DisconnectClient, SetPin, SetConfig>;

// The "type" of a request ("Hello", …) and its id.
std::string_view request_name(const Request& r) noexcept;
std::uint32_t request_id(const Request& r) noexcept;

// A refusal: exactly the payload of the `Error` reply.
struct ErrorRecord {
  std::uint32_t id = 0;
  ControlErrorCode code = ControlErrorCode::Internal;
  std::string message;
  // Per-key errors of a SetConfig, ordered by key.
  std::optional<std::map<std::string, std::string>> fields;
  // The protocol versions the host speaks; only with UnsupportedProto.
  std::optional<std::vector<std::uint32_t>> supported;
  // The "type" of a request refused for its level, for the log line of the refusal; never
  // sent.
  std::optional<std::string_view> request_name;
  bool operator==(const ErrorRecord&) const = default;
};

// A plain refusal (no fields, no supported list, no request name).
ErrorRecord control_error(std::uint32_t id, ControlErrorCode code, std::string_view message);

inline constexpr std::string_view kBadRequestText = "неверный запрос";
inline constexpr std::string_view kUnknownTypeText = "неизвестный тип запроса";
inline constexpr std::string_view kDeniedText = "недостаточно прав";
inline constexpr std::string_view kInvalidText = "неверные параметры";
inline constexpr std::string_view kUnsupportedProtoText = "версия канала не поддерживается";
inline constexpr std::uint32_t kControlProto = 1;
inline constexpr std::size_t kMaxConfigKeysPerRequest = 32;

// The value read as a request, at `level` (none: no level check). The value is not
// changed; the caller wipes and frees it afterwards, whatever the outcome.
std::expected<Request, ErrorRecord> decode_request_value(const Json& value,
                                                         std::optional<AccessLevel> level);

// The checks a decoded request must pass before anyone acts on it.
std::expected<void, ErrorRecord> validate_request(const Request& r);

// True for a SetConfig that names at least one key, every one of them "video.fps".
bool touches_only_fps(const Request& r);

}  // namespace zv::control
