#include "codec/engine.hpp"

#include <cstring>

#include <fmt/format.h>
#include "zv/text/utf8.hpp"

namespace zv::proto::codec {

namespace {

enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint:
      return "Varint";
    case kSixtyFourBit:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    case kThirtyTwoBit:
      return "ThirtyTwoBit";
    default:
      return "?";
  }
}

constexpr std::uint32_t wire_type_of(Kind k) {
  switch (k) {
    case Kind::U32:
    case Kind::I32:
    case Kind::U64:
    case Kind::Bool:
      return kVarint;
    case Kind::Float:
      return kThirtyTwoBit;
    default:
      return kLengthDelimited;
  }
}

constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(std::uint64_t{number} << 3);
}

// ---- sizes ----

std::size_t packed_payload_len(const FieldDesc& f, const void* msg) {
  void* m = f.member(const_cast<void*>(msg));
  std::size_t n = 0;
  switch (f.kind) {
    case Kind::PackedU32:
      for (std::uint32_t v : *static_cast<const std::vector<std::uint32_t>*>(m)) n += varint_len(v);
      break;
    case Kind::PackedI32:
      for (std::int32_t v : *static_cast<const std::vector<std::int32_t>*>(m))
        n += varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
      break;
    case Kind::PackedU64:
      for (std::uint64_t v : *static_cast<const std::vector<std::uint64_t>*>(m)) n += varint_len(v);
      break;
    default:
      break;
  }
  return n;
}

bool packed_empty(const FieldDesc& f, const void* msg) {
  void* m = f.member(const_cast<void*>(msg));
  switch (f.kind) {
    case Kind::PackedU32:
      return static_cast<const std::vector<std::uint32_t>*>(m)->empty();
    case Kind::PackedI32:
      return static_cast<const std::vector<std::int32_t>*>(m)->empty();
    case Kind::PackedU64:
      return static_cast<const std::vector<std::uint64_t>*>(m)->empty();
    default:
      return true;
  }
}

std::size_t delimited_len(std::size_t n) {
  return varint_len(n) + n;
}

std::size_t field_len(const FieldDesc& f, const void* msg) {
  const std::size_t key = key_len(f.number);
  switch (f.kind) {
    case Kind::U32:
    case Kind::I32:
    case Kind::U64: {
      std::uint64_t v = f.get(msg);
      return v != 0 ? key + varint_len(v) : 0;
    }
    case Kind::Bool:
      return f.get(msg) != 0 ? key + 1 : 0;
    case Kind::Float: {
      float v = std::bit_cast<float>(static_cast<std::uint32_t>(f.get(msg)));
      return v != 0.0f ? key + 4 : 0;  // NaN is written, -0.0 is not
    }
    case Kind::String: {
      auto n = static_cast<const std::string*>(f.member(const_cast<void*>(msg)))->size();
      return n != 0 ? key + delimited_len(n) : 0;
    }
    case Kind::Bytes: {
      auto n = static_cast<const Bytes*>(f.member(const_cast<void*>(msg)))->size();
      return n != 0 ? key + delimited_len(n) : 0;
    }
    case Kind::PackedU32:
    case Kind::PackedI32:
    case Kind::PackedU64:
      return packed_empty(f, msg) ? 0 : key + delimited_len(packed_payload_len(f, msg));
    case Kind::RepeatedBytes: {
      std::size_t n = 0;
      for (const Bytes& b :
           *static_cast<const std::vector<Bytes>*>(f.member(const_cast<void*>(msg))))
        n += key + delimited_len(b.size());
      return n;
    }
    case Kind::Message: {
      const void* sub = f.present(msg);
      return sub ? key + delimited_len(body_len(f.nested(), sub)) : 0;
    }
    case Kind::RepeatedMessage: {
      std::size_t n = 0;
      const MessageDesc& nd = f.nested();
      for (std::size_t i = 0, c = f.count(msg); i < c; ++i)
        n += key + delimited_len(body_len(nd, f.at(msg, i)));
      return n;
    }
  }
  return 0;
}

// ---- writing ----

std::uint8_t* put_varint(std::uint8_t* o, std::uint64_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<std::uint8_t>(v);
  return o;
}

std::uint8_t* put_key(std::uint8_t* o, std::uint32_t number, std::uint32_t wt) {
  return put_varint(o, (std::uint64_t{number} << 3) | wt);
}

std::uint8_t* put_delimited(std::uint8_t* o, std::uint32_t number, const void* data,
                            std::size_t n) {
  o = put_key(o, number, kLengthDelimited);
  o = put_varint(o, n);
  if (n != 0) std::memcpy(o, data, n);
  return o + n;
}

