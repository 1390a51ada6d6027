#pragma once
// Diagnostic text of the hot-path records and messages as logs show them:
//   Ping { tag: 32, flags: 0, seq: U16(7), reserved: U32(0), t1_ns: U64(1000), epoch_ns: U64(0) }
//   LtrAck(LtrAck { ... }), Skipped { tag: 70, payload: b"..." }

#include <fmt/format.h>

#include <string>
#include <tuple>
#include <type_traits>

#include "zv/proto/hotpath/messages.hpp"

namespace zv::proto {
namespace text_detail {

template <class T>
struct is_le : std::false_type {};
template <class T>
struct is_le<Le<T>> : std::true_type {};

template <class T>
void append_value(std::string& out, const T& v) {
  if constexpr (is_le<T>::value) {
    using N = typename T::value_type;
    fmt::format_to(std::back_inserter(out), "{}{}({})", std::is_signed_v<N> ? 'I' : 'U',
                   8 * sizeof(N), v.get());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", +v);
  }
}

}  // namespace text_detail

// A byte string as b"..." with non-printing bytes escaped.
void append_byte_string(std::string& out, ByteView bytes);

template <class R>
requires requires {
  R::fields();
}
void append_record(std::string& out, const R& r) {
  out += R::name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](auto... f) {
        ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
          text_detail::append_value(out, r.*(f.member))),
         ...);
      },
      R::fields());
  out += " }";
}

template <class R>
requires requires {
  R::fields();
}
std::string to_string(const R& r) {
  std::string s;
  append_record(s, r);
  return s;
}

std::string to_string(const HotpathMessage& m);

}  // namespace zv::proto

template <>
struct fmt::formatter<zv::proto::HotpathMessage> : fmt::formatter<std::string_view> {
  auto format(const zv::proto::HotpathMessage& m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zv::proto::to_string(m), ctx);
  }
};

template <>
struct fmt::formatter<zv::proto::HotpathError> : fmt::formatter<std::string_view> {
  auto format(const zv::proto::HotpathError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zv::proto::to_string(e), ctx);
  }
};
