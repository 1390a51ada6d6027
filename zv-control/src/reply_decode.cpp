/*
 * Reads a reply, given as a text line or as a parsed Json, into the C++ record it stands for. Ref
 * gives both trees one interface; decode_reply finds the "type", and kVariantDecoders leads to
 * decode_record, which follows the record's table of fields and calls each field's decoder. A
 * decoder that fails fills the shared Failure and returns false, and its callers pass that false
 * straight up, so the first fault met is the one reported. The order of a table is the order of
 * the array form, so moving a row changes what is accepted.
 */
#include "zv/control/reply_decode.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "json_text.hpp"

namespace zv::control {
namespace {

using detail::TextNode;
using Fault = ReplyDecodeError::Kind;

// Has the order of TextNode::Type, since Ref::type converts one to the other by a plain cast.
// Object stands last in both, so the assertion below catches a value added to one list alone; the
// order of the others must be kept equal by hand.
enum class JType : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
static_assert(static_cast<int>(TextNode::Type::Object) == static_cast<int>(JType::Object));

// Copies a node and all below it into plain nlohmann::json, whose strings lie in ordinary memory,
// outside the zeroing allocators of the tree.
nlohmann::json plain_of(const TextNode& n) {
  switch (n.type) {
    case TextNode::Type::Null:
      return nullptr;
    case TextNode::Type::Bool:
      return n.boolean;
    case TextNode::Type::Unsigned:
      return n.unsigned_value;
    case TextNode::Type::Signed:
      return n.signed_value;
    case TextNode::Type::Float:
      return n.float_value;
    case TextNode::Type::String:
      return std::string(view_of(n.text));
    case TextNode::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : n.elements) out.push_back(plain_of(e));
      return out;
    }
    case TextNode::Type::Object: {
      // A repeated name keeps its last value, as in a parsed `Json`.
      nlohmann::json out = nlohmann::json::object();
      for (const auto& m : n.members) out[std::string(view_of(m.name))] = plain_of(m.value);
      return out;
    }
  }
  return nullptr;
}

// One value as the decoder reads it: a node of the text (members in text order, repeats kept,
// end offsets) or of a parsed `Json` (members in byte order of their names, no position).
class Ref {
 public:
  // Holds a bare pointer, so the tree must outlive the Ref and every view taken from it. One
  // constructor sets json_, the other text_, and the methods ask text_ first. Look at type()
  // before calling a typed getter: on a text node the getter returns its field whatever the type
  // is.
  explicit Ref(const Json& j) : json_(&j) {}
  explicit Ref(const TextNode& t) : text_(&t) {}

  JType type() const {
    if (text_ != nullptr) return static_cast<JType>(text_->type);
    switch (json_->type()) {
      case Json::value_t::boolean:
        return JType::Bool;
      case Json::value_t::number_unsigned:
        return JType::Unsigned;
      case Json::value_t::number_integer:
        return JType::Signed;
      case Json::value_t::number_float:
        return JType::Float;
      case Json::value_t::string:
        return JType::String;
      case Json::value_t::array:
        return JType::Array;
      case Json::value_t::object:
        return JType::Object;
      // Null lands here, along with the kinds that no JSON text yields.
      default:
        return JType::Null;
    }
  }
  bool boolean() const { return text_ != nullptr ? text_->boolean : json_->get<bool>(); }
  std::uint64_t unsigned_value() const {
    return text_ != nullptr ? text_->unsigned_value : json_->get<std::uint64_t>();
  }
  std::int64_t signed_value() const {
    return text_ != nullptr ? text_->signed_value : json_->get<std::int64_t>();
  }
  double float_value() const {
    return text_ != nullptr ? text_->float_value : json_->get<double>();
  }
  std::string_view text() const {
    return view_of(text_ != nullptr ? text_->text : json_->get_ref<const WipedString&>());
  }
  // Elements of an array, members of an object.
  std::size_t size() const {
    // Asked only of arrays and objects. Repeats count in a text object, so {"a":1,"a":2} has size
    // 2, while a parsed Json holds one member for it and gives 1.
    if (text_ != nullptr)
      return text_->type == TextNode::Type::Array ? text_->elements.size() : text_->members.size();
    return json_->size();
  }
  Ref element(std::size_t i) const {
    // The index is not checked; callers keep it below size().
    if (text_ != nullptr) return Ref(text_->elements[i]);
    return Ref(json_->get_ref<const Json::array_t&>()[i]);
  }
  // Calls `f(name, value)` for each member in order while it returns true; false when it
  // stopped early.
  template <typename F>
  bool each_member(F&& f) const {
    if (text_ != nullptr) {
      for (const auto& m : text_->members)
        if (!f(view_of(m.name), Ref(m.value))) return false;
      return true;
    }
    for (const auto& [name, value] : json_->get_ref<const Json::object_t&>())
      if (!f(view_of(name), Ref(value))) return false;
    return true;
  }
  // Where the value ends in the text; none for a parsed value.
  std::optional<std::size_t> end() const {
    if (text_ != nullptr) return text_->end;
    return std::nullopt;
  }
  nlohmann::json plain() const {
    return text_ != nullptr ? plain_of(*text_) : to_plain_json(*json_);
  }

 private:
  const Json* json_ = nullptr;
  const TextNode* text_ = nullptr;
};

