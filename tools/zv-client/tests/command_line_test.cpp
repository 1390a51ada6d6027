// The viewer's command line: what the desktop application sends is taken, everything else is
// refused the way the application recognises (a first line "error: …", exit status 2).
#include <gtest/gtest.h>

#include "zv/standin/command_line.hpp"

namespace zv::standin {
namespace {

// A fingerprint the parser accepts, for tests where the key itself is not the point.
constexpr const char* kKey = "ZV1-7KA9-PTH0-KF0X-00D1-FGW9-Z175-5RP8-5HQ4";

// Covers both ways to name a host: directly by address, and by server together with an ID.
TEST(StandinCommandLine, TheApplicationsArgumentListsAreTaken) {
  auto a = parse_client_args({"--connect", "10.0.0.5:47989", "--fingerprint", kKey,
                              "--non-interactive", "--local-cursor", "--replace-fingerprint", kKey,
                              "--shell", "--present", "borderless", "--csv", "/tmp/x"});
  // An ASSERT rather than an EXPECT, because the lines below dereference the result; on failure
  // the parser's own text is printed.
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->connect, "10.0.0.5:47989");
  EXPECT_EQ(a->fingerprint, kKey);
  EXPECT_EQ(a->replace_fingerprint, kKey);
  EXPECT_TRUE(a->non_interactive && a->local_cursor && a->shell);
  EXPECT_EQ(a->present, Present::Borderless);
  EXPECT_EQ(a->csv, std::filesystem::path("/tmp/x"));

  auto id = parse_client_args({"--server", "rdv.example:7301", "--id", "123456789",
                               "--non-interactive", "--shell", "--present", "windowed"});
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(id->server, "rdv.example:7301");
  EXPECT_EQ(id->id, "123456789");
  // connect has to stay empty on the ID route, so that a caller can tell the two routes apart.
  EXPECT_FALSE(id->connect);
  // An IPv6 address in brackets: only the last colon counts; a port with its plus sign.
  EXPECT_TRUE(parse_client_args({"--connect", "[::1]:+443"}));
}

// Each row pairs an argument list with the exact first line of its refusal. Changing a message in
// the parser means changing it here too.
TEST(StandinCommandLine, RefusalsNameTheirArgument) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  // The rows sit close to the limits. Ports 0 and 65536 lie just outside the valid range.
  // "12345678" is one digit short, while "12345678a" has nine characters but not nine digits.
  // Repeating --connect and combining it with --server are separate errors, and an ID without a
  // server counts as a missing argument.
  const Case cases[] = {
      {{"--connect", "h:1", "--verbose"}, "error: unexpected argument '--verbose' found"},
      {{"h:1"}, "error: unexpected argument 'h:1' found"},
      {{"--connect"}, "error: a value is required for '--connect <ADDR>' but none was supplied"},
      {{"--connect", "h:1", "--present", "full"},
       "error: invalid value 'full' for '--present <MODE>'"},
      {{"--server", "s:1", "--id", "12345678"},
       "error: invalid value '12345678' for '--id <ID>': expected nine digits"},
      {{"--server", "s:1", "--id", "12345678a"},
       "error: invalid value '12345678a' for '--id <ID>': expected nine digits"},
      {{"--connect", "h"}, "error: invalid value 'h' for '--connect <ADDR>': expected HOST:PORT"},
      {{"--connect", "h:0"},
       "error: invalid value 'h:0' for '--connect <ADDR>': expected HOST:PORT"},
      {{"--connect", "h:65536"},
       "error: invalid value 'h:65536' for '--connect <ADDR>': expected HOST:PORT"},
      {{"--connect", "h:1", "--fingerprint", "ZV1-"},
       "error: invalid value 'ZV1-' for '--fingerprint <FINGERPRINT>': not a host key fingerprint"},
      {{"--connect", "h:1", "--connect", "h:2"},
       "error: the argument '--connect <ADDR>' cannot be used multiple times"},
      {{"--connect", "h:1", "--server", "s:1"},
       "error: the argument '--connect <ADDR>' cannot be used with '--server <SERVER>'"},
      {{"--non-interactive"}, "error: the following required arguments were not provided:"},
      {{"--id", "123456789"}, "error: the following required arguments were not provided:"},
  };
  for (const auto& c : cases) {
    auto r = parse_client_args(c.args);
    ASSERT_FALSE(r) << c.first_line;
    // Only the text before the first line break is compared, so the lines after it may change
    // freely. If there is no line break, find returns npos and substr yields the whole text.
    EXPECT_EQ(r.error().text.substr(0, r.error().text.find('\n')), c.first_line);
  }
}

TEST(StandinCommandLine, AnOlderViewerDoesNotKnowTheShellFlag) {
  // With refuse_shell set, --shell must be refused in the same words as an argument the parser has
  // never heard of.
  auto r = parse_client_args({"--connect", "h:1", "--shell"}, /*refuse_shell=*/true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("error: unexpected argument '--shell' found"));
  // The counterpart: refuse_shell alone does not make an otherwise valid list fail.
  EXPECT_TRUE(parse_client_args({"--connect", "h:1"}, true));
}

}  // namespace
}  // namespace zv::standin
