#pragma once
// The desktop's CLIPBOARD through GTK, for the share of connection details: our offers (text,
// and for a secret the password-manager hint), clearing only while our own offer still owns the
// selection, and reading another owner's text within 10 × 20 ms. On the windows' thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "corvane/desktop/share_clipboard.hpp"

namespace corvane::shell {

class GtkClipboardPort final : public ClipboardPort {
 public:
  GtkClipboardPort() = default;
  ~GtkClipboardPort() override;
  GtkClipboardPort(const GtkClipboardPort&) = delete;
  GtkClipboardPort& operator=(const GtkClipboardPort&) = delete;

  std::expected<std::uint64_t, Fault> offer_text(std::string_view text, bool secret) override;
  bool clear_if_owned(std::uint64_t offer) override;
  std::expected<std::string, Fault> read_text() override;

  struct Offer;
  // Internal, for GTK's callbacks: the offer lost the selection (taken over, or cleared).
  void offer_ended(Offer* offer);

 private:
  Offer* current_ = nullptr;  // our offer that owns CLIPBOARD now
  std::uint64_t next_id_ = 0;
};

}  // namespace corvane::shell