// The first fault met. `at` is the offset just past the value at fault, kept until error_of turns
// it into a line and column; it is empty when the value came from a parsed Json.
struct Failure {
  Fault kind = Fault::Syntax;
  std::string message;
  std::optional<std::size_t> at;
};

// The result is always false, so a decoder can record the fault and give up in one return
// statement.
bool fail(Failure& f, Fault kind, std::string message, std::optional<std::size_t> at) {
  f = {kind, std::move(message), at};
  return false;
}

// What was found, for the diagnostics.
std::string describe(Ref v) {
  // Strings are quoted with their special characters escaped, so a line break in the input does
  // not break the message. Arrays and objects are named by kind only, without their content.
  switch (v.type()) {
    case JType::Null:
      return "null";
    case JType::Bool:
      return fmt::format("boolean `{}`", v.boolean());
    case JType::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_value());
    case JType::Signed:
      return fmt::format("integer `{}`", v.signed_value());
    case JType::Float:
      return fmt::format("floating point `{}`", v.float_value());
    case JType::String:
      return fmt::format("string {:?}", v.text());
    case JType::Array:
      return "sequence";
    case JType::Object:
      return "map";
  }
  return "value";
}

// For a value of the wrong kind: the string "5" where a u32 is due gives `invalid type: string
// "5", expected u32`.
bool invalid_type(Failure& f, Ref v, std::string_view expected) {
  return fail(f, Fault::InvalidType,
              fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end());
}

// For a value of an accepted kind whose range or shape is wrong, such as -1 where a u32 is due.
bool invalid_value(Failure& f, Ref v, std::string_view expected) {
  return fail(f, Fault::InvalidValue,
              fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end());
}

// ---- Field kinds: each decodes one JSON value into its C++ type ----

template <typename T>
struct UInt {
  using Value = T;
  static constexpr std::string_view expected = sizeof(T) == 4 ? "u32" : "u64";
  // Takes integers only, so 1.0 is an invalid type although it is whole. A negative number or one
  // above the range of T is an invalid value: 4294967295 fits a u32, 4294967296 does not.
  static bool decode(Ref v, T& out, Failure& f) {
    std::uint64_t n = 0;
    if (v.type() == JType::Unsigned) {
      n = v.unsigned_value();
    } else if (v.type() == JType::Signed) {
      if (v.signed_value() < 0) return invalid_value(f, v, expected);
      n = static_cast<std::uint64_t>(v.signed_value());  // "-0"
    } else {
      return invalid_type(f, v, expected);
    }
    // Compared in 64 bits, before the cast below could drop the high bits. For a u64 the condition
    // never holds.
    if (n > std::numeric_limits<T>::max()) return invalid_value(f, v, expected);
    out = static_cast<T>(n);
    return true;
  }
};
using U32 = UInt<std::uint32_t>;
using U64 = UInt<std::uint64_t>;

struct Boolean {
  using Value = bool;
  // Nothing is converted: neither 0 and 1 nor the string "true" pass for a boolean.
  static bool decode(Ref v, bool& out, Failure& f) {
    if (v.type() != JType::Bool) return invalid_type(f, v, "a boolean");
    out = v.boolean();
    return true;
  }
};

struct Text {
  using Value = std::string;
  // Null is refused; a text that may be null is declared as Opt<Text>. The copy is an ordinary
  // std::string and does not depend on the tree.
  static bool decode(Ref v, std::string& out, Failure& f) {
    if (v.type() != JType::String) return invalid_type(f, v, "a string");
    out.assign(v.text());
    return true;
  }
};

// Any JSON value, held unconverted.
struct Generic {
  using Value = nlohmann::json;
  // Cannot fail: null, arrays and objects are taken as they come.
  static bool decode(Ref v, nlohmann::json& out, Failure&) {
    out = v.plain();
    return true;
  }
};

// Null is none; anything else must be a value of K.
template <typename K>
struct Opt {
  using Value = std::optional<typename K::Value>;
  static bool decode(Ref v, Value& out, Failure& f) {
    if (v.type() == JType::Null) {
      out.reset();
      return true;
    }
    // Decoded aside, so a failure leaves `out` as it was.
    typename K::Value x{};
    if (!K::decode(v, x, f)) return false;
    out = std::move(x);
    return true;
  }
};

template <typename K>
struct List {
  using Value = std::vector<typename K::Value>;
  static bool decode(Ref v, Value& out, Failure& f) {
    if (v.type() != JType::Array) return invalid_type(f, v, "a sequence");
    // On a failure the list keeps the elements read so far; that does no harm, as the callers then
    // drop the whole record.
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!K::decode(v.element(i), out.emplace_back(), f)) return false;
    return true;
  }
};

// An object of values of K, ordered by name; a repeated name keeps its last value.
template <typename K>
struct TextMap {
  using Value = std::map<std::string, typename K::Value>;
  static bool decode(Ref v, Value& out, Failure& f) {
    if (v.type() != JType::Object) return invalid_type(f, v, "a map");
    out.clear();
    return v.each_member([&](std::string_view name, Ref value) {
      typename K::Value x{};
      if (!K::decode(value, x, f)) return false;
      // Here {"a":1,"a":2} gives 2 for "a", where decode_record refuses a repeated field.
      out.insert_or_assign(std::string(name), std::move(x));
      return true;
    });
  }
};

