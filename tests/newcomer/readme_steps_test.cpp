// The README's how-tos for the service and for app-host mode, read from the README and run as
// written by bash (with -e), each in a network namespace of its own so that the ports the
// steps name are free, on an Xvfb desktop, with the programs built here on the PATH and the
// folders the steps honour moved into the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "newcomer.hpp"
#include "zv/testing/app_host_lock.hpp"
#include "zv/testing/service_table.hpp"

namespace zv::newcomer {
namespace {

// The shell block of the README between "<!-- steps: NAME -->" and "<!-- /steps -->".
std::string readme_steps(const std::string& name) {
  const std::string readme = zv::testing::read_file(fs::path(ZV_SOURCE_DIR) / "README.md");
  const std::string mark = "<!-- steps: " + name + " -->\n```sh\n";
  const auto from = readme.find(mark);
  if (from == std::string::npos) return {};
  const auto start = from + mark.size();
  const auto end = readme.find("```\n<!-- /steps -->", start);
  if (end == std::string::npos) return {};
  return readme.substr(start, end - start);
}

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null").c_str()) == 0;
}

// Runs the steps in `work`, in a network namespace of its own with its loopback up.
Finished run_steps(const std::string& steps, const fs::path& work, std::vector<std::string> env) {
  const fs::path script = work / "steps.sh";
  zv::testing::write_file(script, steps);
  env.push_back(path_with_programs());
  return run_to_end({"unshare", "--net", "--", "bash", "-c",
                     "ip link set lo up && cd \"$1\" && exec bash -euo pipefail \"$0\"",
                     script.string(), work.string()},
                    std::move(env), 240s);
}

TEST(ReadmeSteps, TheServiceStepsServeAViewerFromTheConsoleSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service steps are root's";
  if (!have("unshare") || !have("ip"))
    GTEST_SKIP() << "unshare or ip missing (util-linux, iproute2)";
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  const std::string steps = readme_steps("service");
  ASSERT_FALSE(steps.empty()) << "README.md has no service steps";
  // The table, the run folder and the data folder under /run, root's all the way up.
  zv::testing::ServiceTableRoot root;
  ASSERT_FALSE(root.root().empty());
  const fs::path data = root.root() / "data";
  const auto f = run_steps(steps, root.root(),
                           {"DISPLAY=" + x.display(), "ZV_SERVICE_TABLE=" + root.table().string(),
                            "ZV_RUN_DIR=" + root.run().string(), "ZV_DATA_DIR=" + data.string(),
                            "ZV_VIDEO_FPS=30", "ZV_NAT_PORT_MAPPING=false"});
  const std::string story = f.output + "service:\n" +
                            zv::testing::logs_named(data / "logs", "zv-service") + "agent:\n" +
                            zv::testing::logs_named(data / "logs", "zv-agent");
  ASSERT_EQ(f.code, 0) << story;
  EXPECT_NE(f.output.find("служба ZV-Host зарегистрирована"), std::string::npos) << story;
  EXPECT_NE(f.output.find(R"("type":"Status")"), std::string::npos) << story;
  EXPECT_NE(f.output.find("итог:"), std::string::npos) << story;
  EXPECT_NE(f.output.find("служба ZV-Host удалена"), std::string::npos) << story;
  // The clipboard is off: no helper was started, let alone refused and started again.
  EXPECT_EQ(story.find("помощник буфера не работает под root"), std::string::npos) << story;
  EXPECT_EQ(story.find("помощник буфера перезапускается"), std::string::npos) << story;
  EXPECT_FALSE(fs::exists(root.table() / "ZV-Host.json"));
}

TEST(ReadmeSteps, TheAppHostStepsServeAViewerWithoutAnySupervisor) {
  if (!have("unshare") || !have("ip"))
    GTEST_SKIP() << "unshare or ip missing (util-linux, iproute2)";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  ZV_REQUIRE_XVFB(x, {.width = 320, .height = 240});
  const std::string steps = readme_steps("app-host");
  ASSERT_FALSE(steps.empty()) << "README.md has no app-host steps";
  zv::testing::TempDir work;
  fs::create_directories(work / "home");
  // No supervisor answers in this run folder, and no service table was ever made; the host's
  // app-host lock is the test's own.
  fs::create_directories(work / "run");
  const auto f = run_steps(steps, work.path(),
                           {"DISPLAY=" + x.display(), "HOME=" + (work / "home").string(),
                            "XDG_DATA_HOME=", "ZV_RUN_DIR=" + (work / "run").string(),
                            "ZV_SERVICE_TABLE=" + (work / "no-table").string(),
                            zv::testing::app_host_lock_env(work.path()), "ZV_VIDEO_FPS=30",
                            "ZV_NAT_PORT_MAPPING=false"});
  const std::string story =
      f.output + "host.out:\n" + zv::testing::read_or_empty(work / "host.out");
  ASSERT_EQ(f.code, 0) << story;
  // Its first line is the HelloAck it sends unasked.
  EXPECT_TRUE(
      zv::testing::read_or_empty(work / "host.out").starts_with(R"(ZVCTL {"type":"HelloAck")"))
      << story;
  EXPECT_NE(f.output.find("итог:"), std::string::npos) << story;
}

}  // namespace
}  // namespace zv::newcomer
