// The control protocol's values as Corvane reads and writes them: the readers of the host's
// enumerations and viewer records on parsed frames (a failure fails the whole reply), and the
// encoding of a request, whose PIN lives only in the one text buffer and the frame.
#include <gtest/gtest.h>

#include <string>

#include "zv/control/frame.hpp"
#include "zv/control/json_reader.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace corvane::control {
namespace {

namespace ctl = zv::control;

// The reply of one frame text, read the way the control client reads a frame: parsed first
// (last of a repeated name, members by name), then decoded from the value.
std::expected<ctl::Reply, ctl::ReplyDecodeError> reply_of(std::string_view text) {
  auto value = ctl::parse_json_text(text);
  if (!value) return std::unexpected(ctl::ReplyDecodeError{});
  return ctl::deserialize_reply_value(std::move(*value));
}

std::string level_frame(std::string_view level) {
  return R"({"type":"HelloAck","id":1,"proto":1,"service_version":"0.4.33","caller_session":1,"level":)" +
         std::string(level) + "}";
}
std::string rendezvous_frame(std::string_view state) {
  return R"({"type":"RendezvousChanged","rendezvous":{"enabled":true,"state":)" +
         std::string(state) + "}}";
}
std::string agent_frame(std::string_view state) {
  return R"({"type":"AgentChanged","agent":{"session":null,"state":)" + std::string(state) + "}}";
}
std::string reason_frame(std::string_view reason) {
  return R"({"type":"ClientDisconnected","session":4,"reason":)" + std::string(reason) + "}";
}
std::string client_frame(std::string_view client) {
  return R"({"type":"ClientConnected","client":)" + std::string(client) + "}";
}
std::string text_of(const ctl::WipedBytes& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4);
}

