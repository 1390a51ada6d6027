#pragma once
// Why a vendor encoder runtime could not be loaded. Each loader has its own error; the encoder
// back ends wrap it unchanged in their `Unavailable` variant and show its text.
#include <cstdint>
#include <string>

namespace zv::codec_sys {

struct NvencLoadError {
  enum class Kind : std::uint8_t {
    Unsupported,
    LoadFailed,
    MissingExport,
    DriverTooOld,
    ApiStatus,
    MissingFunction,
  };
  Kind kind = Kind::Unsupported;
  std::string dll;     // LoadFailed, MissingExport
  std::string detail;  // LoadFailed: the system loader's text; MissingExport: the symbol;
                       // MissingFunction: the member name
  std::uint32_t driver_major = 0, driver_minor = 0, required_major = 0, required_minor = 0;
  std::uint32_t status = 0;  // ApiStatus: NVENCSTATUS

  static NvencLoadError load_failed(std::string dll, std::string detail) {
    return {Kind::LoadFailed, std::move(dll), std::move(detail)};
  }
  static NvencLoadError missing_export(std::string dll, std::string symbol) {
    return {Kind::MissingExport, std::move(dll), std::move(symbol)};
  }
  static NvencLoadError driver_too_old(std::uint32_t major, std::uint32_t minor,
                                       std::uint32_t req_major, std::uint32_t req_minor) {
    return {Kind::DriverTooOld, {}, {}, major, minor, req_major, req_minor};
  }
  static NvencLoadError api_status(std::uint32_t status) {
    NvencLoadError e{Kind::ApiStatus};
    e.status = status;
    return e;
  }
  static NvencLoadError missing_function(std::string name) {
    return {Kind::MissingFunction, {}, std::move(name)};
  }

  std::string message() const;
};

struct AmfLoadError {
  enum class Kind : std::uint8_t {
    Unsupported,
    LoadFailed,
    MissingExport,
    InitFailed,
    RuntimeTooOld,
    NullFactory,
  };
  Kind kind = Kind::Unsupported;
  std::string dll;
  std::string detail;       // LoadFailed: loader text; MissingExport: the symbol
  std::int32_t result = 0;  // InitFailed: AMF_RESULT
  std::uint64_t version = 0;
  std::uint64_t runtime[3] = {0, 0, 0};   // RuntimeTooOld: major, minor, release
  std::uint64_t required[3] = {0, 0, 0};  // RuntimeTooOld: required major, minor, release

  static AmfLoadError load_failed(std::string dll, std::string detail) {
    return {Kind::LoadFailed, std::move(dll), std::move(detail)};
  }
  static AmfLoadError missing_export(std::string dll, std::string symbol) {
    return {Kind::MissingExport, std::move(dll), std::move(symbol)};
  }
  static AmfLoadError init_failed(std::int32_t result, std::uint64_t version) {
    return {Kind::InitFailed, {}, {}, result, version};
  }
  // From full versions (major in bits 48-63, minor 32-47, release 16-31).
  static AmfLoadError runtime_too_old(std::uint64_t runtime_version,
                                      std::uint64_t required_version);
  static AmfLoadError null_factory() { return {Kind::NullFactory}; }
  // A runtime that does not mark itself as speaking this build's interface declarations.
  static AmfLoadError unproven_layout(std::string dll) {
    return {Kind::Unsupported, std::move(dll)};
  }

  std::string message() const;
};

struct OpenH264LoadError {
  enum class Kind : std::uint8_t {
    Unsupported,
    NotFound,
    DigestMismatch,
    Unreadable,
    NotVerifiedModule,
    LoadFailed,
    MissingExport,
  };
  Kind kind = Kind::Unsupported;
  // NotFound: the searched folders joined with "; "; otherwise the chosen candidate's path.
  std::string path;
  // NotFound: the file name looked for; DigestMismatch: the computed digest; Unreadable: the
  // system's error text; LoadFailed: the system loader's text; MissingExport: the symbol.
  std::string detail;
  std::string download;  // NotFound: where the file is published

  static OpenH264LoadError not_found(std::string dirs, std::string file, std::string download) {
    return {Kind::NotFound, std::move(dirs), std::move(file), std::move(download)};
  }
  static OpenH264LoadError digest_mismatch(std::string path, std::string actual) {
    return {Kind::DigestMismatch, std::move(path), std::move(actual)};
  }
  static OpenH264LoadError unreadable(std::string path, std::string error) {
    return {Kind::Unreadable, std::move(path), std::move(error)};
  }
  static OpenH264LoadError not_verified_module(std::string path) {
    return {Kind::NotVerifiedModule, std::move(path)};
  }
  static OpenH264LoadError load_failed(std::string path, std::string detail) {
    return {Kind::LoadFailed, std::move(path), std::move(detail)};
  }
  static OpenH264LoadError missing_export(std::string symbol) {
    return {Kind::MissingExport, {}, std::move(symbol)};
  }

  std::string message() const;
};

}  // namespace zv::codec_sys