// An enumeration of N values whose words `Word` gives, in their declaration order.
template <typename E, std::size_t N, std::string_view (*Word)(E)>
struct Enumeration {
  using Value = E;
  // The list for the messages; for AccessLevel it reads `t0`, `t1`, `t2`.
  static std::string words() {
    std::string all;
    for (std::size_t i = 0; i < N; ++i)
      all += fmt::format("{}`{}`", i == 0 ? "" : ", ", Word(static_cast<E>(i)));
    return all;
  }
  static bool by_word(std::string_view word, Ref at, E& out, Failure& f) {
    // Asks the writer's own word function for the values 0 to N-1 and compares whole words, case
    // included. N must be the number of words: past its table wire_name gives "?", and the text
    // "?" would then be read as a value that does not exist.
    for (std::size_t i = 0; i < N; ++i) {
      if (Word(static_cast<E>(i)) == word) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return fail(f, Fault::UnmatchedName,
                fmt::format("unknown variant {:?}, expected one of {}", word, words()), at.end());
  }
  static bool decode(Ref v, E& out, Failure& f) {
    // Two spellings are taken: the word itself, "relay", or an object with the word as its one
    // name and nothing in it, {"relay":null} or {"relay":{}}.
    if (v.type() == JType::String) return by_word(v.text(), v, out, f);
    if (v.type() != JType::Object) return invalid_type(f, v, "string or map");
    if (v.size() != 1) return invalid_value(f, v, "map with a single key");
    return v.each_member([&](std::string_view word, Ref value) {
      // A name has no place of its own in the tree, so an unknown word is reported at the end of
      // the value beside it.
      if (!by_word(word, value, out, f)) return false;
      if (value.type() == JType::Null || (value.type() == JType::Object && value.size() == 0))
        return true;
      return invalid_type(f, value, "unit variant");
    });
  }
};

using AccessLevelWord = Enumeration<AccessLevel, 3, wire_name>;
using HostModeWord = Enumeration<HostMode, 2, wire_name>;
using ErrorCodeWord = Enumeration<ControlErrorCode, 10, wire_name>;
using ReasonWord = Enumeration<DisconnectReason, 5, wire_name>;
using RendezvousStateWord = Enumeration<RendezvousState, 4, wire_name>;
using RendezvousFailureWord = Enumeration<RendezvousFailure, 4, wire_name>;
using AgentStateWord = Enumeration<AgentState, 4, wire_name>;
using PermissionWord = Enumeration<PermissionState, 4, wire_name>;
using PathWord = Enumeration<ClientPath, 2, wire_name>;

// ---- Records: a table of fields per record, read by one routine ----

enum class Presence : std::uint8_t {
  Required,   // absent fails
  Optional,   // absent is none; in the array form it must be there (null for none)
  Defaulted,  // absent takes the record's default; the array form may leave it off its end
};

// One row of a record's table: the member's name in the JSON, what its absence means, and the
// function that decodes the value into its place in R. Being a plain function pointer, it gives
// the rows one type whatever the type of the field.
template <typename R>
struct Field {
  std::string_view key;
  Presence presence;
  bool (*decode)(Ref, R&, Failure&);
};

template <typename R>
struct RecordSpec {
  std::string_view name;  // "struct Client", "struct variant Reply::HelloAck"
  // A view of the rows, not a copy: the array has to live as long as the spec, hence the static
  // arrays in the record_fields functions.
  std::span<const Field<R>> fields;
  // When false, an array in place of the object is an invalid type.
  bool array_form = true;
};

// Takes a pointer to member apart: for &Service::pid, Owner is Service and Type is std::uint32_t.
template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Owner = C;
  using Type = M;
};

// Builds a row from a field kind and a member. Both are template arguments, so the lambda captures
// nothing and converts to the function pointer that Field holds.
template <typename K, auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> field(std::string_view key,
                                                                  Presence presence) {
  using R = typename MemberOf<decltype(Member)>::Owner;
  // The types must be the same, not merely convertible: a U64 row on a 32-bit member fails to
  // compile, where a conversion would cut the value.
  static_assert(std::is_same_v<typename MemberOf<decltype(Member)>::Type, typename K::Value>);
  return {key, presence, [](Ref v, R& r, Failure& f) { return K::decode(v, r.*Member, f); }};
}

// A field of the status record that `Status` holds flattened beside its "id".
template <typename K, auto Member>
constexpr Field<Status> status_field(std::string_view key, Presence presence) {
  // The member belongs to StatusReport but the row to Status, so the lambda goes through s.report.
  static_assert(std::is_same_v<typename MemberOf<decltype(Member)>::Owner, StatusReport>);
  static_assert(std::is_same_v<typename MemberOf<decltype(Member)>::Type, typename K::Value>);
  return {key, presence,
          [](Ref v, Status& s, Failure& f) { return K::decode(v, s.report.*Member, f); }};
}

// Size of the array in decode_record that marks the fields seen. record() refuses a longer table
// at compile time; the longest, that of Status, has 13 rows, so three more fit before this has to
// grow.
constexpr std::size_t kMostFields = 16;

// The pointer is only a tag that picks the overload: callers pass null and the functions never
// read it. The nested records are declared here because the template Record has to see them before
// its own definition.
const RecordSpec<Service>& record_fields(const Service*);
const RecordSpec<Identity>& record_fields(const Identity*);
const RecordSpec<Rendezvous>& record_fields(const Rendezvous*);
const RecordSpec<Agent>& record_fields(const Agent*);
const RecordSpec<Client>& record_fields(const Client*);
const RecordSpec<Permissions>& record_fields(const Permissions*);
const RecordSpec<Encoder>& record_fields(const Encoder*);

