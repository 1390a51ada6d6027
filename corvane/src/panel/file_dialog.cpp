#include "corvane/panel/file_dialog.hpp"

#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "zv/app/log.hpp"
#include "zv/text/utf8.hpp"

namespace corvane::panel {

namespace {

namespace log = zv::app::log;
constexpr std::string_view kPanelTarget = "corvane_lib::panel";

// Clears the flag when the thread leaves, whichever way.
struct FlagClear {
  ~FlagClear() { file_dialog_open().store(false); }
};

std::expected<std::vector<std::string>, std::string> chosen_paths(bool folders,
                                                                  const FileDialogEnv& env) {
  const i18n::Lang lang = env.language ? env.language() : i18n::process_language();
  const std::string title = i18n::i18n_text(lang, "files.pick_title");
  if (!env.choose) return std::unexpected(std::string("no file chooser"));
  auto paths = env.choose(folders, title);
  if (!paths) return paths;
  for (const auto& p : *paths) {
    // The line to the viewer is UTF-8 text: a name the file system keeps in another encoding
    // cannot be sent as it is.
    if (!zv::text::is_valid_utf8(p))
      return std::unexpected("path is not UTF-8: " + zv::text::to_valid_utf8(p));
  }
  return paths;
}

}  // namespace

std::atomic<bool>& file_dialog_open() noexcept {
  static std::atomic<bool> open{false};
  return open;
}

void pick_files_dialog(bool folders, const FileDialogEnv& env) {
  bool sent = false;
  {
    FlagClear clear;
    auto paths = chosen_paths(folders, env);
    if (!paths) {
      ZV_WARN(kPanelTarget, "files: диалог не открылся", log::text("error", paths.error()));
    } else if (paths->empty()) {
      return;  // cancelled or nothing chosen
    } else {
      ZV_INFO(kPanelTarget, "files: выбрано в диалоге", log::field("count", paths->size()),
              log::field("folders", folders));
      sent = env.send && env.send(*paths);
    }
  }
  if (!sent && env.not_sent) env.not_sent();
}

}  // namespace corvane::panel
