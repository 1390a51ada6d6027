#pragma once
// The journal of known hosts, `known_hosts.toml`: the table "hosts" from host key ("id:N" for a
// host reached by its ID, the address as given otherwise) to the fingerprint of the key that
// host presented and the user accepted. The viewer reads it before anything is sent to a host,
// decides whether the presented key may be used, and records a key the user confirmed,
// rewriting the file through a temporary file and a rename with the rest of it as it was.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zv/transport/tls_identity.hpp"

namespace zv::standin {

// The text under which the journal names a host: "id:" and the ID's value in decimal for an
// ID, else the address without white space at its ends.
std::string id_host_key(std::string_view id);
std::string address_host_key(std::string_view address);

// The form two spellings of one host share: "id:" keys by their number, an address with a
// port by its host part (IP addresses in their standard form, names lower-cased without one
// trailing dot) and the port's value; anything else trimmed.
std::string canonical_host_key(std::string_view key);

struct Journal {
  // False when the file exists but cannot be read or is no TOML: it then counts as empty
  // and is never rewritten.
  bool writable = true;
  std::string text;                          // the file as read ("" when missing)
  std::map<std::string, std::string> hosts;  // key as written -> fingerprint text
};

Journal read_journal(const std::filesystem::path& path);

struct KeyVerdict {
  enum class Kind : std::uint8_t {
    Accept,    // go on (and record `record_as` when set)
    Unknown,   // no record and no key given: the user must confirm it first
    Mismatch,  // the key given or recorded differs from the presented one
  };
  Kind kind = Kind::Accept;
  // Accept: the journal key to write the presented fingerprint under (the record's own
  // spelling when one is replaced, else the host's key).
  std::optional<std::string> record_as;
  // Mismatch: the fingerprint that was expected (the given key, or the record).
  std::string expected;
};

// `given`: --fingerprint; `replace`: --replace-fingerprint, the record the user agreed to
// replace by the presented key.
KeyVerdict judge_host_key(const Journal& journal, std::string_view host_key,
                          const transport::SpkiFingerprint& presented,
                          const std::optional<transport::SpkiFingerprint>& given,
                          const std::optional<transport::SpkiFingerprint>& replace);

// Writes `fingerprint` under `key` into the journal at `path` (made, with its folder, when
// missing), keeping the rest of the text; the error's text otherwise.
std::optional<std::string> record_host_key(const std::filesystem::path& path,
                                           const Journal& journal, std::string_view key,
                                           std::string_view fingerprint);

}  // namespace zv::standin
