/*
 * Gives the text name of a severity through a switch, with "?" for numbers outside its cases.
 */
#include "zv/proto/scalars.hpp"

namespace zv::proto {
std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Recoverable:
      return "Recoverable";
    case Severity::SessionFatal:
      return "SessionFatal";
    case Severity::ProcessFatal:
      return "ProcessFatal";
  }
  return "?";
}

}  // namespace zv::proto
