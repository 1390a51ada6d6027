/*
 * Checks the path from command-line words to configuration: scan_cli turns the arguments into a
 * Cli, and cli_config_layer turns that into a partial configuration holding just the keys that
 * were given. The scanning tests look at presence, spelling and number limits. The layer tests
 * look at where values land and how the layer behaves when applied over an already resolved
 * configuration. Each test gets its Cli through scan_ok, so a refused command line shows up as a
 * test failure with the scanner's own text.
 */
#include <gtest/gtest.h>

#include "mode/cli.hpp"
#include "mode/host_error.hpp"

namespace zv::host {
namespace {

// Unwraps the scan result for command lines that must be accepted. A CliExit is recorded as a
// non-fatal failure, since a fatal gtest assertion cannot be used in a function that returns a
// value. The caller then goes on with a default Cli, so its later expectations may fail too; the
// first message is the one to read.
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
  EXPECT_FALSE(cli.listen || cli.config || cli.codec || cli.fps || cli.purge_data ||
               cli.start_type);
  EXPECT_FALSE(cli.set_pin || cli.install || cli.agent || cli.app_host || cli.csv_summary_only);
}

TEST(CliScan, AcceptedValues) {
  // Mixes both spellings, a separate value and one joined by "=", with upper case and surrounding
  // spaces in the enum names. The numbers sit at limits: 255 is 2^8 - 1 and 18446744073709551615
  // is 2^64 - 1.
  Cli cli = scan_ok({"--codec", "HEVC", "--encoder=NVENC", "--slice-output", " Subframe ",
                     "--display", "255", "--port", "0", "--slices", "9", "--listen", "[::]:47989",
                     "--seconds", "18446744073709551615", "--csv-summary-only", "--install",
                     "--start-type", "demand"});
  EXPECT_EQ(cli.codec, app::ConfigCodec::Hevc);
  EXPECT_EQ(cli.encoder, app::EncoderBackend::Nvenc);
  EXPECT_EQ(cli.slice_output, app::SliceOutput::Subframe);
  EXPECT_EQ(cli.display, 255);
  EXPECT_EQ(cli.port, 0);
  EXPECT_EQ(cli.slices, 9);  // range 4..=8 is the configuration's business
  // The brackets must survive the round trip, because they separate the colons of the IPv6 address
  // from the one before the port.
  EXPECT_EQ(cli.listen->to_string(), "[::]:47989");
  EXPECT_EQ(cli.seconds, 18446744073709551615ULL);
  EXPECT_TRUE(cli.csv_summary_only);
  EXPECT_EQ(cli.start_type, ServiceStartType::Demand);
  // The assignment replaces the whole Cli, so nothing from the first command line carries over
  // into these checks.
  cli = scan_ok({"--codec", " h264\t", "--encoder", "software", "--set-pin", "--pin-stdin",
                 "--port", "65535"});
  EXPECT_EQ(cli.codec, app::ConfigCodec::H264);
  EXPECT_EQ(cli.encoder, app::EncoderBackend::Software);
  EXPECT_TRUE(cli.pin_stdin);
  EXPECT_EQ(cli.port, 65535);
  // Options without their mode are accepted; only that mode reads them.
  cli = scan_ok({"--port", "1", "--display-name", "x", "--session", "4294967295", "--pipe", "p",
                 "--pin", "12"});
  // 4294967295 is 2^32 - 1, so the session number needs the full unsigned 32-bit range.
  EXPECT_EQ(cli.session, 4294967295u);
}

TEST(CliLayer, SetsOnlyTheGivenKeys) {
  app::PartialConfig empty = cli_config_layer(scan_ok({}));
  EXPECT_EQ(empty, app::PartialConfig{});
  const app::PartialConfig layer = cli_config_layer(scan_ok({"--listen",
                                                             "0.0.0.0:47990",
                                                             "--display",
                                                             "2",
                                                             "--codec",
                                                             "h264",
                                                             "--fps",
                                                             "90",
                                                             "--slices",
                                                             "9",
                                                             "--encoder",
                                                             "amf",
                                                             "--slice-output",
                                                             "async",
                                                             "--bitrate",
                                                             "5000000",
                                                             "--csv",
                                                             "out",
                                                             "--csv-summary-only",
                                                             "--log-dir",
                                                             "logs",
                                                             "--log-filter",
                                                             "debug",
                                                             "--seconds",
                                                             "5",
                                                             "--identity",
                                                             "k"}));
  EXPECT_EQ(layer.host.listen, "0.0.0.0:47990");
  EXPECT_EQ(layer.host.display, 2);
  EXPECT_EQ(layer.video.codec, app::ConfigCodec::H264);
  EXPECT_EQ(layer.video.fps, 90u);
  // The out-of-range 9 passes through this step unchanged as well.
  EXPECT_EQ(layer.video.slices, 9);
  EXPECT_EQ(layer.encoder.backend, app::EncoderBackend::Amf);
  EXPECT_EQ(layer.encoder.slice_output, app::SliceOutput::Async);
  EXPECT_EQ(layer.transport.fixed_bitrate_bps, 5000000u);
  EXPECT_EQ(layer.metrics.csv_path, std::filesystem::path("out"));
  // The flag is inverted on its way: summary only being true becomes frames_csv being false. That
  // is an explicit false, distinct from an unset key, which would let a lower layer's value
  // through.
  EXPECT_EQ(layer.metrics.frames_csv, false);
  EXPECT_EQ(layer.log.dir, std::filesystem::path("logs"));
  EXPECT_EQ(layer.log.filter, "debug");
  // --seconds and --identity are read by their steps, not through the configuration.
  app::PartialConfig rest = layer;
  // Clears the six sections checked above, so that a value put in any other section makes the
  // final comparison fail.
  rest.host = {};
  rest.video = {};
  rest.encoder = {};
  rest.transport = {};
  rest.metrics = {};
  rest.log = {};
  EXPECT_EQ(rest, app::PartialConfig{});
}

TEST(CliLayer, SummaryOnlyWinsOverLowerLayers) {
  app::ResolvedConfig config = app::config_defaults();
  config.metrics.frames_csv = true;  // as a file or ZV_METRICS_FRAMES_CSV would set it
  ASSERT_TRUE(app::apply_config_layer(config, cli_config_layer(scan_ok({"--csv-summary-only"})))
                  .has_value());
  EXPECT_FALSE(config.metrics.frames_csv);
  // Applied to the same config on purpose: it still holds the false from the first layer, which an
  // empty layer must not touch.
  ASSERT_TRUE(app::apply_config_layer(config, cli_config_layer(scan_ok({}))).has_value());
  EXPECT_FALSE(config.metrics.frames_csv);  // without the flag the earlier value stays
}

}  // namespace
}  // namespace zv::host
