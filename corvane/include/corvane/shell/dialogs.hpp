#pragma once
// Native dialogs of the program (GTK), for the parts that show a message outside the pages: the
// refusal to run as root, the elevated helper's dialogs and the tray's quit question.
#include <string>

namespace corvane::shell {

// The modal error box without a parent window, kept above the others: `text` under the title
// `caption`; returns once it is closed. False when no display could be opened.
bool show_error_box(const std::string& text, const std::string& caption);

// The modal warning question without a parent window, kept above the others, with Yes and No
// (No the default); true only for Yes. Needs the toolkit started.
bool ask_yes_no(const std::string& text, const std::string& caption);

}  // namespace corvane::shell