std::uint8_t* write_field(const FieldDesc& f, const void* msg, std::uint8_t* o) {
  switch (f.kind) {
    case Kind::U32:
    case Kind::I32:
    case Kind::U64: {
      std::uint64_t v = f.get(msg);
      if (v != 0) o = put_varint(put_key(o, f.number, kVarint), v);
      return o;
    }
    case Kind::Bool:
      if (f.get(msg) != 0) {
        o = put_key(o, f.number, kVarint);
        *o++ = 0x01;
      }
      return o;
    case Kind::Float: {
      auto bits = static_cast<std::uint32_t>(f.get(msg));
      if (std::bit_cast<float>(bits) != 0.0f) {
        o = put_key(o, f.number, kThirtyTwoBit);
        for (int i = 0; i < 4; ++i) *o++ = static_cast<std::uint8_t>(bits >> (8 * i));
      }
      return o;
    }
    case Kind::String: {
      const auto& s = *static_cast<const std::string*>(f.member(const_cast<void*>(msg)));
      return s.empty() ? o : put_delimited(o, f.number, s.data(), s.size());
    }
    case Kind::Bytes: {
      const auto& b = *static_cast<const Bytes*>(f.member(const_cast<void*>(msg)));
      return b.empty() ? o : put_delimited(o, f.number, b.data(), b.size());
    }
    case Kind::PackedU32:
    case Kind::PackedI32:
    case Kind::PackedU64: {
      if (packed_empty(f, msg)) return o;
      o = put_key(o, f.number, kLengthDelimited);
      o = put_varint(o, packed_payload_len(f, msg));
      void* m = f.member(const_cast<void*>(msg));
      if (f.kind == Kind::PackedU32) {
        for (std::uint32_t v : *static_cast<const std::vector<std::uint32_t>*>(m))
          o = put_varint(o, v);
      } else if (f.kind == Kind::PackedI32) {
        for (std::int32_t v : *static_cast<const std::vector<std::int32_t>*>(m))
          o = put_varint(o, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
      } else {
        for (std::uint64_t v : *static_cast<const std::vector<std::uint64_t>*>(m))
          o = put_varint(o, v);
      }
      return o;
    }
    case Kind::RepeatedBytes:
      for (const Bytes& b :
           *static_cast<const std::vector<Bytes>*>(f.member(const_cast<void*>(msg))))
        o = put_delimited(o, f.number, b.data(), b.size());
      return o;
    case Kind::Message: {
      const void* sub = f.present(msg);
      if (sub == nullptr) return o;
      const MessageDesc& nd = f.nested();
      o = put_key(o, f.number, kLengthDelimited);
      o = put_varint(o, body_len(nd, sub));
      return write_body(nd, sub, o);
    }
    case Kind::RepeatedMessage: {
      const MessageDesc& nd = f.nested();
      for (std::size_t i = 0, c = f.count(msg); i < c; ++i) {
        const void* sub = f.at(msg, i);
        o = put_key(o, f.number, kLengthDelimited);
        o = put_varint(o, body_len(nd, sub));
        o = write_body(nd, sub, o);
      }
      return o;
    }
  }
  return o;
}

// ---- reading ----

bool fail(Fault& fault, std::string description) {
  fault.description = std::move(description);
  return false;
}

// At most ten bytes; the tenth may only be 0 or 1.
bool get_varint(Cursor& c, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.p == c.end) return false;
    std::uint8_t b = *c.p++;
    if (i == 9 && b > 1) return false;
    v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

std::size_t remaining(const Cursor& c) {
  return static_cast<std::size_t>(c.end - c.p);
}

bool get_key(Cursor& c, std::uint32_t& wt, std::uint32_t& tag, Fault& fault) {
  std::uint64_t key = 0;
  if (!get_varint(c, key)) return fail(fault, "invalid varint");
  if (key > 0xFFFFFFFFu) return fail(fault, fmt::format("invalid key value: {}", key));
  wt = static_cast<std::uint32_t>(key & 7);
  if (wt > kThirtyTwoBit) return fail(fault, fmt::format("invalid wire type value: {}", wt));
  tag = static_cast<std::uint32_t>(key) >> 3;
  if (tag == 0) return fail(fault, "invalid tag value: 0");
  return true;
}

bool check_wire_type(std::uint32_t expected, std::uint32_t found, Fault& fault) {
  if (expected == found) return true;
  return fail(fault, fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                                 wire_type_name(expected)));
}

// A varint length followed by that many bytes, all within the input.
bool get_length(Cursor& c, std::size_t& len, Fault& fault) {
  std::uint64_t n = 0;
  if (!get_varint(c, n)) return fail(fault, "invalid varint");
  if (n > remaining(c)) return fail(fault, "buffer underflow");
  len = static_cast<std::size_t>(n);
  return true;
}