std::string elements(std::size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// One record from an object (by member names) or an array (by field order). `tagged`: the
// record is a reply's body, whose "type" member (object form) or first element (array form)
// the caller has read.
template <typename R>
bool decode_record(Ref v, R& out, const RecordSpec<R>& record_fields, bool tagged, Failure& f) {
  const auto fields = record_fields.fields;
  if (v.type() == JType::Object) {
    // One mark per row of the table: it finds repeats during the pass and absent fields after it.
    std::array<bool, kMostFields> taken{};
    const bool ok = v.each_member([&](std::string_view name, Ref value) {
      // In a nested record "type" has no special meaning and is passed over like any other name
      // that is not in the table.
      if (tagged && name == "type") return true;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != name) continue;
        // A repeat fails even when both values are equal, and before the second is decoded. It can
        // occur only in the text form, as a parsed Json holds each name once.
        if (taken[i])
          return fail(f, Fault::DuplicateMember, fmt::format("duplicate field `{}`", name),
                      value.end());
        taken[i] = true;
        return fields[i].decode(value, out, f);
      }
      return true;  // not a field of this record
    });
    if (!ok) return false;
    // Runs after the whole object is read, so a bad value is reported ahead of an absent field; of
    // several absent ones the first in table order is named. Optional and Defaulted are alike
    // here: the field keeps what the fresh record held.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!taken[i] && fields[i].presence == Presence::Required)
        return fail(f, Fault::MissingMember, fmt::format("missing field `{}`", fields[i].key),
                    v.end());
    return true;
  }
  if (v.type() == JType::Array) {
    if (!record_fields.array_form) return invalid_type(f, v, record_fields.name);
    // The tag takes the first place: for ["Disconnected",5,9] `given` is 3 - 1 = 2, the id is 5
    // and the session 9. A tagged array is never empty, because decode_reply has turned an empty
    // one away, so the subtraction cannot wrap.
    const std::size_t first = tagged ? 1 : 0;
    const std::size_t given = v.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The array ends before the table does. A Service of four elements stops at i = 4, where
      // only the Defaulted build is left, and passes; with three, uptime_s is still due and the
      // message is `invalid length 3, expected struct Service with 5 elements`.
      if (i == given) {
        for (std::size_t j = i; j < fields.size(); ++j)
          if (fields[j].presence != Presence::Defaulted)
            return fail(f, Fault::InvalidLength,
                        fmt::format("invalid length {}, expected {} with {}", i, record_fields.name,
                                    elements(fields.size())),
                        v.end());
        return true;
      }
      if (!fields[i].decode(v.element(first + i), out, f)) return false;
    }
    // Looked at last, so a bad value among the first elements is reported before the surplus. Six
    // elements for a Service give `trailing elements: 6 given, 5 fields read`.
    if (given > fields.size())
      return fail(f, Fault::SurplusElements,
                  fmt::format("trailing elements: {} given, {} fields read", given, fields.size()),
                  v.end());
    return true;
  }
  return invalid_type(f, v, record_fields.name);
}

template <typename R>
struct Record {
  using Value = R;
  // A record as the value of a field or list element: object and array form are both taken, and no
  // "type" is expected.
  static bool decode(Ref v, R& out, Failure& f) {
    return decode_record(v, out, record_fields(static_cast<const R*>(nullptr)), false, f);
  }
};

// N is deduced from the array, so a row added to a table needs no count changed elsewhere.
template <typename R, std::size_t N>
RecordSpec<R> record(std::string_view name, const std::array<Field<R>, N>& fields,
                     bool array_form = true) {
  static_assert(N <= kMostFields);
  return {name, fields, array_form};
}

constexpr auto kReq = Presence::Required;
constexpr auto kOpt = Presence::Optional;
constexpr auto kDef = Presence::Defaulted;

// ---- The nested records ----

const RecordSpec<Service>& record_fields(const Service*) {
  // Both statics are made on the first call and live to the end of the program; the rows come
  // first because the spec points at them. The functions below are built in the same way.
  static const std::array fields{
      field<Text, &Service::version>("version", kReq),
      field<U32, &Service::pid>("pid", kReq),
      field<U64, &Service::started_unix>("started_unix", kReq),
      field<U64, &Service::uptime_s>("uptime_s", kReq),
      field<Opt<Text>, &Service::build>("build", kDef),
  };
  static const auto record_fields = record("struct Service", fields);
  return record_fields;
}

const RecordSpec<Identity>& record_fields(const Identity*) {
  static const std::array fields{
      field<Text, &Identity::device_id>("device_id", kReq),
      field<Text, &Identity::fingerprint>("fingerprint", kReq),
  };
  static const auto record_fields = record("struct Identity", fields);
  return record_fields;
}

