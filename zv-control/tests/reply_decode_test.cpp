// The desktop application's reading of replies, through both entry points: the text of a
// control line (members in text order, repeats seen) and the parsed object of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "reply_fixtures.hpp"
#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/control/reply_decode.hpp"

namespace zv::control {
namespace {

// One text and what it decodes to: the reply written back as the host would write it, or the
// failure's word; `from_value` when the parsed object decodes otherwise (a repeat read as its
// last value, another first fault in name order); `names` a text the diagnostic must hold.
struct DecodeRow {
  // Given unchanged to both entry points, so one row covers the reading of text and of an already
  // parsed value.
  std::string text;
  // A success is JSON that begins with `{`, a failure a bare word such as `invalid_type`, so one
  // field can hold either without confusion.
  std::string want;
  // Empty means that the parsed value must give the same outcome as `want`. It is filled, for
  // example, for a repeat: `"id":1,"id":2` fails as text, while the parser has already dropped the
  // 1 and the value decodes with 2.
  std::string from_value = {};
  // Looked for only in the diagnostic of the text entry point, and only when that one failed; the
  // parsed value is compared by its outcome alone.
  std::string names = {};
};

// Folds a result into one comparable string. Writing the reply back shows what the decoder kept:
// ignored members vanish, defaults appear as the host writes them, and members come out in the
// host's order whatever order they arrived in.
std::string outcome_of(const std::expected<Reply, ReplyDecodeError>& r) {
  return r ? reply_text(*r) : std::string(kind_word(r.error().kind));
}

// Puts each row through deserialize_reply, then through parse_json_text and
// deserialize_reply_value. The checks are EXPECTs, so a failing row is reported with its text and
// the rows after it still run.
void run_rows(const std::vector<DecodeRow>& rows) {
  for (const auto& row : rows) {
    const auto text = deserialize_reply(row.text);
    EXPECT_EQ(outcome_of(text), row.want) << row.text;
    // A row without `names` checks the kind of failure only; one with it also ties down which
    // member, type or list of words the message speaks of.
    if (!text && !row.names.empty()) {
      EXPECT_NE(text.error().diagnostic.find(row.names), std::string::npos)
          << row.text << "\n"
          << text.error().diagnostic;
    }
    auto parsed = parse_json_text(row.text);
    if (!parsed) {
      // Text the parser refuses leaves no value to decode, so the row ends here, once it is clear
      // that the text entry point was expected to report a syntax error too. A row that expects
      // anything else must therefore hold well-formed JSON.
      EXPECT_EQ(row.want, "syntax") << row.text;
      continue;
    }
    // The decoder takes the value by move; `parsed` itself remains an object that may be inspected
    // below.
    const auto value = deserialize_reply_value(std::move(*parsed));
    EXPECT_EQ(outcome_of(value), row.from_value.empty() ? row.want : row.from_value) << row.text;
    // Holds after a failed decoding as well as after a successful one: the contents must not stay
    // behind in the caller's value.
    EXPECT_TRUE(parsed->empty() || parsed->is_null()) << "the parsed value is consumed";
  }
}

// The object around the arrays is a level of its own: a depth of 126 makes 127 levels and is read,
// 127 makes 128 and is a syntax error. Member `x` means nothing to Subscribed, so these rows show
// that the limit holds inside ignored members too.
std::string nested_in_extra(int depth) {
  return R"({"type":"Subscribed","id":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}";
}

// The form the host writes, used both as input and as expected output. An absent console session
// is written as null, while an absent mode isn't written at all. Rows that add a mode cut off the
// final brace with substr, then append the member and a new brace.
const std::string kAck =
    R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":2,"console_session":null})";
// `level` goes in as raw JSON, so a string must bring its own quotes; that lets rows put an
// object, a number, an array or null there. The console session is left out, so an accepted level
// comes back as kAck or kAckT2 with `"console_session":null` filled in.
std::string ack_with_level(std::string_view level) {
  return R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":)" +
         std::string(level) + R"(,"caller_session":2})";
}
// Expected result of the t2 rows, among them the array form. An array names nothing, so position
// decides: after the tag come id, proto, service_version, level, caller_session, console_session
// and mode, the 7 elements that the length message counts. The console session must keep its place
// as null even when it is absent, but mode may be cut off the end.
const std::string kAckT2 =
    R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t2","caller_session":2,"console_session":null})";
// Neither `supported` nor `fields` is present, and the host doesn't write them as null. An input
// with both set to null therefore comes back as exactly this text, whereas an empty `supported`
// list is kept as `[]`.
const std::string kDenied = R"({"type":"Error","id":7,"code":"denied","message":"..."})";
// `more` is one or more complete members with no leading comma, since the comma is already in the
// text; an empty string would leave a trailing comma and invalid JSON.
std::string error_with(std::string_view more) {
  return R"({"type":"Error","id":7,"code":"denied","message":"...",)" + std::string(more) + "}";
}

// Covers the choice of a variant by its tag, then the rules for integers, enumerations, optional
// members and arrays on the smaller replies. The tag is matched by exact case, so `subscribed` is
// an unmatched name. `Quit` is unmatched too: it names a request, and only reply names are known
// here.
TEST(ControlReplyDecode, DispatchHandshakeSubscriptionLagAndError) {
  // Expected by rows that differ in member order, white space or ignored members; they must all
  // come back as this one text.
  const std::string sub3 = R"({"type":"Subscribed","id":3})";
  // Left open after `"id":`; a use adds the value and the closing brace, so `sub + "5}"` is a
  // whole reply. The rows walk the edge of the 32-bit id with it: 4294967295 is accepted, while
  // 4294967296 and -1 are integers out of range and give invalid_value. 1.0 and 1e3 aren't
  // integers and give invalid_type, as does 18446744073709551616, which is too large for 64 bits
  // and is read as floating point.
  const std::string sub = R"({"type":"Subscribed","id":)";
  // Where the entry points part ways, the row has a third text. In
  // `{"type":"Error","message":1,"id":-1,"code":"denied"}` the text reader meets `message` first
  // and reports invalid_type; the parsed object is walked in name order, so `id` comes before
  // `message` and its -1 gives invalid_value. A repeat of a known member is an error in text
  // alone; a repeat of an ignored one passes both ways. Enumerations also accept an object of one
  // member, so `{"t2":null}` equals `"t2"`, but two members or none give invalid_value.
  run_rows({
      // The tag anywhere, other members ignored whatever they hold.
      {sub3, sub3},
      {R"({"id":3,"type":"Subscribed"})", sub3},
      {R"({"type":"Subscribed","id":3,"extra":[1,{}],"more":{"type":"Lagged"}})", sub3},
      {R"(  {"id":3,"type":"Subscribed"} )"
       "\r\n\t",
       sub3},
      // The tag itself.
      {R"({"id":3})", "missing_member", "", "`type`"},
      {"{}", "missing_member", "", "`type`"},
      {R"({"type":"subscribed","id":3})", "unmatched_name", "", "`HelloAck`, `Status`"},
      {R"({"type":"Quit","id":3})", "unmatched_name"},
      {R"({"type":2,"id":3})", "invalid_type", "", "variant identifier"},
      {R"({"type":{"Subscribed":null},"id":3})", "invalid_type"},
      {R"({"type":null,"id":3})", "invalid_type"},
      {R"({"type":"Subscribed","id":1,"id":2})", "duplicate_member", sub + "2}", "`id`"},
      {R"({"type":"Lagged","type":"Lagged","dropped":1})", "duplicate_member",
       R"({"type":"Lagged","dropped":1})", "`type`"},
      // A repeat the variant ignores passes either way.
      {R"({"type":"Subscribed","id":3,"x":1,"x":2})", sub3},
      // Not an object or an array.
      {R"("Subscribed")", "invalid_type", "", "internally tagged enum Reply"},
      {"7", "invalid_type"},
      {"true", "invalid_type"},
      {"null", "invalid_type"},
      // The array form: the tag first, then the fields in order.
      {R"(["Lagged",7])", R"({"type":"Lagged","dropped":7})"},
      {R"(["Lagged"])", "invalid_length", "", "struct variant Reply::Lagged with 1 element"},
      {R"(["Lagged",7,8])", "surplus_elements"},
      {"[]", "missing_member", "", "`type`"},
      {"[7]", "invalid_type", "", "variant identifier"},
      {R"(["Error","internal"])", "invalid_type", "", "struct variant Reply::Error"},
      {R"(["Error",7,"denied","..."])", "invalid_type"},
      {R"(["Subscribed",5])", sub + "5}"},
      // Integers: within the width, without fraction or exponent.
      {sub + "4294967295}", sub + "4294967295}"},
      {sub + "4294967296}", "invalid_value"},
      {sub + "-1}", "invalid_value"},
      {sub + "1.0}", "invalid_type"},
      {sub + "1e3}", "invalid_type"},
      {sub + "18446744073709551616}", "invalid_type"},
      {sub + R"("1"})", "invalid_type"},
      {sub + "null}", "invalid_type"},
      {sub + "true}", "invalid_type"},
      {sub + "[1]}", "invalid_type"},
      // Syntax: only for text; 127 levels of nesting are read, 128 are not.
      {R"({"type":"Subscribed","id":1)", "syntax"},
      {R"({"type":"Subscribed","id":1} x)", "syntax"},
      {R"({"type":"Subscribed","id":01})", "syntax"},
      {"", "syntax"},
      {nested_in_extra(126), R"({"type":"Subscribed","id":1})"},
      {nested_in_extra(127), "syntax"},
      // HelloAck: optional console session and mode, null the same as absent.
      {kAck, kAck},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":"app"})",
       kAck.substr(0, kAck.size() - 1) + R"(,"mode":"app"})"},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":null})", kAck},
      {ack_with_level(R"("t1")"), kAck},
      {kAck.substr(0, kAck.size() - 1) + R"(,"mode":"App"})", "unmatched_name", "",
       "`service`, `app`"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1"})",
       "missing_member", "", "`caller_session`"},
      {R"({"type":"HelloAck","service_version":"x","level":"t1","caller_session":2})",
       "missing_member", "", "`id`"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":null})",
       "invalid_type"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":-2})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":"x","level":"t1","caller_session":2,"console_session":4294967296})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":-1,"service_version":"x","level":"t1","caller_session":2})",
       "invalid_value"},
      {R"({"type":"HelloAck","id":1,"proto":1,"service_version":null,"level":"t1","caller_session":2})",
       "invalid_type"},
      // Enumerations: a word, or an object of one member whose value is null or {}.
      {ack_with_level(R"({"t2":null})"), kAckT2},
      {ack_with_level(R"({"t2":{}})"), kAckT2},
      {ack_with_level(R"("T1")"), "unmatched_name", "", "`t0`, `t1`, `t2`"},
      {ack_with_level(R"("t3")"), "unmatched_name"},
      {ack_with_level(R"({"t3":null})"), "unmatched_name"},
      {ack_with_level(R"({"t1":0})"), "invalid_type"},
      {ack_with_level(R"({"t1":{"x":1}})"), "invalid_type"},
      {ack_with_level(R"({"t1":null,"t2":null})"), "invalid_value", "", "map with a single key"},
      {ack_with_level("{}"), "invalid_value"},
      {ack_with_level("1"), "invalid_type", "", "string or map"},
      {ack_with_level("null"), "invalid_type"},
      {ack_with_level(R"(["t1"])"), "invalid_type"},
      // HelloAck as an array: the first six fields needed, console session as null.
      {R"(["HelloAck",1,1,"x","t2",2,null])", kAckT2},
      {R"(["HelloAck",1,1,"x","t2",2,null,"service"])",
       kAckT2.substr(0, kAckT2.size() - 1) + R"(,"mode":"service"})"},
      {R"(["HelloAck",1,1,"x","t2",2,null,null])", kAckT2},
      {R"(["HelloAck",1,1,"x","t2",2])", "invalid_length", "",
       "struct variant Reply::HelloAck with 7 elements"},
      {R"(["HelloAck",1,1,"x","t2",2,null,"app",1])", "surplus_elements"},
      // Subscribed and Lagged.
      {R"({"type":"Subscribed","id":0})", R"({"type":"Subscribed","id":0})"},
      {R"({"type":"Subscribed"})", "missing_member", "", "`id`"},
      {R"({"type":"Lagged","dropped":18446744073709551615})",
       R"({"type":"Lagged","dropped":18446744073709551615})"},
      {R"({"type":"Lagged","dropped":-1})", "invalid_value"},
      {R"({"type":"Lagged","dropped":1.5})", "invalid_type"},
      {R"({"type":"Lagged"})", "missing_member", "", "`dropped`"},
      // Error: the flattened record, object form only.
      {kDenied, kDenied},
      {error_with(R"("supported":[1])"), error_with(R"("supported":[1])")},
      {error_with(R"("supported":[])"), error_with(R"("supported":[])")},
      {error_with(R"("supported":null,"fields":null)"), kDenied},
      {error_with(R"("fields":{"video.fps":"invalid_value"})"),
       error_with(R"("fields":{"video.fps":"invalid_value"})")},
      {error_with(R"("fields":{"b":"x","a":"y","b":"z"})"),
       error_with(R"("fields":{"a":"y","b":"z"})")},
      {error_with(R"("fields":{"video.fps":1})"), "invalid_type"},
      {error_with(R"("fields":["video.fps"])"), "invalid_type"},
      {error_with(R"("supported":[1,-1])"), "invalid_value"},
      {error_with(R"("supported":[4294967296])"), "invalid_value"},
      {error_with(R"("supported":[1.0])"), "invalid_type"},
      {error_with(R"("supported":1)"), "invalid_type"},
      {error_with(R"("request":"SetPin","level":"t9")"), kDenied},
      {R"({"type":"Error","id":7,"code":"timeout","message":"..."})", "unmatched_name", "",
       "`unsupported_proto`, `unknown_type`, `bad_request`, `denied`, `not_found`, `invalid`, "
       "`conflict`, `rate_limited`, `io`, `internal`"},
      {R"({"type":"Error","id":7,"code":1,"message":"..."})", "invalid_type"},
      {R"({"type":"Error","id":7,"code":{"denied":null},"message":"..."})", kDenied},
      {R"({"type":"Error","id":7,"code":"denied"})", "missing_member", "", "`message`"},
      {R"({"type":"Error","message":"...","code":"denied"})", "missing_member", "", "`id`"},
      // Faults in more than one member: the text reports the first in its order, the parsed
      // value the first in name order.
      {R"({"type":"Error","message":1,"id":-1,"code":"denied"})", "invalid_type", "invalid_value"},
      // A nested record as an array inside an object, and the reverse.
      {R"({"type":"ClientConnected","client":[5,"fp","relay",null,1,2]})",
       R"({"type":"ClientConnected","client":{"session":5,"client_fingerprint":"fp","path":"relay","peer_ip":null,"since_unix":1,"duration_s":2}})"},
      {R"(["ClientConnected",{"session":5,"client_fingerprint":"fp","path":"relay","since_unix":1,"duration_s":2}])",
       R"({"type":"ClientConnected","client":{"session":5,"client_fingerprint":"fp","path":"relay","peer_ip":null,"since_unix":1,"duration_s":2}})"},
  });
}

