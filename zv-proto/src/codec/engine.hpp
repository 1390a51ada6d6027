#pragma once
// The one protocol-buffer encoder and decoder, driven by the field tables.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/schema.hpp"
#include "zv/proto/error.hpp"

namespace zv::proto::codec {

// Depth budget of a top-level record: skipping an unknown group, and each nested record,
// takes one level.
inline constexpr std::uint32_t kRecursionLimit = 100;

constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Exact size of the record's fields (no key, no length prefix).
std::size_t body_len(const MessageDesc& d, const void* msg);

// Writes the record's fields at `out`, which has room for body_len bytes; returns the end.
std::uint8_t* write_body(const MessageDesc& d, const void* msg, std::uint8_t* out);

// A record encoded into a buffer allocated once with its exact size.
Bytes encode_record(const MessageDesc& d, const void* msg);

// Appends the record as field `number` (key, length, fields), growing `out` once.
void append_nested(std::uint32_t number, const MessageDesc& d, const void* msg, Bytes& out);

// A decoding fault: what went wrong, and the record and field names from the innermost
// level outward.
struct Fault {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> path;
  std::string text() const;
};

struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
};

// Decodes the fields in [c.p, limit) into `msg`, merging. Nested reads are bounded by the
// whole input; a field that ends past `limit` is caught by the caller.
bool merge_fields(const MessageDesc& d, void* msg, Cursor& c, const std::uint8_t* limit,
                  std::uint32_t budget, Fault& fault);

// Reads a varint length and decodes that many bytes into `msg`.
bool merge_delimited(const MessageDesc& d, void* msg, Cursor& c, std::uint32_t budget,
                     Fault& fault);

// Decodes a whole body into `msg` (merging) as a top-level record.
std::expected<void, ProtoError> merge_body(const MessageDesc& d, void* msg,
                                           std::span<const std::uint8_t> body);

// Reads one length-delimited record of field wire type `wire_type` at the front of `input`
// into `msg` with the depth budget of a nested record, advancing `input`.
std::expected<void, ProtoError> merge_one(std::uint32_t wire_type, const MessageDesc& d, void* msg,
                                          std::span<const std::uint8_t>& input,
                                          std::uint32_t budget);

}  // namespace zv::proto::codec