// The four values that may be null are Optional, so an array has to fill all six places, as in
// [false,null,"off",null,null,null]; in an object they may be absent.
const RecordSpec<Rendezvous>& record_fields(const Rendezvous*) {
  static const std::array fields{
      field<Boolean, &Rendezvous::enabled>("enabled", kReq),
      field<Opt<Text>, &Rendezvous::server>("server", kOpt),
      field<RendezvousStateWord, &Rendezvous::state>("state", kReq),
      field<Opt<U64>, &Rendezvous::registered_since_unix>("registered_since_unix", kOpt),
      field<Opt<U64>, &Rendezvous::last_heartbeat_unix>("last_heartbeat_unix", kOpt),
      field<Opt<RendezvousFailureWord>, &Rendezvous::error>("error", kOpt),
  };
  static const auto record_fields = record("struct Rendezvous", fields);
  return record_fields;
}

// An agent without a session has the array form [null,"none"].
const RecordSpec<Agent>& record_fields(const Agent*) {
  static const std::array fields{
      field<Opt<U32>, &Agent::session>("session", kOpt),
      field<AgentStateWord, &Agent::state>("state", kReq),
  };
  static const auto record_fields = record("struct Agent", fields);
  return record_fields;
}

// peer_ip stands in the middle, so an array has to keep its place with a null; without it
// since_unix would move up into that place and fail as an invalid type.
const RecordSpec<Client>& record_fields(const Client*) {
  static const std::array fields{
      field<U64, &Client::session>("session", kReq),
      field<Text, &Client::client_fingerprint>("client_fingerprint", kReq),
      field<PathWord, &Client::path>("path", kReq),
      field<Opt<Text>, &Client::peer_ip>("peer_ip", kOpt),
      field<U64, &Client::since_unix>("since_unix", kReq),
      field<U64, &Client::duration_s>("duration_s", kReq),
  };
  static const auto record_fields = record("struct Client", fields);
  return record_fields;
}

// An array may stop before downloads: ["granted","denied"] is a whole Permissions with downloads
// none.
const RecordSpec<Permissions>& record_fields(const Permissions*) {
  static const std::array fields{
      field<PermissionWord, &Permissions::screen_recording>("screen_recording", kReq),
      field<PermissionWord, &Permissions::accessibility>("accessibility", kReq),
      field<Opt<PermissionWord>, &Permissions::downloads>("downloads", kDef),
  };
  static const auto record_fields = record("struct Permissions", fields);
  return record_fields;
}

// chroma is a plain Text, not an Opt: absence leaves it empty, but null is an invalid type.
const RecordSpec<Encoder>& record_fields(const Encoder*) {
  static const std::array fields{
      field<Text, &Encoder::backend>("backend", kReq), field<Text, &Encoder::codec>("codec", kReq),
      field<Text, &Encoder::adapter>("adapter", kReq), field<Text, &Encoder::note>("note", kReq),
      field<Text, &Encoder::chroma>("chroma", kDef),
  };
  static const auto record_fields = record("struct Encoder", fields);
  return record_fields;
}

// ---- The replies, in the order of `Reply` ----

const RecordSpec<HelloAck>& record_fields(const HelloAck*) {
  // The array form can leave off elements only from its end, so mode, the one Defaulted row, has
  // to stay last.
  static const std::array fields{
      field<U32, &HelloAck::id>("id", kReq),
      field<U32, &HelloAck::proto>("proto", kReq),
      field<Text, &HelloAck::service_version>("service_version", kReq),
      field<AccessLevelWord, &HelloAck::level>("level", kReq),
      field<U32, &HelloAck::caller_session>("caller_session", kReq),
      field<Opt<U32>, &HelloAck::console_session>("console_session", kOpt),
      field<Opt<HostModeWord>, &HelloAck::mode>("mode", kDef),
  };
  static const auto record_fields = record("struct variant Reply::HelloAck", fields);
  return record_fields;
}

const RecordSpec<Status>& record_fields(const Status*) {
  using S = StatusReport;
  // The fields of the report are rows of Status itself, since the JSON holds them beside "id" and
  // not in an object of their own.
  static const std::array fields{
      field<U32, &Status::id>("id", kReq),
      status_field<Opt<Record<Service>>, &S::service>("service", kOpt),
      status_field<Opt<Record<Identity>>, &S::identity>("identity", kOpt),
      status_field<Opt<Text>, &S::listen>("listen", kOpt),
      status_field<Boolean, &S::direct>("direct", kReq),
      status_field<Opt<Record<Rendezvous>>, &S::rendezvous>("rendezvous", kOpt),
      status_field<Opt<Record<Agent>>, &S::agent>("agent", kOpt),
      status_field<Boolean, &S::pin_set>("pin_set", kReq),
      status_field<List<Record<Client>>, &S::clients>("clients", kReq),
      status_field<Opt<HostModeWord>, &S::mode>("mode", kOpt),
      status_field<Opt<Record<Permissions>>, &S::permissions>("permissions", kOpt),
      status_field<Opt<Record<Encoder>>, &S::encoder>("encoder", kOpt),
      status_field<List<Text>, &S::reachable>("reachable", kDef),
  };
  // The false closes the array form, so a Status comes as an object only, and Optional and
  // Defaulted rows act alike in this table.
  static const auto record_fields = record("struct variant Reply::Status", fields, false);
  return record_fields;
}

// With the id as the only field, ["Subscribed",4] and {"type":"Subscribed","id":4} read the same.
const RecordSpec<Subscribed>& record_fields(const Subscribed*) {
  static const std::array fields{field<U32, &Subscribed::id>("id", kReq)};
  static const auto record_fields = record("struct variant Reply::Subscribed", fields);
  return record_fields;
}