// The record goes in as raw JSON, so one wrapper serves objects, arrays and values of a wrong
// type, and also builds the expected text. In the array form the six elements are enabled, server,
// state, registered_since_unix, last_heartbeat_unix and error; the optional ones need a null in
// their place, and five elements are an invalid length.
std::string rendezvous(std::string_view record) {
  return R"({"type":"RendezvousChanged","rendezvous":)" + std::string(record) + "}";
}
// Takes the client as an object or as an array of session, client_fingerprint, path, peer_ip,
// since_unix and duration_s. An object may leave peer_ip out, but in an array null has to hold its
// place, or the times after it would shift.
std::string client_connected(std::string_view record) {
  return R"({"type":"ClientConnected","client":)" + std::string(record) + "}";
}
// A status with nothing but its required members, and `more`.
std::string status(std::string_view more = {}) {
  // `more` brings its own leading comma, so the empty default still leaves a valid object. It
  // lands after `clients`, which lets a row repeat that member: the text fails with
  // duplicate_member, while the parsed value keeps only the second list and fails with
  // missing_member, because its `{"session":6}` lacks the other fields.
  return R"({"type":"Status","id":1,"direct":false,"pin_set":false,"clients":[])" +
         std::string(more) + "}";
}
// The same status as the host writes it, with `more` after its clients.
std::string status_written(std::string_view more = {}) {
  // The host writes service, identity, listen, rendezvous and agent as null when they are absent.
  // Mode, permissions and encoder are left out instead and stand after the clients when present,
  // which is why `more` is enough for rows about those three.
  return R"({"type":"Status","id":1,"service":null,"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[])" +
         std::string(more) + "}";
}
std::string status_with(std::string_view before_clients) {
  // For rows about the agent, which is written before `pin_set`. The argument has to supply both
  // rendezvous and agent, in that order and without outer commas, because this text adds the comma
  // after them and names neither.
  return R"({"type":"Status","id":1,"service":null,"identity":null,"listen":null,"direct":false,)" +
         std::string(before_clients) + R"(,"pin_set":false,"clients":[]})";
}

