#include <gtk/gtk.h>

#include "corvane/shell/dialogs.hpp"
#include "shell/message_box.hpp"

namespace corvane::shell {

gint run_message_box(const std::string& text, const std::string& caption, GtkMessageType type,
                     GtkButtonsType buttons, const char* icon_name, gint default_response,
                     const std::vector<std::pair<std::string, gint>>& own_buttons) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                             own_buttons.empty() ? buttons : GTK_BUTTONS_NONE, "%s", text.c_str());
  for (const auto& [label, response] : own_buttons)
    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // The text can be selected and copied (an error to pass on, the changes a box lists); the
  // dialog still gives the first focus to its default button, so Return answers as before.
  GList* lines = gtk_container_get_children(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* l = lines; l != nullptr; l = l->next)
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  g_list_free(lines);
  // GTK 3 draws message dialogs without their icon unless one is given.
  GtkWidget* icon = gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(icon);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
  gtk_window_present(GTK_WINDOW(dialog));
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer;
}

bool show_error_box(const std::string& text, const std::string& caption) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  run_message_box(text, caption, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "dialog-error",
                  GTK_RESPONSE_OK);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return true;
}

bool ask_yes_no(const std::string& text, const std::string& caption) {
  return run_message_box(text, caption, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "dialog-warning",
                         GTK_RESPONSE_NO) == GTK_RESPONSE_YES;
}

}  // namespace corvane::shell