// The configuration values keep their JSON types, null included. A name repeated inside "values"
// takes its last value, while a second "values" member is refused.
const RecordSpec<Config>& record_fields(const Config*) {
  static const std::array fields{
      field<U32, &Config::id>("id", kReq),
      field<Text, &Config::revision>("revision", kReq),
      field<TextMap<Generic>, &Config::values>("values", kReq),
      field<List<Text>, &Config::overridden>("overridden", kReq),
      field<List<Text>, &Config::live_keys>("live_keys", kReq),
      field<Boolean, &Config::pin_set>("pin_set", kReq),
  };
  static const auto record_fields = record("struct variant Reply::Config", fields);
  return record_fields;
}

const RecordSpec<Disconnected>& record_fields(const Disconnected*) {
  static const std::array fields{
      field<U32, &Disconnected::id>("id", kReq),
      field<U64, &Disconnected::session>("session", kReq),
  };
  static const auto record_fields = record("struct variant Reply::Disconnected", fields);
  return record_fields;
}

const RecordSpec<PinSet>& record_fields(const PinSet*) {
  static const std::array fields{field<U32, &PinSet::id>("id", kReq)};
  static const auto record_fields = record("struct variant Reply::PinSet", fields);
  return record_fields;
}

// The three lists must be present even when there is nothing in them; [] is accepted, null is not.
const RecordSpec<ConfigApplied>& record_fields(const ConfigApplied*) {
  static const std::array fields{
      field<U32, &ConfigApplied::id>("id", kReq),
      field<Text, &ConfigApplied::revision>("revision", kReq),
      field<List<Text>, &ConfigApplied::applied_live>("applied_live", kReq),
      field<List<Text>, &ConfigApplied::restart_required>("restart_required", kReq),
      field<List<Text>, &ConfigApplied::overridden>("overridden", kReq),
  };
  static const auto record_fields = record("struct variant Reply::ConfigApplied", fields);
  return record_fields;
}

// fields and supported tell none from empty: null or absence gives none, while {} or [] gives an
// empty container.
const RecordSpec<ErrorRecord>& record_fields(const ErrorRecord*) {
  static const std::array fields{
      field<U32, &ErrorRecord::id>("id", kReq),
      field<ErrorCodeWord, &ErrorRecord::code>("code", kReq),
      field<Text, &ErrorRecord::message>("message", kReq),
      field<Opt<TextMap<Text>>, &ErrorRecord::fields>("fields", kOpt),
      field<Opt<List<U32>>, &ErrorRecord::supported>("supported", kOpt),
  };
  // Messages name the record after its type word on the wire, Error, not after the C++ type. As
  // with Status, an array is refused.
  static const auto record_fields = record("struct variant Reply::Error", fields, false);
  return record_fields;
}

// The outer and the inner form are independent: a reply in array form may hold its client as an
// object, and the other way round.
const RecordSpec<ClientConnected>& record_fields(const ClientConnected*) {
  static const std::array fields{field<Record<Client>, &ClientConnected::client>("client", kReq)};
  static const auto record_fields = record("struct variant Reply::ClientConnected", fields);
  return record_fields;
}

// A reason outside the five words of kReasonWords is an unmatched name and fails the whole reply,
// so a sender may use a new word only once this side knows it.
const RecordSpec<ClientDisconnected>& record_fields(const ClientDisconnected*) {
  static const std::array fields{
      field<U64, &ClientDisconnected::session>("session", kReq),
      field<ReasonWord, &ClientDisconnected::reason>("reason", kReq),
  };
  static const auto record_fields = record("struct variant Reply::ClientDisconnected", fields);
  return record_fields;
}

const RecordSpec<RendezvousChanged>& record_fields(const RendezvousChanged*) {
  static const std::array fields{
      field<Record<Rendezvous>, &RendezvousChanged::rendezvous>("rendezvous", kReq)};
  static const auto record_fields = record("struct variant Reply::RendezvousChanged", fields);
  return record_fields;
}

const RecordSpec<AgentChanged>& record_fields(const AgentChanged*) {
  static const std::array fields{field<Record<Agent>, &AgentChanged::agent>("agent", kReq)};
  static const auto record_fields = record("struct variant Reply::AgentChanged", fields);
  return record_fields;
}

// No encoder is told by null. In the array form that null has to be written,
// ["EncoderChanged",null]; ["EncoderChanged"] alone is an invalid length.
const RecordSpec<EncoderChanged>& record_fields(const EncoderChanged*) {
  static const std::array fields{
      field<Opt<Record<Encoder>>, &EncoderChanged::encoder>("encoder", kOpt)};
  static const auto record_fields = record("struct variant Reply::EncoderChanged", fields);
  return record_fields;
}

const RecordSpec<ConfigChanged>& record_fields(const ConfigChanged*) {
  static const std::array fields{
      field<Text, &ConfigChanged::revision>("revision", kReq),
      field<List<Text>, &ConfigChanged::keys>("keys", kReq),
      field<Boolean, &ConfigChanged::pin_set>("pin_set", kReq),
  };
  static const auto record_fields = record("struct variant Reply::ConfigChanged", fields);
  return record_fields;
}

const RecordSpec<Lagged>& record_fields(const Lagged*) {
  static const std::array fields{field<U64, &Lagged::dropped>("dropped", kReq)};
  static const auto record_fields = record("struct variant Reply::Lagged", fields);
  return record_fields;
}