// What the two-member input `{"enabled":true,"state":"registered"}` comes back as: the four
// optional members are written as null. The six-element array with null in those places gives the
// same text.
const std::string kRendezvousOn =
    R"({"enabled":true,"server":null,"state":"registered","registered_since_unix":null,"last_heartbeat_unix":null,"error":null})";
// peer_ip is written as null even where the input left it out, so the short object and the array
// `[5,"fp","relay",null,1,2]` both come back as this record.
const std::string kClient =
    R"({"session":5,"client_fingerprint":"fp","path":"relay","peer_ip":null,"since_unix":1,"duration_s":2})";
// Without chroma on purpose: an absent chroma becomes an empty text, which the host doesn't write.
// The array of four texts therefore comes back as this record, and a fifth element such as
// `"avc444"` adds the member. A null chroma is refused, since the field has a default but isn't
// nullable.
const std::string kEncoder = R"({"backend":"b","codec":"c","adapter":"a","note":"n"})";

// Covers the records nested in a status, the configuration replies and the events. Nested records
// may come as objects or arrays; a status itself is accepted as an object only. An array may be
// shorter only by defaulted fields at its end: permissions may have 2 or 3 elements and service 4
// or 5. The agent's optional session stands first, so `["running"]` doesn't skip it but reads
// `running` as the session number and gives invalid_type.
TEST(ControlReplyDecode, StatusRecordsConfigurationAndEvents) {
  // Left open like the Subscribed prefix in the test above. `pin_set + "1," + R"("id":2})"` makes
  // a repeated id, which fails as text and decodes to 2 from the parsed value. A `pin` member in
  // the reply is ignored and doesn't come back.
  const std::string pin_set = R"({"type":"PinSet","id":)";
  // Expected also from the row that gives the same members in another order with two unknown ones
  // between them; the `session` inside the ignored `x` must not be taken for the event's own.
  // Names are matched by case, so `Session` leaves `session` missing. When several members are
  // missing the first in field order is named: without job and bytes the message says `job`.
  const std::string files =
      R"({"type":"FilesReceived","session":3,"job":7,"name":"report","items":1,"files":1,"bytes":2048})";
  // An empty revision is a valid text, a null one isn't. `values` must be an object, but what its
  // members hold is free, and there a repeat isn't an error even in text: `"a":[1,[2]]` followed
  // later by `"a":-1.5` keeps -1.5. The members come back in name order, so a, b, c although b was
  // given first.
  const std::string config =
      R"({"type":"Config","id":2,"revision":"","values":{},"overridden":[],"live_keys":[],"pin_set":false})";
  // The two equal keys must survive: the list is neither sorted into a set nor stripped of
  // repeats. An event carries no request id, so `"id":9` in the input is an ignored member and is
  // missing from this text. As an array it needs its three fields after the tag.
  const std::string changed =
      R"({"type":"ConfigChanged","revision":"r","keys":["a","a"],"pin_set":true})";
  // Both empty lists are written out, since these fields are required on input as well; leaving
  // out `overridden` is a missing member, not an empty list. The row that adds `values` shows that
  // a member known to another reply is still ignored here.
  const std::string applied =
      R"({"type":"ConfigApplied","id":3,"revision":"r","applied_live":[],"restart_required":[],"overridden":["x"]})";
  // Width decides between success and invalid_value: pid and items stop at 4294967295, while
  // uptime, session and bytes go up to 18446744073709551615. Null is accepted only for optional
  // members. The encoder of EncoderChanged is one, so an object may leave it out or give null, but
  // the array needs the place: `["EncoderChanged"]` is an invalid length of 0 and
  // `["EncoderChanged",null]` decodes. The agent and rendezvous of their events are required, and
  // null there is invalid_type. Booleans are never taken from 0, 1 or quoted words.
  run_rows({
      // Rendezvous: enabled and state required, the rest none when absent or null.
      {rendezvous(R"({"enabled":true,"state":"registered"})"), rendezvous(kRendezvousOn)},
      {rendezvous(
           R"({"enabled":true,"state":"registered","error":null,"server":null,"registered_since_unix":null})"),
       rendezvous(kRendezvousOn)},
      {rendezvous(R"({"state":"registered"})"), "missing_member", "", "`enabled`"},
      {rendezvous("{}"), "missing_member", "", "`enabled`"},
      {rendezvous(R"({"enabled":null,"state":"off"})"), "invalid_type"},
      {rendezvous(R"({"enabled":1,"state":"off"})"), "invalid_type"},
      {rendezvous(R"({"enabled":true,"state":null})"), "invalid_type"},
      {rendezvous(R"({"enabled":true,"state":"off","last_heartbeat_unix":-1})"), "invalid_value"},
      {rendezvous(R"({"enabled":true,"state":"off","last_heartbeat_unix":1.0})"), "invalid_type"},
      {rendezvous(R"({"enabled":true,"state":"off","last_heartbeat_unix":1e3})"), "invalid_type"},
      {rendezvous(
           R"({"enabled":false,"server":"rv:1","state":"error","registered_since_unix":0,"last_heartbeat_unix":18446744073709551615,"error":"timeout"})"),
       rendezvous(
           R"({"enabled":false,"server":"rv:1","state":"error","registered_since_unix":0,"last_heartbeat_unix":18446744073709551615,"error":"timeout"})")},
      {rendezvous(R"({"enabled":true,"state":"Registered"})"), "unmatched_name", "",
       "`off`, `connecting`, `registered`, `error`"},
      {rendezvous(R"({"enabled":true,"state":"paused"})"), "unmatched_name"},
      {rendezvous(R"({"enabled":true,"state":"error","error":"refused"})"), "unmatched_name", "",
       "`connect_failed`, `tls`, `rejected`, `timeout`"},
      {rendezvous(R"([true,null,"registered",null,null,null])"), rendezvous(kRendezvousOn)},
      {rendezvous(R"([true,null,"registered",null,null])"), "invalid_length", "",
       "struct Rendezvous with 6 elements"},
      {rendezvous(R"([true,null,"registered",null,null,null,null])"), "surplus_elements"},
      {rendezvous(R"("registered")"), "invalid_type", "", "struct Rendezvous"},
      {rendezvous("1"), "invalid_type", "", "struct Rendezvous"},
      {rendezvous("true"), "invalid_type"},
      {rendezvous("null"), "invalid_type"},
      {R"({"type":"RendezvousChanged"})", "missing_member", "", "`rendezvous`"},
      // Client.
      {client_connected(
           R"({"session":5,"client_fingerprint":"fp","path":"relay","since_unix":1,"duration_s":2})"),
       client_connected(kClient)},
      {client_connected(
           R"({"session":5,"client_fingerprint":"fp","path":"direct","peer_ip":"10.0.0.2","since_unix":1,"duration_s":2})"),
       client_connected(
           R"({"session":5,"client_fingerprint":"fp","path":"direct","peer_ip":"10.0.0.2","since_unix":1,"duration_s":2})")},
      {client_connected(R"({"session":5,"client_fingerprint":"fp","path":"relay","duration_s":2})"),
       "missing_member", "", "`since_unix`"},
      {client_connected(R"({"client_fingerprint":"fp","path":"relay"})"), "missing_member", "",
       "`session`"},
      {client_connected(R"([5,"fp","relay",null,1,2])"), client_connected(kClient)},
      {client_connected(R"([5,"fp","relay",null,1])"), "invalid_length", "",
       "struct Client with 6 elements"},
      {client_connected(R"([5,"fp","relay",null,1,2,3])"), "surplus_elements"},
      {client_connected(R"([5,"fp","Relay",null,1,2])"), "unmatched_name", "", "`direct`, `relay`"},
      {client_connected(R"([-5,"fp","relay",null,1,2])"), "invalid_value"},
      {client_connected(R"([5,null,"relay",null,1,2])"), "invalid_type"},
      {R"({"type":"ClientConnected"})", "missing_member", "", "`client`"},
      // Permissions: downloads defaulted to none, the array form of 2 or 3.
      {status(R"(,"permissions":{"screen_recording":"granted","accessibility":"denied"})"),
       status_written(R"(,"permissions":{"screen_recording":"granted","accessibility":"denied"})")},
      {status(R"(,"permissions":["granted","denied"])"),
       status_written(R"(,"permissions":{"screen_recording":"granted","accessibility":"denied"})")},
      {status(R"(,"permissions":["granted","denied","not_determined"])"),
       status_written(
           R"(,"permissions":{"screen_recording":"granted","accessibility":"denied","downloads":"not_determined"})")},
      {status(R"(,"permissions":["granted"])"), "invalid_length", "",
       "struct Permissions with 3 elements"},
      {status(R"(,"permissions":["granted","denied","unknown","denied"])"), "surplus_elements"},
      {status(R"(,"permissions":{"screen_recording":"granted"})"), "missing_member", "",
       "`accessibility`"},
      {status(R"(,"permissions":{"screen_recording":"granted","accessibility":"allowed"})"),
       "unmatched_name", "", "`unknown`, `not_determined`, `denied`, `granted`"},
      // Encoder: five free texts, chroma defaulted to "" when absent but never null.
      {status(R"(,"encoder":)" + kEncoder), status_written(R"(,"encoder":)" + kEncoder)},
      {status(R"(,"encoder":{"backend":"b","codec":"c","adapter":"a","note":"n","chroma":null})"),
       "invalid_type"},
      {status(R"(,"encoder":["b","c","a","n","avc444"])"),
       status_written(
           R"(,"encoder":{"backend":"b","codec":"c","adapter":"a","note":"n","chroma":"avc444"})")},
      {status(R"(,"encoder":["b","c","a","n"])"), status_written(R"(,"encoder":)" + kEncoder)},
      {status(R"(,"encoder":["b","c","a"])"), "invalid_length", "",
       "struct Encoder with 5 elements"},
      {status(R"(,"encoder":{"backend":"b","codec":"c","adapter":"a"})"), "missing_member", "",
       "`note`"},
      {status(R"(,"encoder":{"backend":1,"codec":"c","adapter":"a","note":"n"})"), "invalid_type"},
      // Status: object form only, id, direct, pin_set and clients required.
      {status(), status_written()},
      {status(R"(,"service":null,"identity":null,"listen":null,"rendezvous":null,"agent":null)"),
       status_written()},
      {status(R"(,"mode":null,"permissions":null,"encoder":null,"uptime":{"x":[1]})"),
       status_written()},
      {status(R"(,"listen":"")"),
       R"({"type":"Status","id":1,"service":null,"identity":null,"listen":"","direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"listen":5)"), "invalid_type"},
      {R"({"type":"Status","id":1,"direct":false,"pin_set":false,"clients":null})", "invalid_type"},
      {R"({"type":"Status","id":1,"direct":false,"pin_set":false})", "missing_member", "",
       "`clients`"},
      {R"({"type":"Status","id":1,"direct":null,"pin_set":false,"clients":[]})", "invalid_type"},
      {R"({"type":"Status","id":1,"direct":false,"pin_set":1,"clients":[]})", "invalid_type"},
      {R"({"type":"Status","direct":false,"pin_set":false,"clients":[]})", "missing_member", "",
       "`id`"},
      {R"({"type":"Status","id":4294967296,"direct":false,"pin_set":false,"clients":[]})",
       "invalid_value"},
      {R"({"type":"Status","id":-1,"direct":false,"pin_set":false,"clients":[]})", "invalid_value"},
      {R"({"type":"Status","id":1.0,"direct":false,"pin_set":false,"clients":[]})", "invalid_type"},
      {R"(["Status",1,null,null,null,false,null,null,false,[]])", "invalid_type", "",
       "struct variant Reply::Status"},
      {status(R"(,"clients":[)" + kClient + R"(,{"session":6}])"), "duplicate_member",
       "missing_member"},
      {R"({"type":"Status","id":1,"direct":false,"pin_set":false,"clients":[)" + kClient +
           R"(,{"session":6}]})",
       "missing_member"},
      {status(R"(,"agent":{"state":"none"},"agent":{"session":2,"state":"running"})"),
       "duplicate_member",
       status_with(R"("rendezvous":null,"agent":{"session":2,"state":"running"})")},
      // Service, Identity and Agent.
      {status(
           R"(,"service":{"version":"v","pid":4294967295,"started_unix":0,"uptime_s":18446744073709551615})"),
       R"({"type":"Status","id":1,"service":{"version":"v","pid":4294967295,"started_unix":0,"uptime_s":18446744073709551615},"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"service":{"version":"v","pid":1,"started_unix":0,"uptime_s":0,"build":null})"),
       R"({"type":"Status","id":1,"service":{"version":"v","pid":1,"started_unix":0,"uptime_s":0},"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"service":["v",1,0,0,"b"])"),
       R"({"type":"Status","id":1,"service":{"version":"v","pid":1,"started_unix":0,"uptime_s":0,"build":"b"},"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"service":["v",1,0,0])"),
       R"({"type":"Status","id":1,"service":{"version":"v","pid":1,"started_unix":0,"uptime_s":0},"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"service":["v",1,0])"), "invalid_length", "", "struct Service with 5 elements"},
      {status(R"(,"service":{"pid":1,"started_unix":0,"uptime_s":0})"), "missing_member", "",
       "`version`"},
      {status(R"(,"service":{"version":"v","pid":4294967296,"started_unix":0,"uptime_s":0})"),
       "invalid_value"},
      {status(R"(,"identity":["dev","fp"])"),
       R"({"type":"Status","id":1,"service":null,"identity":{"device_id":"dev","fingerprint":"fp"},"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {status(R"(,"identity":{"device_id":"dev"})"), "missing_member", "", "`fingerprint`"},
      {status(R"(,"agent":{"state":"running"})"),
       status_with(R"("rendezvous":null,"agent":{"session":null,"state":"running"})")},
      {status(R"(,"agent":{"session":1,"state":{"restarting":null}})"),
       status_with(R"("rendezvous":null,"agent":{"session":1,"state":"restarting"})")},
      {status(R"(,"agent":[null,"starting"])"),
       status_with(R"("rendezvous":null,"agent":{"session":null,"state":"starting"})")},
      {status(R"(,"agent":["running"])"), "invalid_type"},
      {status(R"(,"agent":{"session":1})"), "missing_member", "", "`state`"},
      {status(R"(,"agent":{"state":"Running"})"), "unmatched_name", "",
       "`none`, `starting`, `running`, `restarting`"},
      {status(R"(,"agent":{"state":"stopped"})"), "unmatched_name"},
      {status(R"(,"mode":"app")"), status_written(R"(,"mode":"app")")},
      {status(R"(,"mode":{"app":{}})"), status_written(R"(,"mode":"app")")},
      {status(R"(,"mode":"App")"), "unmatched_name"},
      // Config, ConfigApplied, ConfigChanged: every field required, none nullable.
      {config, config},
      {R"({"type":"Config","id":2,"revision":"r","values":{"b":null,"a":[1,[2]],"c":{"d":{}},"a":-1.5},"overridden":["b"],"live_keys":[],"pin_set":true})",
       R"({"type":"Config","id":2,"revision":"r","values":{"a":-1.5,"b":null,"c":{"d":{}}},"overridden":["b"],"live_keys":[],"pin_set":true})"},
      {R"({"type":"Config","id":2,"revision":"","values":{},"overridden":[],"live_keys":[]})",
       "missing_member", "", "`pin_set`"},
      {R"({"type":"Config","id":2,"revision":"","overridden":[],"live_keys":[]})", "missing_member",
       "", "`values`"},
      {R"({"type":"Config","id":2,"revision":"","values":[],"overridden":[],"live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":"","values":"x","overridden":[],"live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":"","values":null,"overridden":[],"live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":"","values":{},"overridden":null,"live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":"","values":{},"overridden":[],"live_keys":["a",1],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":"","values":{},"overridden":"a","live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":2,"revision":null,"values":{},"overridden":[],"live_keys":[],"pin_set":false})",
       "invalid_type"},
      {R"({"type":"Config","id":4294967296,"revision":"","values":{},"overridden":[],"live_keys":[],"pin_set":false})",
       "invalid_value"},
      {R"(["Config",2,"",{},[],[],false])", config},
      {changed, changed},
      {R"({"type":"ConfigChanged","id":9,"revision":"r","keys":["a","a"],"pin_set":true})",
       changed},
      {R"({"type":"ConfigChanged","revision":"r","pin_set":true})", "missing_member", "", "`keys`"},
      {R"({"type":"ConfigChanged","revision":"r","keys":["a"],"pin_set":1})", "invalid_type"},
      {R"({"type":"ConfigChanged","revision":"r","keys":["a"],"pin_set":"true"})", "invalid_type"},
      {R"({"type":"ConfigChanged","revision":"r","keys":["a"],"pin_set":null})", "invalid_type"},
      {R"(["ConfigChanged","r",["a","a"],true])", changed},
      {R"(["ConfigChanged","r",["a"]])", "invalid_length", "",
       "struct variant Reply::ConfigChanged with 3 elements"},
      {R"(["ConfigChanged","r",["a"],true,1])", "surplus_elements"},
      {applied, applied},
      {R"({"type":"ConfigApplied","id":3,"revision":"r","applied_live":[],"restart_required":[],"overridden":["x"],"values":{"a":1}})",
       applied},
      {R"({"type":"ConfigApplied","id":3,"revision":"r","applied_live":[],"restart_required":[]})",
       "missing_member", "", "`overridden`"},
      {R"({"type":"ConfigApplied","id":-1,"revision":"r","applied_live":[],"restart_required":[],"overridden":[]})",
       "invalid_value"},
      // Disconnected and PinSet.
      {pin_set + "7}", pin_set + "7}"},
      {R"({"type":"PinSet","id":7,"pin":"123456","x":{"y":[null]}})", pin_set + "7}"},
      {R"({"type":"PinSet"})", "missing_member", "", "`id`"},
      {pin_set + "null}", "invalid_type"},
      {pin_set + R"("7"})", "invalid_type"},
      {pin_set + "7.0}", "invalid_type"},
      {pin_set + "1," + R"("id":2})", "duplicate_member", pin_set + "2}"},
      {R"(["PinSet",7,8])", "surplus_elements"},
      {R"({"type":"Disconnected"})", "missing_member", "", "`id`"},
      {R"({"type":"Disconnected","id":1})", "missing_member", "", "`session`"},
      {R"({"type":"Disconnected","id":4294967295,"session":18446744073709551615})",
       R"({"type":"Disconnected","id":4294967295,"session":18446744073709551615})"},
      {R"({"type":"Disconnected","id":4294967296,"session":1})", "invalid_value"},
      {R"({"type":"Disconnected","id":-1,"session":1})", "invalid_value"},
      {R"({"type":"Disconnected","id":1,"session":-1})", "invalid_value"},
      {R"(["Disconnected",1])", "invalid_length", "",
       "struct variant Reply::Disconnected with 2 elements"},
      // ClientDisconnected and PinAttemptsFailed.
      {R"({"type":"ClientDisconnected","session":9,"reason":"client"})",
       R"({"type":"ClientDisconnected","session":9,"reason":"client"})"},
      {R"({"type":"ClientDisconnected","session":9,"reason":{"timeout":null}})",
       R"({"type":"ClientDisconnected","session":9,"reason":"timeout"})"},
      {R"({"type":"ClientDisconnected","reason":{"timeout":{}},"session":9})",
       R"({"type":"ClientDisconnected","session":9,"reason":"timeout"})"},
      {R"({"type":"ClientDisconnected","session":9,"reason":{"timeout":0}})", "invalid_type"},
      {R"({"type":"ClientDisconnected","session":9,"reason":{}})", "invalid_value"},
      {R"({"type":"ClientDisconnected","session":9,"reason":{"host":null,"error":null}})",
       "invalid_value"},
      {R"({"type":"ClientDisconnected","session":9,"reason":"Client"})", "unmatched_name", "",
       "`client`, `host`, `timeout`, `error`, `shutdown`"},
      {R"({"type":"ClientDisconnected","session":9,"reason":3})", "invalid_type"},
      {R"({"type":"ClientDisconnected","session":9,"reason":null})", "invalid_type"},
      {R"({"type":"ClientDisconnected"})", "missing_member", "", "`session`"},
      {R"({"type":"PinAttemptsFailed","failed":0,"locked":false})",
       R"({"type":"PinAttemptsFailed","failed":0,"locked":false})"},
      {R"({"type":"PinAttemptsFailed","failed":0,"locked":1})", "invalid_type"},
      {R"({"type":"PinAttemptsFailed","failed":0,"locked":"false"})", "invalid_type"},
      {R"({"type":"PinAttemptsFailed","failed":3.5,"locked":false})", "invalid_type"},
      {R"({"type":"PinAttemptsFailed"})", "missing_member", "", "`failed`"},
      {R"(["PinAttemptsFailed",3,true])",
       R"({"type":"PinAttemptsFailed","failed":3,"locked":true})"},
      {R"(["PinAttemptsFailed",3])", "invalid_length", "",
       "struct variant Reply::PinAttemptsFailed with 2 elements"},
      // Host component events and received files.
      {R"({"type":"EncoderChanged"})", R"({"type":"EncoderChanged","encoder":null})"},
      {R"({"type":"EncoderChanged","encoder":null})",
       R"({"type":"EncoderChanged","encoder":null})"},
      {R"({"type":"EncoderChanged","encoder":)" + kEncoder + "}",
       R"({"type":"EncoderChanged","encoder":)" + kEncoder + "}"},
      {R"({"type":"EncoderChanged","encoder":{"backend":"x","codec":"","adapter":"","note":""},"encoder":)" +
           kEncoder + "}",
       "duplicate_member", R"({"type":"EncoderChanged","encoder":)" + kEncoder + "}"},
      {R"(["EncoderChanged"])", "invalid_length", "",
       "invalid length 0, expected struct variant Reply::EncoderChanged with 1 element"},
      {R"(["EncoderChanged",null])", R"({"type":"EncoderChanged","encoder":null})"},
      {R"({"type":"AgentChanged"})", "missing_member", "", "`agent`"},
      {R"({"type":"AgentChanged","agent":null})", "invalid_type"},
      {R"({"type":"AgentChanged","agent":[3,"running"]})",
       R"({"type":"AgentChanged","agent":{"session":3,"state":"running"}})"},
      {R"({"type":"RendezvousChanged","rendezvous":null})", "invalid_type"},
      {files, files},
      {R"({"bytes":2048,"x":{"session":1},"files":1,"items":1,"name":"report","job":7,"session":3,"type":"FilesReceived","y":5})",
       files},
      {R"({"type":"FilesReceived","session":3,"job":7,"name":"","items":4294967295,"files":0,"bytes":18446744073709551615})",
       R"({"type":"FilesReceived","session":3,"job":7,"name":"","items":4294967295,"files":0,"bytes":18446744073709551615})"},
      {R"({"type":"FilesReceived","session":3,"job":7,"name":"","items":4294967296,"files":0,"bytes":0})",
       "invalid_value"},
      {R"({"type":"FilesReceived","session":-1,"job":7,"name":"","items":1,"files":0,"bytes":0})",
       "invalid_value"},
      {R"({"type":"FilesReceived","session":3,"job":1.0,"name":"","items":1,"files":0,"bytes":0})",
       "invalid_type"},
      {R"({"type":"FilesReceived","session":3,"job":"7","name":"","items":1,"files":0,"bytes":0})",
       "invalid_type"},
      {R"({"type":"FilesReceived","session":3,"name":"","items":1,"files":0})", "missing_member",
       "", "`job`"},
      {R"({"type":"FilesReceived","Session":3,"job":7,"name":"","items":1,"files":0,"bytes":0})",
       "missing_member", "", "`session`"},
      {R"(["FilesReceived",3,7,"report",1,1,2048])", files},
      {R"(["FilesReceived",3,7,"report",1,1])", "invalid_length", "",
       "invalid length 5, expected struct variant Reply::FilesReceived with 6 elements"},
  });
}