bool skip_field(std::uint32_t wt, std::uint32_t tag, Cursor& c, std::uint32_t budget,
                Fault& fault) {
  if (budget == 0) return fail(fault, "recursion limit reached");
  switch (wt) {
    case kVarint: {
      std::uint64_t v = 0;
      if (!get_varint(c, v)) return fail(fault, "invalid varint");
      return true;
    }
    case kSixtyFourBit:
      if (remaining(c) < 8) return fail(fault, "buffer underflow");
      c.p += 8;
      return true;
    case kThirtyTwoBit:
      if (remaining(c) < 4) return fail(fault, "buffer underflow");
      c.p += 4;
      return true;
    case kLengthDelimited: {
      std::size_t n = 0;
      if (!get_length(c, n, fault)) return false;
      c.p += n;
      return true;
    }
    case kStartGroup:
      for (;;) {
        std::uint32_t iwt = 0, itag = 0;
        if (!get_key(c, iwt, itag, fault)) return false;
        if (iwt == kEndGroup) {
          if (itag != tag) return fail(fault, "unexpected end group tag");
          return true;
        }
        if (!skip_field(iwt, itag, c, budget - 1, fault)) return false;
      }
    default:
      return fail(fault, "unexpected end group tag");
  }
}

template <class T>
void push_scalar(void* member, std::uint64_t raw) {
  static_cast<std::vector<T>*>(member)->push_back(static_cast<T>(raw));
}

void push_repeated(const FieldDesc& f, void* msg, std::uint64_t raw) {
  void* m = f.member(msg);
  switch (f.kind) {
    case Kind::PackedU32:
      push_scalar<std::uint32_t>(m, static_cast<std::uint32_t>(raw));
      break;
    case Kind::PackedI32:
      static_cast<std::vector<std::int32_t>*>(m)->push_back(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      break;
    case Kind::PackedU64:
      push_scalar<std::uint64_t>(m, raw);
      break;
    default:
      break;
  }
}

bool merge_field(const FieldDesc& f, std::uint32_t wt, void* msg, Cursor& c, std::uint32_t budget,
                 Fault& fault) {
  switch (f.kind) {
    case Kind::U32:
    case Kind::I32:
    case Kind::U64:
    case Kind::Bool: {
      if (!check_wire_type(kVarint, wt, fault)) return false;
      std::uint64_t v = 0;
      if (!get_varint(c, v)) return fail(fault, "invalid varint");
      f.set(msg, v);
      return true;
    }
    case Kind::Float: {
      if (!check_wire_type(kThirtyTwoBit, wt, fault)) return false;
      if (remaining(c) < 4) return fail(fault, "buffer underflow");
      std::uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits |= std::uint32_t{c.p[i]} << (8 * i);
      c.p += 4;
      f.set(msg, bits);
      return true;
    }
    case Kind::String: {
      if (!check_wire_type(kLengthDelimited, wt, fault)) return false;
      std::size_t n = 0;
      if (!get_length(c, n, fault)) return false;
      if (!zv::text::is_valid_utf8(std::span<const std::uint8_t>(c.p, n)))
        return fail(fault, "invalid string value: data is not UTF-8 encoded");
      static_cast<std::string*>(f.member(msg))->assign(reinterpret_cast<const char*>(c.p), n);
      c.p += n;
      return true;
    }
    case Kind::Bytes: {
      if (!check_wire_type(kLengthDelimited, wt, fault)) return false;
      std::size_t n = 0;
      if (!get_length(c, n, fault)) return false;
      static_cast<Bytes*>(f.member(msg))->assign(c.p, c.p + n);
      c.p += n;
      return true;
    }
    case Kind::PackedU32:
    case Kind::PackedI32:
    case Kind::PackedU64: {
      if (wt == kLengthDelimited) {
        std::size_t n = 0;
        if (!get_length(c, n, fault)) return false;
        const std::uint8_t* limit = c.p + n;
        while (c.p < limit) {
          std::uint64_t v = 0;
          if (!get_varint(c, v)) return fail(fault, "invalid varint");
          push_repeated(f, msg, v);
        }
        if (c.p != limit) return fail(fault, "delimited length exceeded");
        return true;
      }
      if (!check_wire_type(kVarint, wt, fault)) return false;
      std::uint64_t v = 0;
      if (!get_varint(c, v)) return fail(fault, "invalid varint");
      push_repeated(f, msg, v);
      return true;
    }
    case Kind::RepeatedBytes: {
      if (!check_wire_type(kLengthDelimited, wt, fault)) return false;
      std::size_t n = 0;
      if (!get_length(c, n, fault)) return false;
      static_cast<std::vector<Bytes>*>(f.member(msg))->emplace_back(c.p, c.p + n);
      c.p += n;
      return true;
    }
    case Kind::Message: {
      if (!check_wire_type(kLengthDelimited, wt, fault)) return false;
      if (budget == 0) return fail(fault, "recursion limit reached");
      return merge_delimited(f.nested(), f.emplace(msg), c, budget - 1, fault);
    }
    case Kind::RepeatedMessage: {
      if (!check_wire_type(kLengthDelimited, wt, fault)) return false;
      if (budget == 0) return fail(fault, "recursion limit reached");
      if (!merge_delimited(f.nested(), f.append(msg), c, budget - 1, fault)) {
        f.drop_last(msg);
        return false;
      }
      return true;
    }
  }
  return true;
}

const FieldDesc* find_field(const MessageDesc& d, std::uint32_t tag) {
  // Tables are short and ascending; most records number their fields 1..n.
  if (tag - 1 < d.fields.size() && d.fields[tag - 1].number == tag) return &d.fields[tag - 1];
  for (const FieldDesc& f : d.fields) {
    if (f.number == tag) return &f;
    if (f.number > tag) break;
  }
  return nullptr;
}

ProtoError to_error(const Fault& fault) {
  return ProtoError::Decode{fault.text()};
}

}  // namespace