const RecordSpec<PinAttemptsFailed>& record_fields(const PinAttemptsFailed*) {
  static const std::array fields{
      field<U32, &PinAttemptsFailed::failed>("failed", kReq),
      field<Boolean, &PinAttemptsFailed::locked>("locked", kReq),
  };
  static const auto record_fields = record("struct variant Reply::PinAttemptsFailed", fields);
  return record_fields;
}

// session and bytes are 64 bits wide, job and the two counts 32: 4294967296 is accepted for bytes
// but is an invalid value for files.
const RecordSpec<FilesReceived>& record_fields(const FilesReceived*) {
  static const std::array fields{
      field<U64, &FilesReceived::session>("session", kReq),
      field<U32, &FilesReceived::job>("job", kReq),
      field<Text, &FilesReceived::name>("name", kReq),
      field<U32, &FilesReceived::items>("items", kReq),
      field<U32, &FilesReceived::files>("files", kReq),
      field<U64, &FilesReceived::bytes>("bytes", kReq),
  };
  static const auto record_fields = record("struct variant Reply::FilesReceived", fields);
  return record_fields;
}

// reachable is Required here but Defaulted in Status, in step with the writer: this event always
// writes the list, while a status drops it when empty.
const RecordSpec<ListenChanged>& record_fields(const ListenChanged*) {
  static const std::array fields{
      field<Opt<Text>, &ListenChanged::listen>("listen", kOpt),
      field<List<Text>, &ListenChanged::reachable>("reachable", kReq),
  };
  static const auto record_fields = record("struct variant Reply::ListenChanged", fields);
  return record_fields;
}

// ---- Dispatch on "type" ----

bool read_tag(Ref v, std::size_t& index, Failure& f) {
  // The place of the name in kReplyTypeNames becomes the index into kVariantDecoders, so the names
  // and the alternatives of Reply must agree in order and number. `index` is set only on a match.
  if (v.type() != JType::String) return invalid_type(f, v, "variant identifier");
  for (std::size_t i = 0; i < kReplyTypeNames.size(); ++i) {
    if (kReplyTypeNames[i] == v.text()) {
      index = i;
      return true;
    }
  }
  std::string names;
  for (std::size_t i = 0; i < kReplyTypeNames.size(); ++i)
    names += fmt::format("{}`{}`", i == 0 ? "" : ", ", kReplyTypeNames[i]);
  return fail(f, Fault::UnmatchedName,
              fmt::format("unknown variant {:?}, expected one of {}", v.text(), names), v.end());
}

using VariantDecoder = bool (*)(Ref, Reply&, Failure&);

// Decodes into a record of its own and moves it into `out` only when it is complete, so a failed
// reply leaves `out` unchanged. The `true` tells decode_record that the type has been read and is
// to be skipped.
template <std::size_t I>
bool decode_variant(Ref v, Reply& out, Failure& f) {
  using T = std::variant_alternative_t<I, Reply>;
  T body{};
  if (!decode_record(v, body, record_fields(static_cast<const T*>(nullptr)), true, f)) return false;
  out.emplace<I>(std::move(body));
  return true;
}

template <std::size_t... I>
constexpr std::array<VariantDecoder, sizeof...(I)> variant_decoders(std::index_sequence<I...>) {
  return {&decode_variant<I>...};
}

// Its length follows Reply by itself. A new alternative needs a name, a record_fields overload
// ahead of decode_variant and an overload in the writer, but no edit here.
constexpr auto kVariantDecoders =
    variant_decoders(std::make_index_sequence<std::variant_size_v<Reply>>());

bool decode_reply(Ref v, Reply& out, Failure& f) {
  // One past the last index stands for "no type seen yet".
  std::size_t variant = kReplyTypeNames.size();
  if (v.type() == JType::Object) {
    // The tag may stand anywhere: the whole object is searched before the body is read.
    const bool ok = v.each_member([&](std::string_view name, Ref value) {
      if (name != "type") return true;
      // A second "type" fails even when it equals the first, so the choice of the record never
      // depends on which of two is taken.
      if (variant != kReplyTypeNames.size())
        return fail(f, Fault::DuplicateMember, "duplicate field `type`", value.end());
      return read_tag(value, variant, f);
    });
    if (!ok) return false;
    if (variant == kReplyTypeNames.size())
      return fail(f, Fault::MissingMember, "missing field `type`", v.end());
  } else if (v.type() == JType::Array) {
    if (v.size() == 0) return fail(f, Fault::MissingMember, "missing field `type`", v.end());
    if (!read_tag(v.element(0), variant, f)) return false;
  } else {
    return invalid_type(f, v, "internally tagged enum Reply");
  }
  // The whole value goes on, tag included. `variant` is a valid index by now, since each path
  // without a known type has returned.
  return kVariantDecoders[variant](v, out, f);
}

ReplyDecodeError error_of(Failure&& f, std::optional<std::string_view> text) {
  ReplyDecodeError e{f.kind, std::move(f.message)};
  // The place is added only when there is both a text and an offset into it.
  if (text && f.at) {
    // The place of the value's last byte.
    const auto at = detail::position_in(*text, *f.at == 0 ? 0 : *f.at - 1);
    e.diagnostic += fmt::format(" at line {} column {}", at.line, at.column);
  }
  return e;
}

