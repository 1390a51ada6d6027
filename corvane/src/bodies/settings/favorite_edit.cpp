#include "corvane/bodies/settings/favorite_edit.hpp"

#include "corvane/app_host/host_toml.hpp"
#include "corvane/core/answer.hpp"
#include "corvane/core/command_task.hpp"
#include "corvane/core/views.hpp"
#include "corvane/settings/client_settings.hpp"

namespace corvane {

namespace {

using i18n::UiMessage;
using HostList = std::vector<settings::HostListEntry>;

}  // namespace

settings::FavoriteEditJob favorite_edit_job(const settings::AppState& state,
                                            settings::FavoriteEdit edit,
                                            const std::filesystem::path* client_toml) {
  settings::FavoriteEditJob job;
  job.edit = std::move(edit);
  if (const auto journal = settings::known_hosts_path(state))
    job.journal_fingerprint =
        settings::known_fingerprint(settings::parse_known_hosts(*journal), job.edit.key);
  if (client_toml) {
    if (auto text = settings::read_client_toml(*client_toml)) {
      if (auto server = app_host::client_rendezvous_server_of(*text))
        job.default_server = std::move(*server);
    }
  }
  return job;
}

std::expected<HostList, UiMessage> run_favorite_edit(settings::AppState& state,
                                                     const settings::FavoriteEditJob& job) {
  try {
    auto edited = settings::edit_favorite(state, job);
    if (!edited) return std::unexpected(std::move(edited.error()));
    return settings::host_list(state);
  } catch (const std::exception&) {
    return std::unexpected(UiMessage::key("fav.err.pin_save"));
  }
}

void attach_favorite_edit(Application& app) {
  app.dispatcher.attach<CommandId::favorite_edit>(task_body(
      [](State<"state", settings::AppState> s,
         Arg<"request", settings::FavoriteEdit> request) -> zv::runtime::Task<CommandResult> {
        settings::AppState& state = *s;
        if (!settings::find_favorite(state, request.value.key))
          co_return reject_message(UiMessage::key("fav.err.no_host"));
        // The facts are read (files only, no lock) and the edit runs, both off the strand. The
        // request stays in this frame (a capture by reference: the frame outlives the call).
        settings::FavoriteEdit& edit = request.value;
        auto listed = co_await zv::runtime::run_blocking(
            [&state, &edit]() -> std::expected<HostList, UiMessage> {
              const auto client_toml = settings::client_toml_path();
              const settings::FavoriteEditJob job =
                  favorite_edit_job(state, std::move(edit), client_toml ? &*client_toml : nullptr);
              return run_favorite_edit(state, job);
            });
        co_return answer_result(std::move(listed));
      }));
}

}  // namespace corvane
