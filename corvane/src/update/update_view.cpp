// The phase words of the updater's view, here with the updater (the view's writer is the core's).
#include "corvane/update/update_view.hpp"

namespace corvane::update {

std::string_view update_phase_word(UpdatePhase phase) noexcept {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::latest:
      return "latest";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::error:
      return "error";
  }
  return "idle";
}

}  // namespace corvane::update
