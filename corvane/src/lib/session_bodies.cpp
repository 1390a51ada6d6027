#include "corvane/core/session_bodies.hpp"

#include "corvane/core/command_body.hpp"
#include "corvane/session/session.hpp"

namespace corvane {

void attach_session(Application& app) {
  app.states.manage(session::new_session());
  app.dispatcher.set_body(
      CommandId::session_status,
      sync_body([](State<"session", session::Session> s) -> CommandResult {
        return answer_json(session::serialize_session_status(session::session_status_snapshot(*s)));
      }));
}

}  // namespace corvane