// What the fixtures' replies come back as: the status's clients in the order the host writes
// them, and no request name (which the host keeps for its log and never sends).
Reply as_written(Reply r) {
  // The reply came in by value, so the fixture keeps its own order. The sort is stable: clients
  // with equal session numbers stay in the order in which they were given.
  if (auto* s = std::get_if<Status>(&r))
    std::ranges::stable_sort(s->report.clients, {}, [](const Client& c) { return c.session; });
  // The decoded record can't hold a name that was never sent; without the reset a correctly
  // decoded error would compare unequal.
  if (auto* e = std::get_if<ErrorRecord>(&r)) e->request_name.reset();
  return r;
}

// Checks whole replies for equality, where the row tests compare their written form. Each fixture
// takes three ways back: from its text, from its parsed value, and through a complete frame.
TEST(ControlReplyDecode, EveryWrittenReplyDecodesEqualThroughBothEntryPoints) {
  for (const auto& golden : fixtures::reply_goldens()) {
    // Only the expected reply is adjusted. The encoder further down gets the fixture as it stands,
    // so the order of clients and the dropped request name are the encoder's own work.
    const Reply want = as_written(golden.reply);
    const auto text = deserialize_reply(golden.text);
    // Must stop the test on failure, because `*text` is read next and an expected without a value
    // may not be dereferenced.
    ASSERT_TRUE(text) << golden.text << "\n" << text.error().diagnostic;
    EXPECT_TRUE(*text == want) << golden.text;
    // Parsed afresh from the text, since the decoder below consumes the value it is given.
    auto parsed = parse_json_text(golden.text);
    ASSERT_TRUE(parsed);
    const auto value = deserialize_reply_value(std::move(*parsed));
    ASSERT_TRUE(value) << golden.text << "\n" << value.error().diagnostic;
    EXPECT_TRUE(*value == want) << golden.text;
    // The frame the host sends, read the way the control client reads it.
    auto frame = encode_control_frame(golden.reply);
    ASSERT_TRUE(frame);
    // decode_frame_body takes the body alone, so the four bytes of the length prefix are skipped
    // here; leaving them in would make the body invalid JSON.
    auto body = decode_frame_body(std::span(*frame).subspan(4));
    ASSERT_TRUE(body);
    // The value entry point is the one used for frames, so this path has no position to report and
    // would accept a repeated member as its last value.
    const auto framed = deserialize_reply_value(std::move(*body));
    ASSERT_TRUE(framed);
    EXPECT_TRUE(*framed == want) << golden.text;
    // Comes last because the body was decoded from a span over this buffer, which has to stay
    // intact until then.
    wipe_and_free_bytes(*frame);
  }
}

