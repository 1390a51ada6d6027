/*
 * Turns replies, requests and the status report into compact JSON text. std::visit picks the
 * overload for the held alternative; that overload opens a Members object, which writes the
 * braces, commas and names, and the values follow through the same JsonSink. The sink appends
 * either to a buffer object or to a string with a size limit, and once a piece does not fit it
 * ignores everything after it, so the writers go on without checking. Enumerations go out as the
 * words of wire_name, which the reply decoder also uses to read them back.
 */
#include "zv/control/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "zv/text/json.hpp"

namespace zv::control {
namespace {

// Each of these tables is indexed by the numeric value of its enumeration, so the words must stand
// in declaration order: kLevelWords[1] is "t1", the word for the AccessLevel with value 1. A value
// inserted in the middle of an enumeration shifts the words of the later ones unless its table
// changes with it.
constexpr std::array<std::string_view, 3> kLevelWords{"t0", "t1", "t2"};
constexpr std::array<std::string_view, 2> kModeWords{"service", "app"};
constexpr std::array<std::string_view, 5> kReasonWords{"client", "host", "timeout", "error",
                                                       "shutdown"};
constexpr std::array<std::string_view, 4> kRendezvousStateWords{"off", "connecting", "registered",
                                                                "error"};
constexpr std::array<std::string_view, 4> kRendezvousFailureWords{"connect_failed", "tls",
                                                                  "rejected", "timeout"};
constexpr std::array<std::string_view, 4> kAgentStateWords{"none", "starting", "running",
                                                           "restarting"};
constexpr std::array<std::string_view, 4> kPermissionWords{"unknown", "not_determined", "denied",
                                                           "granted"};
constexpr std::array<std::string_view, 2> kPathWords{"direct", "relay"};

// A JSON string straight into the sink, in runs of the text itself (texts that must be wiped
// pass through here).
void write_json_string(JsonSink& out, std::string_view text) {
  zv::text::write_json_string(text, [&out](std::string_view run) { out.put(run); });
}

// A number goes into the text from a buffer on the stack: no string ever holds it.
template <typename T>
void put_integer(JsonSink& out, T v) {
  // The longest 64-bit integers take 20 characters, as in 18446744073709551615 or
  // -9223372036854775808, so to_chars always has room here.
  std::array<char, 24> digits{};
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  out.put(std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data())));
}

// The shortest decimal form that reads back as the same double, with ".0" after a whole number
// so that it still reads back as a floating-point number.
void put_real(JsonSink& out, double v) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308. An
  // infinity or a NaN would come out as a word, so the caller must pass finite values only.
  std::array<char, 40> digits{};
  const auto r = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  std::string_view text(digits.data(), static_cast<std::size_t>(r.ptr - digits.data()));
  out.put(text);
  // 3.0 comes out of to_chars as 3 and becomes 3.0, while 0.5 and 1e+22 already hold a point or an
  // exponent and stay as they are.
  if (text.find_first_of(".e") == std::string_view::npos) out.put(".0");
}

// A value past the end of its table gives "?" instead of a read outside the array.
template <std::size_t N, typename E>
std::string_view word(const std::array<std::string_view, N>& words, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? words[i] : std::string_view("?");
}

