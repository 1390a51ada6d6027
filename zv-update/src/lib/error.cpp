#include "zv/update/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace zv::update {
namespace {

UpdateError with_text(UpdateError::Kind kind, std::string text) {
  UpdateError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

UpdateError bare(UpdateError::Kind kind) {
  UpdateError e;
  e.kind = kind;
  return e;
}

}  // namespace

UpdateError UpdateError::network(std::string text) {
  return with_text(Kind::Network, std::move(text));
}
UpdateError UpdateError::http_status(std::uint16_t status) {
  UpdateError e = bare(Kind::Status);
  e.status = status;
  return e;
}
UpdateError UpdateError::redirects() {
  return bare(Kind::Redirects);
}
UpdateError UpdateError::insecure(std::string address) {
  return with_text(Kind::Insecure, std::move(address));
}
UpdateError UpdateError::too_large() {
  return bare(Kind::TooLarge);
}
UpdateError UpdateError::manifest(std::string text) {
  return with_text(Kind::Manifest, std::move(text));
}
UpdateError UpdateError::foreign_key() {
  return bare(Kind::ForeignKey);
}
UpdateError UpdateError::signature(std::string text) {
  return with_text(Kind::Signature, std::move(text));
}
UpdateError UpdateError::comment(std::string received) {
  return with_text(Kind::Comment, std::move(received));
}
UpdateError UpdateError::size(std::uint64_t got, std::uint64_t want) {
  UpdateError e = bare(Kind::Size);
  e.got = got;
  e.want = want;
  return e;
}
UpdateError UpdateError::hash() {
  return bare(Kind::Hash);
}
UpdateError UpdateError::range() {
  return bare(Kind::Range);
}
UpdateError UpdateError::io(std::string text) {
  return with_text(Kind::Io, std::move(text));
}
UpdateError UpdateError::cancelled() {
  return bare(Kind::Cancelled);
}
UpdateError UpdateError::launch(std::string text) {
  return with_text(Kind::Launch, std::move(text));
}

std::string UpdateError::display() const {
  switch (kind) {
    case Kind::Network:
      return "network: " + text;
    case Kind::Status:
      return fmt::format("HTTP status {}", status);
    case Kind::Redirects:
      return "too many or broken redirects";
    case Kind::Insecure:
      return "not an https address: " + text;
    case Kind::TooLarge:
      return "too large";
    case Kind::Manifest:
      return "manifest: " + text;
    case Kind::ForeignKey:
      return "signature by another key";
    case Kind::Signature:
      return "signature: " + text;
    case Kind::Comment:
      return "trusted comment mismatch: " + text;
    case Kind::Size:
      return fmt::format("size mismatch: {} instead of {}", got, want);
    case Kind::Hash:
      return "SHA-256 mismatch";
    case Kind::Range:
      return "range response does not match the request";
    case Kind::Io:
      return "file: " + text;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Launch:
      return "installer launch: " + text;
  }
  return "unknown update error";
}

std::string_view kind_name(UpdateError::Kind kind) noexcept {
  using K = UpdateError::Kind;
  switch (kind) {
    case K::Network:
      return "Network";
    case K::Status:
      return "Status";
    case K::Redirects:
      return "Redirects";
    case K::Insecure:
      return "Insecure";
    case K::TooLarge:
      return "TooLarge";
    case K::Manifest:
      return "Manifest";
    case K::ForeignKey:
      return "ForeignKey";
    case K::Signature:
      return "Signature";
    case K::Comment:
      return "Comment";
    case K::Size:
      return "Size";
    case K::Hash:
      return "Hash";
    case K::Range:
      return "Range";
    case K::Io:
      return "Io";
    case K::Cancelled:
      return "Cancelled";
    case K::Launch:
      return "Launch";
  }
  return "?";
}

UpdateMessage update_error_key(const UpdateError& e) {
  using K = UpdateError::Kind;
  auto with_error = [&](std::string key) {
    return UpdateMessage{std::move(key), {MessageArg{"error", e.text}}};
  };
  switch (e.kind) {
    case K::Network:
      return with_error("update.err.network");
    case K::Status:
      return {"update.err.status", {MessageArg{"status", std::uint64_t{e.status}}}};
    case K::Redirects:
    case K::Insecure:
    case K::TooLarge:
    case K::Manifest:
      return {"update.err.manifest", {}};
    case K::ForeignKey:
    case K::Signature:
    case K::Comment:
      return {"update.err.signature", {}};
    case K::Size:
    case K::Hash:
    case K::Range:
      return {"update.err.file", {}};
    case K::Io:
      return with_error("update.err.disk");
    case K::Cancelled:
      return {"update.err.cancelled", {}};
    case K::Launch:
      return with_error("update.err.launch");
  }
  return {"update.err.manifest", {}};
}

}  // namespace zv::update
