#pragma once
// The program's modal message boxes without a parent window, kept above the others: the
// shell's own dialogs and the elevated helper's.
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::shell {

// A box with `icon_name`, `text` under the title `caption` and the buttons (label, response);
// with no buttons, GTK's `buttons`. Its answer (GTK_RESPONSE_DELETE_EVENT when closed).
gint run_message_box(const std::string& text, const std::string& caption, GtkMessageType type,
                     GtkButtonsType buttons, const char* icon_name, gint default_response,
                     const std::vector<std::pair<std::string, gint>>& own_buttons = {});

}  // namespace corvane::shell
