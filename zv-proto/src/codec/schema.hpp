#pragma once
// Field tables of the protocol-buffer records. Each record is described once as data (its
// name and, in ascending field-number order, each field's number, name and class, plus
// small access thunks generated from the member pointer); one engine encodes and decodes
// every record from these tables.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zv/proto/messages.hpp"

namespace zv::proto::codec {

// How a field is written and read.
enum class Kind : std::uint8_t {
  U32,              // varint, low 32 bits kept
  I32,              // varint of the value sign-extended to 64 bits, low 32 bits kept
  U64,              // varint
  Bool,             // varint, written as 1, any non-zero value reads as true
  Float,            // fixed 32-bit, little-endian IEEE 754
  String,           // length-delimited UTF-8
  Bytes,            // length-delimited
  PackedU32,        // repeated, written packed, read packed or one per occurrence
  PackedI32,        //
  PackedU64,        //
  RepeatedBytes,    // one length-delimited record per element
  Message,          // optional nested record, merged when seen again
  RepeatedMessage,  // one nested record per element
};

struct MessageDesc;

struct FieldDesc {
  std::uint32_t number;
  std::string_view name;
  Kind kind;
  // Scalars: the value as a 64-bit pattern (signed values sign-extended, floats as bits),
  // and the setter from a decoded varint or fixed value.
  std::uint64_t (*get)(const void* msg) = nullptr;
  void (*set)(void* msg, std::uint64_t raw) = nullptr;
  // Strings, byte strings and repeated scalars: the member itself.
  void* (*member)(void* msg) = nullptr;
  // Optional nested record: the record when present (nullptr when absent), and the record
  // made present (kept when already there).
  const void* (*present)(const void* msg) = nullptr;
  void* (*emplace)(void* msg) = nullptr;
  // Repeated nested records.
  std::size_t (*count)(const void* msg) = nullptr;
  const void* (*at)(const void* msg, std::size_t i) = nullptr;
  void* (*append)(void* msg) = nullptr;
  void (*drop_last)(void* msg) = nullptr;
  // Field table of the nested record.
  const MessageDesc& (*nested)() = nullptr;
};

struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;  // ascending field numbers
};

// The field table of record T; defined next to the tables.
template <class T>
const MessageDesc& desc_of();

namespace detail {

template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using cls = C;
  using type = T;
};

template <class>
struct is_vector : std::false_type {};
template <class U>
struct is_vector<std::vector<U>> : std::true_type {
  using elem = U;
};
template <class>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {
  using elem = U;
};

template <class T>
constexpr bool is_signed32() {
  if constexpr (std::is_enum_v<T>) {
    return std::is_same_v<std::underlying_type_t<T>, std::int32_t>;
  } else {
    return std::is_same_v<T, std::int32_t>;
  }
}

template <class T>
consteval Kind kind_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::Bool;
  } else if constexpr (std::is_same_v<T, float>) {
    return Kind::Float;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Kind::String;
  } else if constexpr (std::is_same_v<T, ::zv::proto::Bytes>) {
    return Kind::Bytes;
  } else if constexpr (is_signed32<T>()) {
    return Kind::I32;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Kind::U32;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Kind::U64;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    return Kind::PackedU32;
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    return Kind::PackedI32;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
    return Kind::PackedU64;
  } else if constexpr (std::is_same_v<T, std::vector<::zv::proto::Bytes>>) {
    return Kind::RepeatedBytes;
  } else if constexpr (is_vector<T>::value) {
    return Kind::RepeatedMessage;
  } else if constexpr (is_optional<T>::value) {
    return Kind::Message;
  } else {
    static_assert(!sizeof(T), "field type without a wire form");
  }
}

template <auto M>
struct Access {
  using C = typename member_traits<decltype(M)>::cls;
  using T = typename member_traits<decltype(M)>::type;
  static T& ref(void* m) { return static_cast<C*>(m)->*M; }
  static const T& cref(const void* m) { return static_cast<const C*>(m)->*M; }

  static std::uint64_t get(const void* m) {
    const T& v = cref(m);
    if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<std::uint64_t>(
          static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static void set(void* m, std::uint64_t raw) {
    T& v = ref(m);
    if constexpr (std::is_same_v<T, float>) {
      v = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    } else if constexpr (std::is_same_v<T, bool>) {
      v = raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(static_cast<std::underlying_type_t<T>>(static_cast<std::uint32_t>(raw)));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    } else {
      v = static_cast<T>(raw);
    }
  }
  static void* member(void* m) { return &ref(m); }

  // optional<U>
  static const void* present(const void* m) {
    const T& v = cref(m);
    return v.has_value() ? static_cast<const void*>(&*v) : nullptr;
  }
  static void* emplace(void* m) {
    T& v = ref(m);
    if (!v) v.emplace();
    return &*v;
  }
  // vector<U>
  static std::size_t count(const void* m) { return cref(m).size(); }
  static const void* at(const void* m, std::size_t i) { return &cref(m)[i]; }
  static void* append(void* m) { return &ref(m).emplace_back(); }
  static void drop_last(void* m) { ref(m).pop_back(); }
};

// One alternative `A` of a variant member used as a choice of records.
template <auto M, class A>
struct ChoiceAccess {
  using C = typename member_traits<decltype(M)>::cls;
  static const void* present(const void* m) {
    return std::get_if<A>(&(static_cast<const C*>(m)->*M));
  }
  static void* emplace(void* m) {
    auto& v = static_cast<C*>(m)->*M;
    if (auto* p = std::get_if<A>(&v)) return p;
    return &v.template emplace<A>();
  }
};

}  // namespace detail

// A field of record C, its class taken from the member's type.
template <auto M>
consteval FieldDesc field(std::uint32_t number, std::string_view name) {
  using A = detail::Access<M>;
  using T = typename A::T;
  constexpr Kind k = detail::kind_of<T>();
  FieldDesc f{number, name, k};
  if constexpr (k == Kind::U32 || k == Kind::I32 || k == Kind::U64 || k == Kind::Bool ||
                k == Kind::Float) {
    f.get = &A::get;
    f.set = &A::set;
  } else if constexpr (k == Kind::Message) {
    f.present = &A::present;
    f.emplace = &A::emplace;
    f.nested = &desc_of<typename detail::is_optional<T>::elem>;
  } else if constexpr (k == Kind::RepeatedMessage) {
    f.count = &A::count;
    f.at = &A::at;
    f.append = &A::append;
    f.drop_last = &A::drop_last;
    f.nested = &desc_of<typename detail::is_vector<T>::elem>;
  } else {
    f.member = &A::member;
  }
  return f;
}

// A member of a choice: alternative `Alt` of the variant member M, written when active
// and made active (merging when it already is) when read.
template <auto M, class Alt>
consteval FieldDesc choice(std::uint32_t number, std::string_view name) {
  using A = detail::ChoiceAccess<M, Alt>;
  FieldDesc f{number, name, Kind::Message};
  f.present = &A::present;
  f.emplace = &A::emplace;
  f.nested = &desc_of<Alt>;
  return f;
}

}  // namespace zv::proto::codec
