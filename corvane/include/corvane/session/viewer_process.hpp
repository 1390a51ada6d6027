#pragma once
// One running viewer as the session holds it.
namespace corvane::session {

struct ViewerProcess {};

}  // namespace corvane::session