std::string Fault::text() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [record, field] : path) {
    s += record;
    s += '.';
    s += field;
    s += ": ";
  }
  s += description;
  return s;
}

std::size_t body_len(const MessageDesc& d, const void* msg) {
  std::size_t n = 0;
  for (const FieldDesc& f : d.fields) n += field_len(f, msg);
  return n;
}

std::uint8_t* write_body(const MessageDesc& d, const void* msg, std::uint8_t* out) {
  for (const FieldDesc& f : d.fields) out = write_field(f, msg, out);
  return out;
}

Bytes encode_record(const MessageDesc& d, const void* msg) {
  const std::size_t n = body_len(d, msg);
  Bytes out(n);
  write_body(d, msg, out.data());
  return out;
}

void append_nested(std::uint32_t number, const MessageDesc& d, const void* msg, Bytes& out) {
  const std::size_t n = body_len(d, msg);
  const std::size_t at = out.size();
  out.resize(at + key_len(number) + varint_len(n) + n);
  std::uint8_t* o = out.data() + at;
  o = put_key(o, number, kLengthDelimited);
  o = put_varint(o, n);
  write_body(d, msg, o);
}

bool merge_fields(const MessageDesc& d, void* msg, Cursor& c, const std::uint8_t* limit,
                  std::uint32_t budget, Fault& fault) {
  while (c.p < limit) {
    std::uint32_t wt = 0, tag = 0;
    if (!get_key(c, wt, tag, fault)) return false;
    const FieldDesc* f = find_field(d, tag);
    if (f == nullptr) {
      if (!skip_field(wt, tag, c, budget, fault)) return false;
      continue;
    }
    if (!merge_field(*f, wt, msg, c, budget, fault)) {
      fault.path.emplace_back(d.name, f->name);
      return false;
    }
  }
  return true;
}

bool merge_delimited(const MessageDesc& d, void* msg, Cursor& c, std::uint32_t budget,
                     Fault& fault) {
  std::size_t n = 0;
  if (!get_length(c, n, fault)) return false;
  const std::uint8_t* limit = c.p + n;
  if (!merge_fields(d, msg, c, limit, budget, fault)) return false;
  if (c.p != limit) return fail(fault, "delimited length exceeded");
  return true;
}

std::expected<void, ProtoError> merge_body(const MessageDesc& d, void* msg,
                                           std::span<const std::uint8_t> body) {
  Cursor c{body.data(), body.data() + body.size()};
  Fault fault;
  if (!merge_fields(d, msg, c, c.end, kRecursionLimit, fault))
    return std::unexpected(to_error(fault));
  return {};
}

std::expected<void, ProtoError> merge_one(std::uint32_t wire_type, const MessageDesc& d, void* msg,
                                          std::span<const std::uint8_t>& input,
                                          std::uint32_t budget) {
  Fault fault;
  Cursor c{input.data(), input.data() + input.size()};
  if (!check_wire_type(kLengthDelimited, wire_type, fault) ||
      !merge_delimited(d, msg, c, budget, fault)) {
    return std::unexpected(to_error(fault));
  }
  input = input.subspan(static_cast<std::size_t>(c.p - input.data()));
  return {};
}

}  // namespace zv::proto::codec