// The common path of the functions below that read a single value. There is no text to point into,
// so their errors carry no line and column.
template <typename K>
std::expected<typename K::Value, ReplyDecodeError> read_one(const Json& value) {
  typename K::Value out{};
  Failure f;
  if (!K::decode(Ref(value), out, f)) return std::unexpected(error_of(std::move(f), std::nullopt));
  return out;
}

}  // namespace

// One fixed word per kind, without the details of the message. The return after the switch is
// reached only by a number outside the enumeration.
std::string_view kind_word(ReplyDecodeError::Kind kind) noexcept {
  switch (kind) {
    case Fault::Syntax:
      return "syntax";
    case Fault::InvalidType:
      return "invalid_type";
    case Fault::InvalidValue:
      return "invalid_value";
    case Fault::UnmatchedName:
      return "unmatched_name";
    case Fault::MissingMember:
      return "missing_member";
    case Fault::DuplicateMember:
      return "duplicate_member";
    case Fault::InvalidLength:
      return "invalid_length";
    case Fault::SurplusElements:
      return "surplus_elements";
  }
  return "syntax";
}

// Works in two stages: a text that is not JSON is a Syntax error, and only a text that parses can
// get one of the other kinds.
std::expected<Reply, ReplyDecodeError> deserialize_reply(std::string_view text) {
  detail::JsonSyntaxError syntax;
  // The tree has to live until decoding is over, since each Ref and text view points into it; the
  // reply itself holds copies.
  const auto tree = detail::parse_json_ordered(text, syntax);
  if (!tree) {
    // The parser's offset is used as it is, where error_of first steps back from the end of a
    // value to its last byte.
    const auto at = detail::position_in(text, syntax.offset);
    return std::unexpected(ReplyDecodeError{
        Fault::Syntax, fmt::format("{} at line {} column {}", syntax.what, at.line, at.column)});
  }
  Reply out;
  Failure f;
  if (!decode_reply(Ref(*tree), out, f)) return std::unexpected(error_of(std::move(f), text));
  return out;
}

// Takes the value over, so the caller must not count on its content afterwards. Repeated names are
// already merged in a parsed value, so no duplicate member is reported on this path.
std::expected<Reply, ReplyDecodeError> deserialize_reply_value(Json&& value) {
  Json taken = std::move(value);
  Reply out;
  Failure f;
  const bool ok = decode_reply(Ref(taken), out, f);
  // Stands ahead of the check so that the value is wiped on failure as well. Nothing points into
  // it any more: the reply and the message have strings of their own.
  wipe_json_value(taken);
  if (!ok) return std::unexpected(error_of(std::move(f), std::nullopt));
  return out;
}

// This and the next functions read one part of a reply from a Json. They leave the value as it is,
// unlike deserialize_reply_value, and take a record as an object or as an array.
std::expected<Rendezvous, ReplyDecodeError> deserialize_rendezvous(const Json& value) {
  return read_one<Record<Rendezvous>>(value);
}
std::expected<Client, ReplyDecodeError> deserialize_client(const Json& value) {
  return read_one<Record<Client>>(value);
}
std::expected<Permissions, ReplyDecodeError> deserialize_permissions(const Json& value) {
  return read_one<Record<Permissions>>(value);
}
std::expected<Encoder, ReplyDecodeError> deserialize_encoder(const Json& value) {
  return read_one<Record<Encoder>>(value);
}
std::expected<Service, ReplyDecodeError> deserialize_service(const Json& value) {
  return read_one<Record<Service>>(value);
}
std::expected<Identity, ReplyDecodeError> deserialize_identity(const Json& value) {
  return read_one<Record<Identity>>(value);
}
std::expected<Agent, ReplyDecodeError> deserialize_agent(const Json& value) {
  return read_one<Record<Agent>>(value);
}
// From here on single words are read, in either of the two spellings that Enumeration::decode
// takes.
std::expected<RendezvousState, ReplyDecodeError> deserialize_rendezvous_state(const Json& value) {
  return read_one<RendezvousStateWord>(value);
}
std::expected<RendezvousFailure, ReplyDecodeError> deserialize_rendezvous_error_kind(
    const Json& value) {
  return read_one<RendezvousFailureWord>(value);
}
std::expected<ClientPath, ReplyDecodeError> deserialize_path_kind(const Json& value) {
  return read_one<PathWord>(value);
}
std::expected<PermissionState, ReplyDecodeError> deserialize_permission_state(const Json& value) {
  return read_one<PermissionWord>(value);
}
std::expected<AgentState, ReplyDecodeError> deserialize_agent_state(const Json& value) {
  return read_one<AgentStateWord>(value);
}
std::expected<AccessLevel, ReplyDecodeError> deserialize_access_level(const Json& value) {
  return read_one<AccessLevelWord>(value);
}
std::expected<HostMode, ReplyDecodeError> deserialize_host_mode(const Json& value) {
  return read_one<HostModeWord>(value);
}
std::expected<DisconnectReason, ReplyDecodeError> deserialize_disconnect_reason(const Json& value) {
  return read_one<ReasonWord>(value);
}
std::expected<ControlErrorCode, ReplyDecodeError> deserialize_control_error_code(
    const Json& value) {
  return read_one<ErrorCodeWord>(value);
}

}  // namespace zv::control
