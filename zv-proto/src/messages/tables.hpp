/*
 * Connects each record type to its field table. It declares a desc_of specialisation for every
 * listed record and supplies the macros with which the table sources define them, so the codec
 * wrappers can ask for a descriptor by type alone. The ascending check runs at compile time inside
 * ZV_PROTO_RECORD, so a table with misordered or out-of-range numbers never builds.
 */
#pragma once
// Declarations of the field tables of every record (defined in the table files).

#include "codec/schema.hpp"
#include "zv/proto/messages.hpp"
#include "zv/proto/rendezvous.hpp"

namespace zv::proto::codec {

// A specialisation must be declared before its first use, or the compiler may instantiate the
// primary template instead. The trailing dots swallow further arguments that a list may pass.
#define ZV_PROTO_DECLARE_DESC(T, ...) \
  template <>                         \
  const MessageDesc& desc_of<T>();
// These lists name types of zv::proto directly; the rendezvous list needs the second form of the
// macro, which adds rdv:: itself.
ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_DECLARE_DESC)
ZV_PROTO_NESTED_RECORDS(ZV_PROTO_DECLARE_DESC)
#undef ZV_PROTO_DECLARE_DESC

#define ZV_PROTO_DECLARE_DESC(T) \
  template <>                    \
  const MessageDesc& desc_of<rdv::T>();
ZV_PROTO_RENDEZVOUS_RECORDS(ZV_PROTO_DECLARE_DESC)
#undef ZV_PROTO_DECLARE_DESC

consteval bool ascending(std::span<const FieldDesc> fields) {
  // Starting at 1 means that an empty or one-entry table has no pair to compare.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // Equal numbers fail as well, so duplicates are caught: 1, 3, 3 is rejected at i = 2.
    if (fields[i - 1].number >= fields[i].number) return false;
  }
  for (const FieldDesc& f : fields) {
    // Protobuf field numbers run from 1 to 536870911, which is 2^29 - 1.
    if (f.number == 0 || f.number > 536870911u) return false;
  }
  return true;
}

}  // namespace zv::proto::codec

// Defines, inside namespace zv::proto::codec, the field table of record T (named NAME in
// fault paths) and its desc_of specialisation.
#define ZV_PROTO_RECORD(T, NAME, ...)                                                           \
  namespace {                                                                                   \
  constexpr ::zv::proto::codec::FieldDesc k##NAME##Fields[] = {__VA_ARGS__};                    \
  static_assert(::zv::proto::codec::ascending(k##NAME##Fields), #NAME ": fields out of order"); \
  }                                                                                             \
  template <>                                                                                   \
  const MessageDesc& desc_of<T>() {                                                             \
    static constexpr MessageDesc d{#NAME, k##NAME##Fields};                                     \
    return d;                                                                                   \
  }

// The member is used both as a pointer-to-member template argument and as text, so renaming it in
// the struct also changes the name reported for the field.
#define ZV_PROTO_FIELD(T, member, number) ::zv::proto::codec::field<&T::member>(number, #member)
