#include "corvane/desktop/host_folder.hpp"

#include <gtest/gtest.h>

#include "../settings/settings_testing.hpp"
#include "corvane/settings/store.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using settings::testing::shown;

TEST(HostFolderTest, FolderAndClass) {
  struct Case {
    const char* what;
    std::string exe;
    bool app_mode;
    std::optional<fs::path> service;
    std::optional<std::uint8_t> finding;
    std::string want;  // "folder class" or the message
  };
  const Case cases[] = {
      {"no service, host mode service", "/opt/corvane/Corvane", false, std::nullopt, std::nullopt,
       "/opt/corvane/binaries 0"},
      {"no service, a finding of class 0", "/opt/corvane/Corvane", false, std::nullopt, 0,
       "/opt/corvane/binaries 3"},
      {"a finding of class 1", "/opt/corvane/Corvane", true, std::nullopt, 1,
       "/opt/corvane/binaries 2"},
      {"a finding of another class", "/opt/corvane/Corvane", true, std::nullopt, 5,
       "/opt/corvane/binaries 1"},
      {"service elsewhere, host mode service", "/opt/corvane/Corvane", false, "/usr/lib/zv/zv-host",
       std::nullopt, "/usr/lib/zv 0"},
      {"service elsewhere, host mode app", "/opt/corvane/Corvane", true, "/usr/lib/zv/zv-host",
       std::nullopt, "/opt/corvane/binaries 4"},
      {"service in the own folder, host mode app", "/opt/corvane/Corvane", true,
       "/opt/corvane/binaries/zv-host", std::nullopt, "/opt/corvane/binaries 0"},
      {"a folder written otherwise is another", "/opt/corvane/Corvane", true,
       "/opt/./corvane/binaries/zv-host", std::nullopt, "/opt/corvane/binaries 4"},
      {"no parent", "Corvane", true, std::nullopt, std::nullopt, R"({"key":"err.no_host_dir"})"},
      {"no parent, host mode service", "Corvane", false, std::nullopt, std::nullopt,
       R"({"key":"err.no_host_dir"})"},
  };
  for (const auto& c : cases) {
    Application app;
    settings::Settings s;
    s.app.host_mode = c.app_mode ? settings::HostMode::app : settings::HostMode::service;
    app.states.manage(std::make_shared<settings::AppState>(std::nullopt, s, i18n::Lang::en));
    std::vector<fs::path> checked;
    HostFolderProbes probes{
        [&]() -> std::expected<fs::path, std::string> { return fs::path(c.exe); },
        [&]() -> std::expected<std::optional<fs::path>, i18n::UiMessage> { return c.service; },
        [&](const fs::path& p) {
          checked.push_back(p);
          return c.finding;
        }};
    auto r = find_host_exe_dir(app, probes);
    const std::string got =
        r ? r->folder.string() + " " + std::to_string(r->placement) : shown(r.error());
    EXPECT_EQ(got, c.want) << c.what;
    if (r) {
      EXPECT_EQ(checked, std::vector<fs::path>{r->folder / "zv-host"}) << c.what;
    }
  }
}

TEST(HostFolderTest, Failures) {
  Application app;
  HostFolderProbes probes;
  probes.current_exe = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("No such file or directory (os error 2)");
  };
  auto r = find_host_exe_dir(app, probes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(shown(r.error()), "\"current_exe: No such file or directory (os error 2)\"");
  probes.current_exe = current_exe_path;
  probes.service_image_path = []() -> std::expected<std::optional<fs::path>, i18n::UiMessage> {
    return std::unexpected(i18n::UiMessage::text("service manager: access denied"));
  };
  r = find_host_exe_dir(app, probes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(shown(r.error()), "\"service manager: access denied\"");
  // This program's own folder, without a service, a check or settings.
  probes.service_image_path = nullptr;
  r = find_host_exe_dir(app, probes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->folder, current_exe_path()->parent_path() / "binaries");
  EXPECT_EQ(r->placement, 0);
}

}  // namespace
}  // namespace corvane
