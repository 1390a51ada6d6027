#include <gtest/gtest.h>

#include "lib/cli.hpp"
#include "lib/host_error.hpp"

namespace zv::host {
namespace {

Cli scan_ok(std::vector<std::string> args) {
  auto r = scan_cli(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << e->text;
    return {};
  }
  return std::get<Cli>(r);
}

TEST(CliScan, EmptyCommandLineIsTheInteractiveHost) {
  const Cli cli = scan_ok({});
  EXPECT_FALSE(cli.listen || cli.config || cli.codec || cli.fps || cli.purge_data || cli.start_type);
  EXPECT_FALSE(cli.set_pin || cli.install || cli.agent || cli.app_host || cli.csv_summary_only);
}

TEST(CliScan, AcceptedValues) {
  Cli cli = scan_ok({"--codec", "HEVC", "--encoder=NVENC", "--slice-output", " Subframe ", "--display", "255",
                     "--port", "0", "--slices", "9", "--listen", "[::]:47989", "--seconds", "18446744073709551615",
                     "--csv-summary-only", "--install", "--start-type", "demand"});
  EXPECT_EQ(cli.codec, "hevc");
  EXPECT_EQ(cli.encoder, "nvenc");
  EXPECT_EQ(cli.slice_output, "subframe");
  EXPECT_EQ(cli.display, 255);
  EXPECT_EQ(cli.port, 0);
  EXPECT_EQ(cli.slices, 9);  // range 4..=8 is the configuration's business
  EXPECT_EQ(cli.listen, SocketAddress{"[::]:47989"});
  EXPECT_EQ(cli.seconds, 18446744073709551615ULL);
  EXPECT_TRUE(cli.csv_summary_only);
  EXPECT_EQ(cli.start_type, ServiceStartType::Demand);
  cli = scan_ok({"--codec", " h264\t", "--encoder", "software", "--set-pin", "--pin-stdin", "--port", "65535"});
  EXPECT_EQ(cli.codec, "h264");
  EXPECT_EQ(cli.encoder, "software");
  EXPECT_TRUE(cli.pin_stdin);
  EXPECT_EQ(cli.port, 65535);
  // Options without their mode are accepted; only that mode reads them.
  cli = scan_ok({"--port", "1", "--display-name", "x", "--session", "4294967295", "--pipe", "p", "--pin", "12"});
  EXPECT_EQ(cli.session, 4294967295u);
}

TEST(SocketAddressText, StandardForms) {
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {{"0.0.0.0:47990", "0.0.0.0:47990"}, {"[::]:47989", "[::]:47989"}, {"[0:0::1]:1", "[::1]:1"},
            {"192.168.1.20:65535", "192.168.1.20:65535"}};
  for (const auto& c : ok) {
    auto a = parse_socket_address(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->text, c.out);
  }
  for (const char* bad : {"localhost:47989", "47989", "1.2.3:4", "1.2.3.4", "1.2.3.4:65536", "::1:80", "[::1]80",
                          "01.2.3.4:5", "1.2.3.4:"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv::host