// The members of one object, each after a comma but the first.
class Members {
 public:
  // The braces follow the lifetime: the constructor opens the object and the destructor closes it.
  // A nested object must therefore be finished, its Members destroyed, before the outer one gets
  // its next key; the write functions below keep to this by holding Members as a local.
  explicit Members(JsonSink& out) : out_(out) { out_.put('{'); }
  Members(JsonSink& out, std::string_view type) : Members(out) { text("type", type); }
  ~Members() { out_.put('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Leaves the sink right after the colon, so the caller must write exactly one value into it
  // before the next key. Names are not checked for repeats.
  JsonSink& key(std::string_view name) {
    if (!first_) out_.put(',');
    first_ = false;
    write_json_string(out_, name);
    out_.put(':');
    return out_;
  }
  void text(std::string_view name, std::string_view v) { write_json_string(key(name), v); }
  void number(std::string_view name, std::uint64_t v) { put_integer(key(name), v); }
  void flag(std::string_view name, bool v) { key(name).put(v ? "true" : "false"); }
  void null(std::string_view name) { key(name).put("null"); }
  // An absent value still gets its member, as null. Members that vanish when absent are guarded by
  // an `if` at the call instead.
  void text_or_null(std::string_view name, const std::optional<std::string>& v) {
    if (v)
      text(name, *v);
    else
      null(name);
  }
  template <typename T>
  void number_or_null(std::string_view name, const std::optional<T>& v) {
    if (v)
      number(name, *v);
    else
      null(name);
  }
  // An empty list comes out as [], not as null, which the decoder's List would refuse.
  void texts(std::string_view name, const std::vector<std::string>& list) {
    JsonSink& out = key(name);
    out.put('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out.put(',');
      write_json_string(out, list[i]);
    }
    out.put(']');
  }

 private:
  JsonSink& out_;
  bool first_ = true;
};

// Calls itself for each inner value, so the stack grows with the nesting of `v`. Signed and
// unsigned integers are kept apart so that a number above the signed range keeps its digits.
void write_value(JsonSink& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps its members ordered by the bytes of their names.
      out.put('{');
      bool first = true;
      for (const auto& [key, inner] : v.items()) {
        if (!first) out.put(',');
        first = false;
        write_json_string(out, key);
        out.put(':');
        write_value(out, inner);
      }
      out.put('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.put(',');
        first = false;
        write_value(out, e);
      }
      out.put(']');
      return;
    }
    case nlohmann::json::value_t::string:
      write_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out.put(v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_float:
      // The shortest form that reads back as the same double; NaN and the infinities have
      // none (nlohmann would write null in their place).
      if (!std::isfinite(v.get<double>())) {
        out.mark_invalid();
        return;
      }
      put_real(out, v.get<double>());
      return;
    case nlohmann::json::value_t::number_integer:
      put_integer(out, v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      put_integer(out, v.get<std::uint64_t>());
      return;
    // Takes null and also the kinds nlohmann has beyond JSON, binary and discarded.
    default:
      out.put("null");
      return;
  }
}

// The overload for maps of plain strings, such as the fields of an error. Both overloads must
// stand before write_map, whose call picks between them by the type of the map's values.
void write_value(JsonSink& out, const std::string& text) {
  write_json_string(out, text);
}

// A map as a JSON object, members in the map's order (ascending bytes of the key).
template <typename V>
void write_map(JsonSink& out, const std::map<std::string, V>& map) {
  out.put('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.put(',');
    first = false;
    write_json_string(out, key);
    out.put(':');
    write_value(out, value);
  }
  out.put('}');
}

void write_service(JsonSink& out, const Service& s) {
  Members m(out);
  m.text("version", s.version);
  m.number("pid", s.pid);
  m.number("started_unix", s.started_unix);
  m.number("uptime_s", s.uptime_s);
  // Left out altogether when there is none; the decoder's table for Service marks it Defaulted to
  // match.
  if (s.build) m.text("build", *s.build);
}

void write_identity(JsonSink& out, const Identity& i) {
  Members m(out);
  m.text("device_id", i.device_id);
  m.text("fingerprint", i.fingerprint);
}

void write_rendezvous(JsonSink& out, const Rendezvous& r) {
  Members m(out);
  m.flag("enabled", r.enabled);
  m.text_or_null("server", r.server);
  m.text("state", wire_name(r.state));
  m.number_or_null("registered_since_unix", r.registered_since_unix);
  m.number_or_null("last_heartbeat_unix", r.last_heartbeat_unix);
  if (r.error)
    m.text("error", wire_name(*r.error));
  else
    m.null("error");
}

void write_agent(JsonSink& out, const Agent& a) {
  Members m(out);
  m.number_or_null("session", a.session);
  m.text("state", wire_name(a.state));
}

void write_client(JsonSink& out, const Client& c) {
  Members m(out);
  m.number("session", c.session);
  m.text("client_fingerprint", c.client_fingerprint);
  m.text("path", wire_name(c.path));
  m.text_or_null("peer_ip", c.peer_ip);
  m.number("since_unix", c.since_unix);
  m.number("duration_s", c.duration_s);
}

void write_encoder(JsonSink& out, const Encoder& e) {
  Members m(out);
  m.text("backend", e.backend);
  m.text("codec", e.codec);
  m.text("adapter", e.adapter);
  m.text("note", e.note);
  // An empty chroma drops the member, and the decoder leaves the string empty when the member is
  // absent, so the value survives the round trip.
  if (!e.chroma.empty()) m.text("chroma", e.chroma);
}

void write_permissions(JsonSink& out, const Permissions& p) {
  Members m(out);
  m.text("screen_recording", wire_name(p.screen_recording));
  m.text("accessibility", wire_name(p.accessibility));
  if (p.downloads) m.text("downloads", wire_name(*p.downloads));
}

template <typename T, typename F>
void record_or_null(Members& m, std::string_view name, const std::optional<T>& v, F write) {
  if (v)
    write(m.key(name), *v);
  else
    m.null(name);
}

// Adds its members to an object the caller has opened, because Status puts them flat beside its
// "id" while write_status_report gives them an object of their own.
void write_status(Members& m, const StatusReport& s) {
  record_or_null(m, "service", s.service, write_service);
  record_or_null(m, "identity", s.identity, write_identity);
  m.text_or_null("listen", s.listen);
  m.flag("direct", s.direct);
  record_or_null(m, "rendezvous", s.rendezvous, write_rendezvous);
  record_or_null(m, "agent", s.agent, write_agent);
  m.flag("pin_set", s.pin_set);
  // Clients go out by session number, whatever their order in the report: sessions 9 and 4 come
  // out as 4, 9. Pointers are sorted, so the records are neither copied nor moved, and equal
  // sessions keep their order.
  std::vector<const Client*> clients;
  for (const auto& c : s.clients) clients.push_back(&c);
  std::ranges::stable_sort(clients, {}, [](const Client* c) { return c->session; });
  JsonSink& out = m.key("clients");
  out.put('[');
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i != 0) out.put(',');
    write_client(out, *clients[i]);
  }
  out.put(']');
  // From here on a member with nothing to tell is absent, not null or [].
  if (s.mode) m.text("mode", wire_name(*s.mode));
  if (s.permissions) write_permissions(m.key("permissions"), *s.permissions);
  if (s.encoder) write_encoder(m.key("encoder"), *s.encoder);
  if (!s.reachable.empty()) m.texts("reachable", s.reachable);
}