TEST(ControlValueReaders, EnumerationsAndViewerRecords) {
  const struct {
    std::string frame;
    bool ok;
  } cases[] = {
      {level_frame(R"("t1")"), true},
      {level_frame(R"({"t2":null})"), true},
      {level_frame(R"("T1")"), false},  // words are compared byte for byte
      {level_frame(R"(" t1")"), false},
      {level_frame("2"), false},  // an index is no word
      {level_frame("null"), false},
      {rendezvous_frame(R"({"registered":null})"), true},
      {rendezvous_frame(R"({"registered":{}})"), true},
      {rendezvous_frame(R"({"registered":false})"), false},
      {rendezvous_frame(R"({"registered":{"a":1}})"), false},
      {rendezvous_frame(R"({"off":null,"error":null})"), false},
      {rendezvous_frame("{}"), false},
      {rendezvous_frame(R"(["off"])"), false},
      {agent_frame(R"("restarting")"), true},
      {agent_frame(R"({"running":{}})"), true},
      {agent_frame(R"("Running")"), false},
      {reason_frame(R"("shutdown")"), true},
      {reason_frame(R"({"timeout":null})"), true},
      {reason_frame(R"("kicked")"), false},
      {reason_frame("true"), false},
      // Viewer records: the object form, extra members skipped, peer_ip null or absent.
      {client_frame(R"({"session":3,"client_fingerprint":"fp","path":"relay","peer_ip":null,)"
                    R"("since_unix":1,"duration_s":2})"),
       true},
      {client_frame(R"({"session":3,"client_fingerprint":"fp","path":"direct","since_unix":1,)"
                    R"("duration_s":2,"note":[1,2]})"),
       true},
      {client_frame(R"({"session":18446744073709551615,"client_fingerprint":"fp",)"
                    R"("path":{"direct":null},"since_unix":0,"duration_s":0})"),
       true},
      {client_frame(R"({"session":3,"client_fingerprint":"fp","since_unix":1,"duration_s":2})"),
       false},
      {client_frame(R"({"session":-1,"client_fingerprint":"fp","path":"direct","since_unix":1,)"
                    R"("duration_s":2})"),
       false},
      {client_frame(R"({"session":3.0,"client_fingerprint":"fp","path":"direct",)"
                    R"("since_unix":1,"duration_s":2})"),
       false},
      {client_frame(R"({"session":3e0,"client_fingerprint":"fp","path":"direct",)"
                    R"("since_unix":1,"duration_s":2})"),
       false},
      {client_frame(R"({"session":18446744073709551616,"client_fingerprint":"fp",)"
                    R"("path":"direct","since_unix":1,"duration_s":2})"),
       false},
      {client_frame(R"({"session":3,"client_fingerprint":7,"path":"direct","since_unix":1,)"
                    R"("duration_s":2})"),
       false},
      // The array form: exactly six elements, peer_ip null but present.
      {client_frame(R"([3,"fp","relay",null,1,2])"), true},
      {client_frame(R"([3,"fp","relay","10.0.0.2",1,2])"), true},
      {client_frame(R"([3,"fp","relay",null,1])"), false},
      {client_frame(R"([3,"fp","relay",null,1,2,0])"), false},
      {client_frame(R"("fp")"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_of(c.frame).has_value(), c.ok) << c.frame;

  // What the readers produce: the index of the word, and the record's members.
  auto level = reply_of(level_frame(R"({"t1":{}})"));
  ASSERT_TRUE(level);
  EXPECT_EQ(std::get<ctl::HelloAck>(*level).level, ctl::AccessLevel::T1);
  auto agent = reply_of(agent_frame(R"({"running":null})"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(std::get<ctl::AgentChanged>(*agent).agent.state, ctl::AgentState::Running);
  auto client = reply_of(client_frame(R"([7,"ZV1-F","relay",null,11,12])"));
  ASSERT_TRUE(client);
  const ctl::Client& c = std::get<ctl::ClientConnected>(*client).client;
  EXPECT_EQ(c.session, 7u);
  EXPECT_EQ(c.client_fingerprint, "ZV1-F");
  EXPECT_EQ(c.path, ctl::ClientPath::Relay);
  EXPECT_FALSE(c.peer_ip.has_value());
  EXPECT_EQ(c.since_unix, 11u);
  EXPECT_EQ(c.duration_s, 12u);
}

// The frame of a request with a PIN: the 65536-byte text buffer, allocated before the first
// member, and the frame are the only memory the encoder takes, and the buffer goes zeroed.
TEST(ControlRequestFields, APinGoesOnlyIntoTheTextBufferAndTheFrame) {
  using namespace zv::testing;
  const ctl::Request request = ctl::SetPin{4, ctl::SecretText("12\"34\\56\n")};
  watch_allocations_of(ctl::kMaxFrameBody);
  g_allocations = 0;
  g_counting = true;
  auto frame = ctl::serialize_request(request);
  g_counting = false;
  const std::size_t allocations = g_allocations;
  const WatchedBlocks buffer = watched_blocks();
  watch_allocations_of(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(allocations, 2u) << "the text buffer and the frame";
  EXPECT_EQ(buffer.allocated, 1u);
  EXPECT_EQ(buffer.freed, 1u);
  EXPECT_EQ(buffer.freed_dirty, 0u) << "the text buffer is zeroed over its whole capacity";
  EXPECT_EQ(text_of(*frame), R"({"type":"SetPin","id":4,"pin":"12\"34\\56\n"})");
  EXPECT_EQ(frame->capacity(), frame->size());
  ctl::wipe_and_free_bytes(*frame);

  // Numbers of every width are formatted without a string of their own.
  const ctl::Request numbers = ctl::DisconnectClient{4294967295u, 18446744073709551615u};
  g_allocations = 0;
  g_counting = true;
  auto other = ctl::serialize_request(numbers);
  g_counting = false;
  EXPECT_EQ(g_allocations, 2u);
  ASSERT_TRUE(other);
  EXPECT_EQ(text_of(*other),
            R"({"type":"DisconnectClient","id":4294967295,"session":18446744073709551615})");
}

TEST(ControlRequestFields, SetValuesKeepTheirKindsAndSigns) {
  ctl::SetConfig edit{12, "r1", {}, {}};
  edit.set["b"] = -5;
  edit.set["a"] = 30.0;
  edit.set["c"] = 0.1;
  edit.set["d"] = 1e300;
  edit.set["e"] = -9223372036854775807LL - 1;
  auto frame = ctl::serialize_request(edit);
  ASSERT_TRUE(frame);
  EXPECT_EQ(text_of(*frame),
            R"({"type":"SetConfig","id":12,"base_revision":"r1","set":{"a":30.0,"b":-5,"c":0.1,)"
            R"("d":1e+300,"e":-9223372036854775808},"unset":[]})");
}

}  // namespace
}  // namespace corvane::control
