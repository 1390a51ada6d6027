/*
 * Turns a StageError into its two outward forms. message() gives the text people read and diag()
 * gives the structured value that debug() renders. Both switch on kind and read only the fields
 * that belong to that kind.
 */
#include "agent/stage_error.hpp"

namespace zv::host::agent {

namespace d = proto::diag;

std::string StageError::message() const {
  switch (kind) {
    case Kind::Capture:
      return capture.message();
    // Both kinds share one prefix, so severity and permanence can't be told from this text; only
    // diag() carries them.
    case Kind::Encoder:
    case Kind::NoEncoder:
      return "энкодер: " + detail;
    case Kind::BadFrame:
      return "кадр не пригоден: " + detail;
    case Kind::StaleSlot:
      return "слот пула переиспользован: " + detail;
    case Kind::Unavailable:
      return "бэкенд энкодера недоступен: " + detail;
  }
  return {};
}

d::Value StageError::diag() const {
  switch (kind) {
    case Kind::Capture:
      return d::Value::tuple("Capture", {capture.diag()});
    case Kind::Encoder:
      return d::Value::record(
          "Encoder", {{"detail", d::text(detail)}, {"severity", proto::to_diag(severity)}});
    case Kind::BadFrame:
      return d::Value::tuple("BadFrame", {d::text(detail)});
    case Kind::StaleSlot:
      return d::Value::tuple("StaleSlot", {d::text(detail)});
    case Kind::Unavailable:
      return d::Value::tuple("Unavailable", {d::text(detail)});
    case Kind::NoEncoder:
      return d::Value::record("NoEncoder",
                              {{"detail", d::text(detail)}, {"permanent", d::boolean(permanent)}});
  }
  // Reached only when kind holds a value outside its enumerators, since every case above returns.
  return d::unit("?");
}

}  // namespace zv::host::agent