// One overload per alternative of Reply; std::visit does not compile while one is lacking. The
// type words given to Members are literals, and the decoder looks them up in kReplyTypeNames, so
// the two spellings must agree byte for byte.
struct ReplyWriter {
  JsonSink& out;

  void operator()(const HelloAck& r) {
    Members m(out, "HelloAck");
    m.number("id", r.id);
    m.number("proto", r.proto);
    m.text("service_version", r.service_version);
    m.text("level", wire_name(r.level));
    m.number("caller_session", r.caller_session);
    m.number_or_null("console_session", r.console_session);
    if (r.mode) m.text("mode", wire_name(*r.mode));
  }
  void operator()(const Status& r) {
    Members m(out, "Status");
    m.number("id", r.id);
    write_status(m, r.report);
  }
  void operator()(const Subscribed& r) {
    Members m(out, "Subscribed");
    m.number("id", r.id);
  }
  void operator()(const Config& r) {
    Members m(out, "Config");
    m.number("id", r.id);
    m.text("revision", r.revision);
    write_map(m.key("values"), r.values);
    m.texts("overridden", r.overridden);
    m.texts("live_keys", r.live_keys);
    m.flag("pin_set", r.pin_set);
  }
  void operator()(const Disconnected& r) {
    Members m(out, "Disconnected");
    m.number("id", r.id);
    m.number("session", r.session);
  }
  void operator()(const PinSet& r) {
    Members m(out, "PinSet");
    m.number("id", r.id);
  }
  void operator()(const ConfigApplied& r) {
    Members m(out, "ConfigApplied");
    m.number("id", r.id);
    m.text("revision", r.revision);
    m.texts("applied_live", r.applied_live);
    m.texts("restart_required", r.restart_required);
    m.texts("overridden", r.overridden);
  }
  void operator()(const ErrorRecord& r) {
    Members m(out, "Error");
    m.number("id", r.id);
    m.text("code", control::wire_name(r.code));
    m.text("message", r.message);
    if (r.fields) write_map(m.key("fields"), *r.fields);
    // None leaves the member out, while a list that is present but empty gives []. It is written
    // by hand because Members::texts takes strings only.
    if (r.supported) {
      JsonSink& s = m.key("supported");
      s.put('[');
      for (std::size_t i = 0; i < r.supported->size(); ++i) {
        if (i != 0) s.put(',');
        put_integer(s, (*r.supported)[i]);
      }
      s.put(']');
    }
  }
  void operator()(const ClientConnected& r) {
    Members m(out, "ClientConnected");
    write_client(m.key("client"), r.client);
  }
  void operator()(const ClientDisconnected& r) {
    Members m(out, "ClientDisconnected");
    m.number("session", r.session);
    m.text("reason", wire_name(r.reason));
  }
  void operator()(const RendezvousChanged& r) {
    Members m(out, "RendezvousChanged");
    write_rendezvous(m.key("rendezvous"), r.rendezvous);
  }
  void operator()(const AgentChanged& r) {
    Members m(out, "AgentChanged");
    write_agent(m.key("agent"), r.agent);
  }
  void operator()(const EncoderChanged& r) {
    Members m(out, "EncoderChanged");
    // An absent encoder is written as null here, where write_status leaves the member out.
    record_or_null(m, "encoder", r.encoder, write_encoder);
  }
  void operator()(const ConfigChanged& r) {
    Members m(out, "ConfigChanged");
    m.text("revision", r.revision);
    m.texts("keys", r.keys);
    m.flag("pin_set", r.pin_set);
  }
  void operator()(const Lagged& r) {
    Members m(out, "Lagged");
    m.number("dropped", r.dropped);
  }
  void operator()(const PinAttemptsFailed& r) {
    Members m(out, "PinAttemptsFailed");
    m.number("failed", r.failed);
    m.flag("locked", r.locked);
  }
  void operator()(const FilesReceived& r) {
    Members m(out, "FilesReceived");
    m.number("session", r.session);
    m.number("job", r.job);
    m.text("name", r.name);
    m.number("items", r.items);
    m.number("files", r.files);
    m.number("bytes", r.bytes);
  }
  void operator()(const ListenChanged& r) {
    Members m(out, "ListenChanged");
    m.text_or_null("listen", r.listen);
    m.texts("reachable", r.reachable);
  }
};