// A position exists only while the text is being read. The same faulty reply is decoded both ways
// to show that the text entry point reports line and column, while the value entry point reports
// the kind of fault without them.
TEST(ControlReplyDecode, TextFailuresTellWhereAndParsedOnesDoNot) {
  // The line break inside the object puts the fault on the second line, so a reader that counted
  // from the start of the text alone would give a wrong place.
  const auto bad_id = deserialize_reply("{\"type\":\"Subscribed\",\n  \"id\":-1}");
  ASSERT_FALSE(bad_id);
  EXPECT_NE(bad_id.error().diagnostic.find("line 2 column 9"), std::string::npos)
      << bad_id.error().diagnostic;
  const auto cut = deserialize_reply("{\"type\":\n\n\"Subscr");
  ASSERT_FALSE(cut);
  // An unfinished text must not be reported as an unmatched name or a missing member.
  EXPECT_EQ(cut.error().kind, ReplyDecodeError::Kind::Syntax);
  EXPECT_NE(cut.error().diagnostic.find("line 3"), std::string::npos) << cut.error().diagnostic;
  // Parsing succeeds, because -1 is valid JSON; the fault lies in the range of the id and shows up
  // only when the value is decoded.
  auto parsed = parse_json_text("{\"type\":\"Subscribed\",\n  \"id\":-1}");
  ASSERT_TRUE(parsed);
  const auto value = deserialize_reply_value(std::move(*parsed));
  ASSERT_FALSE(value);
  // The kind is the one a negative id gives through the text entry point too, so callers can act
  // on it without knowing which way the reply came.
  EXPECT_EQ(value.error().kind, ReplyDecodeError::Kind::InvalidValue);
  // Searches for the bare word `line`, so any mention of a position fails the check, whatever its
  // numbers.
  EXPECT_EQ(value.error().diagnostic.find("line"), std::string::npos) << value.error().diagnostic;
}

}  // namespace
}  // namespace zv::control
