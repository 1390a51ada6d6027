#pragma once
// The one error type of the updater library, its display texts (for the log) and the
// translation messages the pages show for it.
//
//   auto r = zv::update::download_update(config, manifest, folder, progress, cancel);
//   if (!r) {
//     ZV_WARN("corvane_lib::update", "update failed", log::text("error", r.error().display()));
//     show(zv::update::update_error_key(r.error()));  // {"update.err.file", {}}
//   }
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::update {

struct UpdateError {
  // In this order; what each carries is in the comment.
  enum class Kind : std::uint8_t {
    Network,     // text
    Status,      // status
    Redirects,   // nothing
    Insecure,    // text: the address
    TooLarge,    // nothing
    Manifest,    // text
    ForeignKey,  // nothing
    Signature,   // text
    Comment,     // text: the received trusted comment
    Size,        // got, want
    Hash,        // nothing
    Range,       // nothing
    Io,          // text
    Cancelled,   // nothing
    Launch,      // text
  };

  Kind kind = Kind::Network;
  std::string text;
  std::uint16_t status = 0;
  std::uint64_t got = 0;
  std::uint64_t want = 0;

  static UpdateError network(std::string text);
  static UpdateError http_status(std::uint16_t status);
  static UpdateError redirects();
  static UpdateError insecure(std::string address);
  static UpdateError too_large();
  static UpdateError manifest(std::string text);
  static UpdateError foreign_key();
  static UpdateError signature(std::string text);
  static UpdateError comment(std::string received);
  static UpdateError size(std::uint64_t got, std::uint64_t want);
  static UpdateError hash();
  static UpdateError range();
  static UpdateError io(std::string text);
  static UpdateError cancelled();
  static UpdateError launch(std::string text);

  // The log's form: "network: …", "HTTP status 503", "size mismatch: 11 instead of 10", …
  std::string display() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// The variant's name ("Network", "Status", …), for test output and debug logs.
std::string_view kind_name(UpdateError::Kind kind) noexcept;

// One argument of a translation message: a text or a number.
struct MessageArg {
  std::string name;
  std::variant<std::string, std::uint64_t> value;
  friend bool operator==(const MessageArg&, const MessageArg&) = default;
};

// A translation message: a catalogue key ("update.err.…") and its arguments.
struct UpdateMessage {
  std::string key;
  std::vector<MessageArg> args;
  friend bool operator==(const UpdateMessage&, const UpdateMessage&) = default;
};

// The message the pages show for an error. Its argument carries only the variant's own text
// (never the display prefix); Status carries `status` as a number.
UpdateMessage update_error_key(const UpdateError& e);

}  // namespace zv::update