struct RequestWriter {
  JsonSink& out;

  void operator()(const Hello& r) {
    Members m(out, "Hello");
    m.number("id", r.id);
    m.number("proto", r.proto);
    m.text("client", r.client);
  }
  void operator()(const GetStatus& r) { id_only("GetStatus", r.id); }
  void operator()(const Subscribe& r) { id_only("Subscribe", r.id); }
  void operator()(const GetConfig& r) { id_only("GetConfig", r.id); }
  void operator()(const DisconnectClient& r) {
    Members m(out, "DisconnectClient");
    m.number("id", r.id);
    m.number("session", r.session);
  }
  void operator()(const SetPin& r) {
    Members m(out, "SetPin");
    m.number("id", r.id);
    // No std::string is made of the pin here; its view goes straight to the sink.
    m.text("pin", r.pin.view());
  }
  void operator()(const SetConfig& r) {
    Members m(out, "SetConfig");
    m.number("id", r.id);
    m.text("base_revision", r.base_revision);
    write_map(m.key("set"), r.set);
    m.texts("unset", r.unset);
  }
  void id_only(std::string_view type, std::uint32_t id) {
    Members m(out, type);
    m.number("id", id);
  }
};

}  // namespace

// The decoder's Enumeration takes these functions as template arguments and calls them with 0, 1,
// 2 and so on to find the value for a word. Two values of one enumeration must therefore never
// share a word, or the lower would be read for both.
std::string_view wire_name(AccessLevel v) {
  return word(kLevelWords, v);
}
std::string_view wire_name(HostMode v) {
  return word(kModeWords, v);
}
std::string_view wire_name(DisconnectReason v) {
  return word(kReasonWords, v);
}
std::string_view wire_name(RendezvousState v) {
  return word(kRendezvousStateWords, v);
}
std::string_view wire_name(RendezvousFailure v) {
  return word(kRendezvousFailureWords, v);
}
std::string_view wire_name(AgentState v) {
  return word(kAgentStateWords, v);
}
std::string_view wire_name(PermissionState v) {
  return word(kPermissionWords, v);
}
std::string_view wire_name(ClientPath v) {
  return word(kPathWords, v);
}

// The position of the alternative in Reply picks the name, so kReplyTypeNames must list the names
// in the order of the alternatives.
std::string_view reply_name(const Reply& r) noexcept {
  return kReplyTypeNames[r.index()];
}

void JsonSink::put(std::string_view text) {
  // Overflow is final: if a later, shorter piece were let in after a refused one, the text would
  // have a gap in its middle.
  if (overflowed_) return;
  if (buffer_ != nullptr) {
    overflowed_ = !buffer_->append(text);
    return;
  }
  // The remaining room is compared, not the sum of the sizes, which could wrap around. With a
  // limit of 10 and 7 bytes held, 3 more bytes fit, while 4 set the flag and none of them is
  // appended. The string must not start out longer than the limit.
  if (text.size() > limit_ - text_->size()) {
    overflowed_ = true;
    return;
  }
  text_->append(text.data(), text.size());
}

void write_reply(JsonSink& out, const Reply& r) {
  std::visit(ReplyWriter{out}, r);
}

void write_status_report(JsonSink& out, const StatusReport& report) {
  Members m(out);
  write_status(m, report);
}

void write_request(JsonSink& out, const Request& r) {
  std::visit(RequestWriter{out}, r);
}

void write_quit(JsonSink& out, std::uint32_t id) {
  // Opened without a type so that "id" stands first: {"id":7,"type":"Quit"}. The requests above
  // begin with "type".
  Members m(out);
  m.number("id", id);
  m.text("type", "Quit");
}

std::string reply_text(const Reply& r) {
  WipedString text;
  // The greatest size_t as the limit means no limit in practice.
  JsonSink sink(text, static_cast<std::size_t>(-1));
  write_reply(sink, r);
  std::string out(view_of(text));
  // The working text is wiped once it is copied out. The result is an ordinary string, so wiping
  // that one is up to the caller.
  wipe_string(text);
  return out;
}

std::string status_report_text(const StatusReport& report) {
  WipedString text;
  JsonSink sink(text, static_cast<std::size_t>(-1));
  write_status_report(sink, report);
  return std::string(view_of(text));
}

}  // namespace zv::control
