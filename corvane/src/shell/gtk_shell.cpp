/*
 * Runs the application's windows on GTK, with a WebKit view in each, and keeps them going through
 * page crashes, a missing tray area and the end of the session. Pages load from files embedded in
 * the program; what a page sends goes through answer_call to the dispatcher, and events go back
 * through emit. Signal handlers are free functions that get a raw ShellWindow or GtkShell pointer
 * and pass control to the shell's methods. The shared state is windows_, which is searched by
 * label and used on the windows' thread, so calls from other threads are posted there. exit_app
 * ends the loop that run is in, and the destructor then takes down what is left.
 */
#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "corvane/context/embedded_files.hpp"
#include "corvane/core/bridge.hpp"
#include "corvane/core/ui_state.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "corvane/tray/tray_hub.hpp"
#include "shell/app_icons.hpp"
#include "shell/automation.hpp"
#include "shell/gtk_panel.hpp"
#include "shell/web_tuning.h"
#include "zv/app/log.hpp"
#include "zv/platform/heap.hpp"
#include "zv/text/json.hpp"

namespace corvane::shell {

namespace {

namespace log = zv::app::log;

constexpr const char* kPagePrefix = "corvane://app/";

// Runs a task handed over from another thread on the windows' thread.
struct PostedTask {
  std::move_only_function<void()> task;
};

// The result must be G_SOURCE_REMOVE: a posted task runs once, and any other answer would make
// GLib call it again.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  posted->task();
  return G_SOURCE_REMOVE;
}

// GLib calls this once the task has run, and also when the source is discarded before its turn, so
// whatever the task captured is released either way.
void drop_posted(gpointer data) {
  delete static_cast<PostedTask*>(data);
}

// Called on the windows' thread, the task runs inside this call, before it returns; called from
// another thread while the loop runs, it is queued and runs later. Callers must be right in both
// cases, so they capture copies and don't count on the task still being pending.
void invoke_on_ui(std::move_only_function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new PostedTask{std::move(task)}, drop_posted);
}

// A null address is refused like a foreign one. Both the navigation policy and the remembered
// last_uri depend on this test.
bool allowed_navigation(const char* uri) {
  return uri && std::strncmp(uri, kPagePrefix, std::strlen(kPagePrefix)) == 0;
}

}  // namespace

// One window with its page. It is held by a shared_ptr in windows_, while signal handlers carry
// its raw address, so they must be disconnected before the object goes. Calls from a page may hold
// a further reference and outlive the window; they find view null by then.
struct ShellWindow : AppWindow {
  GtkShell* shell = nullptr;
  std::string label_;
  std::string page;  // the embedded page it was opened on
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A reference of this struct's own, as with css; both are dropped in window_destroyed or
  // close_windows. The view has no such reference, since the GTK window it is packed in owns it.
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;  // the window's background before the page paints
  // The page's address as it last was (its screen is in it), kept for the page's next load.
  std::string last_uri;
  // The ends of its page process within the last minute, and the open question after too many.
  std::deque<std::chrono::steady_clock::time_point> page_ends;
  // Null when no question is open. The dialog's response handler holds this window's address, so
  // drop_page_question must run before the window is freed.
  GtkWidget* page_question = nullptr;

  std::string_view label() const override { return label_; }
  bool shows_webview() const override { return view != nullptr; }
};

namespace {

// Answers one page call through its reply object, on the windows' thread.
class ReplyResponder final : public Responder {
 public:
  // Takes its own references to the reply and the context, because the answer may come long after
  // the signal handler that received them has returned.
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Destroyed without an answer, it still has to give the references back; after an answer both
  // pointers are null and release does nothing.
  ~ReplyResponder() override { release(reply_, context_); }

  // May be called on any thread, once per object. Both pointers are moved out of the members
  // first, so the destructor can't release them a second time; the posted task then owns them and
  // unrefs them after the reply is sent. The envelope is built on the calling thread, and the
  // script value on the windows' thread.
  void answer(bool ok, std::string json) override {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    invoke_on_ui([reply, context, text = reply_envelope(ok, json)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!reply) return;
    invoke_on_ui([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The delivery's result (nothing) is taken, so that nothing of it stays behind.
void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// TRUE tells WebKit that the reply is taken care of, even though it may be sent later: the
// responder made in answer_call holds a reference to it until then.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->shell->answer_call(window, message, reply);
  return TRUE;
}

// Serves one request for the corvane scheme from the embedded files. A host other than "app", or
// an address that doesn't parse, ends in a not-found error; an unknown path gets the page that
// served_path falls back to, with a warning in the log.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  if (!host || std::strcmp(host, "app") != 0) {
    if (parsed) g_uri_unref(parsed);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copied, because the path belongs to the parsed address, which is freed on the next line.
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  const auto served = context::served_path(path);
  if (served.missed) {
    ZV_WARN("corvane_lib", "страница не найдена, отдаю /index.html", log::text("path", path));
  }
  // On the heap, since the response is read after this function returns. A file that isn't
  // embedded gives an empty body instead of an error.
  auto* bytes = new std::string(context::embedded_file(served.path).value_or(std::string()));
  const auto type = std::string(context::content_type_for(served.path, *bytes));
  // Taken while the string is still ours: after g_bytes_unref the stream alone keeps it alive, and
  // the deleter frees it with the last reference.
  const gsize size = bytes->size();
  // The decompressed bytes themselves go to the response, not a copy of them.
  GBytes* data_bytes = g_bytes_new_with_free_func(
      bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  g_bytes_unref(data_bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The policy is worked out for the path really served, so a missed address gets the policy of
  // the fallback page.
  if (type == "text/html") {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                shell->context().policy_for(served.path).c_str());
    // The response takes over the headers, so they aren't unreferenced here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Keeps the view on the application's own pages. TRUE means the decision was made here, by use or
// ignore; the remaining kinds return FALSE and get WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (allowed_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        ZV_WARN("corvane_lib", "переход за пределы страниц приложения отклонён",
                log::text("uri", uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ZV_WARN("corvane_lib", "новое окно отклонено");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no page opens a window
}

// TRUE stops GTK from destroying the window, which is then hidden or minimised with its page still
// loaded. FALSE lets the close go on to the destroy signal and so to window_destroyed.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  if (keep_open_on_close(window->label_, window->shell->app().close_probes)) {
    window->shell->keep_main_window(widget);
    return TRUE;
  }
  return FALSE;
}

// The X11 window exists only from realisation on, so the id is read here. On a display that isn't
// X11 main_xid_ stays 0, and main_window_id reports no id.
void on_realize(GtkWidget* widget, gpointer data) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_X11_WINDOW(window))
    static_cast<GtkShell*>(data)->main_xid_ = gdk_x11_window_get_xid(window);
}

// The window may be freed inside window_destroyed, so nothing may use it after that call.
void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->shell->window_destroyed(window);
}

// There is no default case, so a compiler can point out a reason added to the enumeration later; a
// value outside the list falls through to the last return.
const char* page_end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "сбой";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "превышен предел памяти";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "завершён программой";
  }
  return "неизвестно";
}

// Addresses outside the application, and a null one, are not remembered, so reload_page can load
// last_uri without checking it again.
void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  if (allowed_navigation(uri)) static_cast<ShellWindow*>(data)->last_uri = uri;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellWindow*>(data)->shell->page_loaded();
}

gboolean on_free_memory(gpointer data) {
  static_cast<GtkShell*>(data)->free_memory_now();
  return G_SOURCE_REMOVE;
}

void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                           gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->shell->page_process_ended(*window, page_end_reason(reason));
}

// The pointer is cleared before the dialog is destroyed, so nothing later touches a dead widget
// and a new question can be opened. Any response but ACCEPT counts as quitting, and that includes
// closing the dialog by its title bar.
void on_page_question(GtkDialog* dialog, gint response, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->page_question = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  window->shell->page_question_answered(*window, response == GTK_RESPONSE_ACCEPT);
}

// GLib calls this from the main loop and not inside the signal handler itself, so the hooks may
// lock, allocate and log like other code on this thread.
gboolean on_session_end(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // A second signal while the first one's hooks ran finds them done.
  if (shell->session_ending_) return G_SOURCE_CONTINUE;
  shell->session_ending_ = true;
  ZV_INFO("corvane_lib", "сеанс пользователя завершается");
  // The hooks come before exit_app, which on this thread stops the loop straight away; what they
  // need to do must be done or handed on by the time they return.
  for (auto& hook : shell->app().session_end) hook();
  shell->exit_app(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkShell::GtkShell(Application& app, const context::AppContext& context, bool automation)
    : app_(app), context_(context), automation_(automation) {
  corvane_tune_process();
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  // WebKit's data and cache go to folders named by the application's identifier under the user's
  // own data and cache directories.
  gchar* data = g_build_filename(data_home, std::string(context::kIdentifier).c_str(), nullptr);
  gchar* cache = g_build_filename(cache_home, std::string(context::kIdentifier).c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  web_context_ = corvane_new_web_context(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(web_context_, std::string(context::kScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "corvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvane");
  if (automation_) {
    // The view is looked up by label at each call, so windows made after this point are found too;
    // a label without a window gives null.
    enable_automation(web_context_, [this](std::string_view label) { return web_view(label); });
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  panel_layer_ = std::make_shared<GtkPanelLayer>(*this);
}

// The timer goes first because its callback holds this object's address. The windows go before the
// web context they use. close_windows still runs queued tasks, and one from exit_app reads loop_,
// so the loop is released last.
GtkShell::~GtkShell() {
  if (free_memory_source_) g_source_remove(free_memory_source_);
  close_windows();
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

// Makes a window and starts its page; the new window is the last entry of windows_ on success,
// which create_panel_window relies on. On failure nothing is added and no GTK window has been made
// yet. Must run on the windows' thread.
bool GtkShell::create_window(std::string label, std::string_view page,
                             const std::string& init_script, bool visible, int width, int height,
                             int min_width, int min_height, Theme theme) {
  auto win = std::make_shared<ShellWindow>();
  win->shell = this;
  win->label_ = std::move(label);
  win->page = std::string(page);
  win->content = webkit_user_content_manager_new();
  add_page_scripts(*win, init_script);
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(win->content, "script-message-with-reply-received::corvane",
                   G_CALLBACK(on_script_message), win.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          win->content, std::string(kMessageHandler).c_str(), nullptr)) {
    g_object_unref(win->content);
    return false;
  }
  // The window first, mapped at once with the theme's base colour, as a program's window is;
  // then its page, which loads (and starts the web process) while the rest is set up.
  win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The application's name, whatever becomes of the page (a page process that ended leaves it
  // no title of its own).
  gtk_window_set_title(GTK_WINDOW(win->window), "Corvane");
  win->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(win->window),
                                 GTK_STYLE_PROVIDER(win->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // There is no view yet, so this colours only the window itself, ahead of its first showing; the
  // second call further down colours the view.
  paint_background(*win, theme);
  gtk_window_set_default_size(GTK_WINDOW(win->window), width, height);
  GdkGeometry geometry{};
  geometry.min_width = min_width;
  geometry.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(win->window, "delete-event", G_CALLBACK(on_delete), win.get());
  g_signal_connect(win->window, "destroy", G_CALLBACK(on_destroy), win.get());
  // Connected before the window is shown, because showing it realises it and the signal would
  // otherwise be missed.
  if (win->label_ == kMainLabel)
    g_signal_connect(win->window, "realize", G_CALLBACK(on_realize), this);
  // Every window but the panel carries the application's icon.
  if (win->label_ != kPanelLabel) apply_app_icons(GTK_WINDOW(win->window));
  if (visible) {
    gtk_widget_show(win->window);
    // Mapped now, not once the rest of set-up has run and the event loop flushes.
    gdk_display_flush(gtk_widget_get_display(win->window));
  }
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-write-console-messages-to-stdout", automation_ ? TRUE : FALSE, nullptr);
  corvane_tune_web_settings(settings);
  // The panel's page runs in the main window's web process: one process serves both. A
  // related view takes its context from the view it joins (both may not be given).
  WebKitWebView* related = win->label_ == kPanelLabel ? web_view(kMainLabel) : nullptr;
  // Without a related view, which is also the case for a panel opened while there is no main
  // window, the view is tied to web_context_ directly. The content manager is the window's own in
  // both branches, so scripts and page messages stay separate even in a shared process.
  win->view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                             win->content, "settings", settings, "is-controlled-by-automation",
                             automation_ ? TRUE : FALSE, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                             "user-content-manager", win->content, "settings", settings,
                             "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  paint_background(*win, theme);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  g_signal_connect(win->view, "create", G_CALLBACK(on_create), win.get());
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_page_process_ended),
                   win.get());
  g_signal_connect(win->view, "notify::uri", G_CALLBACK(on_uri), win.get());
  g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
  const std::string uri = std::string(context::kOrigin) + std::string(page);
  webkit_web_view_load_uri(win->view, uri.c_str());
  gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
  gtk_widget_show(GTK_WIDGET(win->view));
  // A main window started hidden counts as hidden in the tray, so set_tray_area can bring it back
  // minimised if it turns out there is no area.
  if (!visible && win->label_ == kMainLabel) main_hidden_ = true;
  // The window can be found by label only from here on. The move passes on the shared_ptr and
  // leaves the object in place, so the addresses given to the signals stay valid.
  windows_.push_back(std::move(win));
  return true;
}

// Each finished load starts the delay again, so several loads in quick succession, from one window
// or more, lead to one release of memory counted from the last of them.
void GtkShell::page_loaded() {
  // The page process's own heap is the engine's; this is the program's: the C library keeps
  // the pages freed after a page's load for later allocations, which an idle window never makes.
  if (free_memory_source_) g_source_remove(free_memory_source_);
  free_memory_source_ =
      g_timeout_add_seconds(static_cast<guint>(kFreeMemoryAfterLoad.count()), on_free_memory, this);
}

void GtkShell::free_memory_now() {
  // The source ends when its callback returns, so its id is forgotten here; otherwise page_loaded
  // or the destructor would try to remove a source that no longer exists.
  free_memory_source_ = 0;
  zv::platform::return_free_memory();
}

GtkWidget* GtkShell::window_widget(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label_ == label) return w->window;
  }
  return nullptr;
}

// Builds the panel as an ordinary hidden window and then turns it into a transparent, undecorated
// strip that stays on top and takes no focus. Returns its X11 id, and an error if a panel exists
// already or the window can't be made.
std::expected<std::uint64_t, std::string> GtkShell::create_panel_window(
    const std::string& init_script, Theme theme) {
  if (window_widget(kPanelLabel)) return std::unexpected(std::string("окно panel уже есть"));
  if (!create_window(std::string(kPanelLabel), context::kPanelPage, init_script, false, 1400, 64, 1,
                     1, theme))
    return std::unexpected(std::string("окно panel не создано"));
  ShellWindow& w = *windows_.back();
  GtkWindow* win = GTK_WINDOW(w.window);
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  // The visual can't change once the window is realised, so this depends on create_window having
  // left it unshown, and on gtk_widget_realize coming last. Without an RGBA visual the window
  // keeps the screen's default one.
  if (rgba) gtk_widget_set_visual(w.window, rgba);
  gtk_widget_set_app_paintable(w.window, TRUE);
  // Written here because paint_background leaves the panel alone; a later change of theme
  // therefore doesn't cover this transparency.
  if (w.css)
    gtk_css_provider_load_from_data(w.css, "window { background-color: transparent; }", -1,
                                    nullptr);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(w.view, &clear);
  gtk_window_set_title(win, "Corvane");
  gtk_window_set_role(win, "panel");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_keep_below(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(w.view), FALSE);
  // A window that isn't resizable takes its size from its size request and not from the default
  // size given to create_window, so the 1400 by 64 is set again here.
  gtk_widget_set_size_request(w.window, 1400, 64);
  gtk_widget_realize(w.window);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  // Zero is a success without an id: the panel exists, but the display isn't X11.
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::uint64_t{0};
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label_ == label) return w->view;
  }
  return nullptr;
}

// Undoes create_window when GTK destroys a window. The question and the signal handlers go while
// the object is still alive, since they carry its address; erase may then free it. A window that
// remains, even if it is only the panel, keeps the program running.
void GtkShell::window_destroyed(ShellWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() != window) continue;
    if ((*it)->label_ == kMainLabel) main_xid_ = 0;
    drop_page_question(**it);
    if ((*it)->label_ == kPanelLabel) panel_layer_->destroyed();
    g_signal_handlers_disconnect_by_data((*it)->content, window);
    if ((*it)->view) g_signal_handlers_disconnect_by_data((*it)->view, window);
    g_object_unref((*it)->content);
    (*it)->content = nullptr;
    if ((*it)->css) g_object_unref((*it)->css);
    (*it)->css = nullptr;
    (*it)->view = nullptr;  // a task still holding the window sees it without a web view
    windows_.erase(it);
    break;
  }
  if (windows_.empty()) exit_app(0);  // the last window closed: the event loop ends
}

void GtkShell::answer_call(ShellWindow* window, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  // Made before any check, so that each way out either answers the page or at least gives the
  // reply back.
  auto responder = std::make_unique<ReplyResponder>(reply, jsc_value_get_context(message));
  if (!jsc_value_is_string(message)) {
    responder->answer(false, zv::text::json_quote("invalid message: not a text"));
    return;
  }
  // A shared reference, so that a call still in progress keeps the window object alive after the
  // window is closed. It stays null if the window is no longer listed.
  std::shared_ptr<AppWindow> caller;
  for (const auto& w : windows_) {
    if (w.get() == window) caller = w;
  }
  char* text = jsc_value_to_string(message);
  // The text is writable and is freed right after the call, so route_page_call must not keep the
  // span beyond its return.
  route_page_call(std::span<char>(text, std::strlen(text)), std::move(caller), std::move(responder),
                  app_.dispatcher, *this);
  g_free(text);
}

void GtkShell::emit_now(const EmitCall& call) {
  emit_now(call.event, call.payload_json, call.target);
}

// May be called from any thread. Event and label arrive as views whose storage can be gone before
// the task runs, so both are copied into it. Without a label the event goes to every window.
void GtkShell::emit(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> label) {
  std::optional<std::string> target;
  if (label) target = std::string(*label);
  invoke_on_ui([this, event = std::string(event), payload = std::move(payload_json),
                target = std::move(target)] { emit_now(event, payload, target); });
}

void GtkShell::emit_now(const std::string& event, const std::string& payload,
                        const std::optional<std::string>& label) {
  // A GVariant string must be valid UTF-8. With a length given, the check also refuses a zero
  // byte, so the c_str() below carries the payload in full.
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    ZV_WARN("corvane_lib", "событие не доставлено: данные не в UTF-8", log::text("event", event));
    return;
  }
  for (const auto& w : windows_) {
    if (label && w->label_ != *label) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    // An empty target tells the page that the event was meant for all windows.
    g_variant_dict_insert(&args, "target", "s", label ? label->c_str() : "");
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    // Held here and let go after the call: the web view only reads the arguments.
    GVariant* values = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(
        w->view, kEventDeliveryBody.data(), static_cast<gssize>(kEventDeliveryBody.size()), values,
        nullptr, nullptr, nullptr, on_event_delivered, nullptr);
    g_variant_unref(values);
  }
}

// Splits a 0xRRGGBB colour into channels for the view and writes it as CSS for the window:
// 0x1A2B3C gives 26/255, 43/255 and 60/255, and "#1A2B3C". The panel is skipped to stay
// transparent. Before the view exists only the CSS part applies.
void GtkShell::paint_background(ShellWindow& w, Theme theme) {
  if (w.label_ == kPanelLabel) return;
  const std::uint32_t rgb = tray::theme_base_colour(theme);
  GdkRGBA background{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                     (rgb & 0xFF) / 255.0, 1.0};
  if (w.view) webkit_web_view_set_background_color(w.view, &background);
  char css[64];
  // %06X keeps the leading zeros, so 0x000A14 becomes "#000A14" and not a shorter, different
  // colour. The text is 37 characters long, well within the buffer.
  std::snprintf(css, sizeof css, "window { background-color: #%06X; }", rgb);
  if (w.css) gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
}

void GtkShell::apply_native_theme(Theme theme) {
  // The native theme is the toolkit's, for every window alike; it is set only when it changes
  // (a change reloads the toolkit's style sheets).
  const gboolean dark = tray::theme_is_light(theme) ? FALSE : TRUE;
  // The variant is also the settings' default, which they start from when first made (here, at
  // start-up): the toolkit then loads its theme once, in this variant, instead of loading the
  // light one and reloading it dark. The person's own settings files and theme name still apply
  // over it; the value is compared and set below as always.
  gpointer settings_class = g_type_class_ref(GTK_TYPE_SETTINGS);
  if (GParamSpec* prefer_dark = g_object_class_find_property(G_OBJECT_CLASS(settings_class),
                                                             "gtk-application-prefer-dark-theme");
      prefer_dark != nullptr && G_IS_PARAM_SPEC_BOOLEAN(prefer_dark))
    G_PARAM_SPEC_BOOLEAN(prefer_dark)->default_value = dark;
  g_type_class_unref(settings_class);
  GtkSettings* settings = gtk_settings_get_default();
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkShell::apply_theme(Theme theme) {
  invoke_on_ui([this, theme] {
    apply_native_theme(theme);
    for (const auto& w : windows_) paint_background(*w, theme);
  });
}

std::optional<std::uint64_t> GtkShell::main_window_id() const {
  // Read once, so that the value tested against zero is the same one that is returned.
  const std::uint64_t xid = main_xid_;
  if (xid == 0) return std::nullopt;
  return xid;
}

void GtkShell::post(std::move_only_function<void()> task) {
  invoke_on_ui(std::move(task));
}

// Clears main_hidden_ as well: otherwise losing the tray area later would minimise a window the
// user has in front of them.
void GtkShell::show_main_window() {
  invoke_on_ui([this] {
    for (const auto& w : windows_) {
      if (w->label_ != kMainLabel) continue;
      main_hidden_ = false;
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

// Callable from any thread. The code is stored before the loop is told to stop, because run reads
// it as soon as the loop ends; with several calls the last stored code counts.
void GtkShell::exit_app(int code) {
  invoke_on_ui([this, code] {
    exit_code_ = code;
    if (g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
}

void GtkShell::hook_session_end() {
  // The end of the user's session reaches a desktop program here as SIGTERM (or SIGHUP when its
  // terminal goes); an interrupt from its terminal ends it the same orderly way, so that the
  // app-mode host's viewers are told before it goes.
  if (g_unix_signal_add(SIGTERM, on_session_end, this) == 0 ||
      g_unix_signal_add(SIGHUP, on_session_end, this) == 0 ||
      g_unix_signal_add(SIGINT, on_session_end, this) == 0) {
    ZV_WARN("corvane_lib", "WM_ENDSESSION не перехвачен");
  }
}

namespace {

// The font files a page's first screen can draw its text with, the Latin and Cyrillic subsets
// of every face, for every page before it loads: window.__CORVANE_FACES__, base64 by file name
// without "-wght-normal.woff2". boot.js makes the first screen's faces of them, loaded before
// the page's first layout. Made once: about 175 kB.
const std::string& first_screen_faces_script() {
  // Built on first use and kept, so later windows and reloads share the one string.
  static const std::string script = [] {
    constexpr std::string_view kFolder = "/fonts/";
    constexpr std::string_view kEnd = "-wght-normal.woff2";
    std::string out = "window.__CORVANE_FACES__ = {";
    const char* separator = "";
    for (const auto& file : context::embedded_files()) {
      const std::string_view path = file.path;
      if (!path.starts_with(kFolder) || !path.ends_with(kEnd)) continue;
      // What stands between folder and ending: "/fonts/demo-latin-wght-normal.woff2" has 35
      // characters, less 7 and 18 leaves the 10 of "demo-latin". A name such as "demo-latin-ext"
      // fails the test below and is left out.
      const std::string_view name =
          path.substr(kFolder.size(), path.size() - kFolder.size() - kEnd.size());
      if (!name.ends_with("-latin") && !name.ends_with("-cyrillic")) continue;
      const auto bytes = context::embedded_file(path);
      if (!bytes) continue;
      gchar* text =
          g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
      // Base64 has no quotes or backslashes, so the text needs no escaping inside the script. The
      // separator is empty for the first face, which avoids a leading comma.
      out.append(separator).append(1, '"').append(name).append("\":\"").append(text).append(1, '"');
      separator = ",";
      g_free(text);
    }
    out += "};";
    return out;
  }();
  return script;
}

}  // namespace

// The scripts run in the order they are added, at document start, so the bridge and the fonts are
// there before the window's initial state. The address pattern and the top-frame setting keep them
// out of other pages and of frames.
void GtkShell::add_page_scripts(ShellWindow& w, const std::string& init_script) {
  const gchar* allow[] = {"corvane://app/*", nullptr};
  const std::string bridge = bridge_script(automation_);
  for (const std::string* source : {&bridge, &first_screen_faces_script(), &init_script}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
  }
}

// Decides between a silent reload and asking the user. With a threshold of n, the first n-1 ends
// inside the time window each reload the page and the nth opens the question. Entries are in time
// order, so dropping old ones from the front is enough; one exactly as old as the window is
// dropped too.
void GtkShell::page_process_ended(ShellWindow& w, const char* reason) {
  const auto now = std::chrono::steady_clock::now();
  while (!w.page_ends.empty() && now - w.page_ends.front() >= kPageEndWindow)
    w.page_ends.pop_front();
  w.page_ends.push_back(now);
  ZV_WARN("corvane_lib", "процесс страницы завершился", log::text("окно", w.label_),
          log::text("причина", reason), log::field("за_минуту", w.page_ends.size()));
  if (w.page_ends.size() < kPageEndsBeforeQuestion) {
    reload_page(w);
    return;
  }
  // While a question is open a further end is only logged: no second dialog and no reload behind
  // the first.
  if (w.page_question) return;
  // Again and again: the user decides, with the window left as it is.
  const i18n::Lang lang =
      app_.language_in_force ? app_.language_in_force() : i18n::process_language();
  const std::string text = i18n::i18n_text(
      lang, w.label_ == kPanelLabel ? "app.page_ended.panel" : "app.page_ended.main");
  // The dialog has no parent, so the destroy-with-parent flag closes nothing here and
  // drop_page_question has to do it. The text goes through "%s" so that a percent sign in a
  // translation isn't read as a format.
  w.page_question =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(w.page_question), "Corvane");
  gtk_window_set_keep_above(GTK_WINDOW(w.page_question), TRUE);
  gtk_dialog_add_buttons(GTK_DIALOG(w.page_question),
                         i18n::i18n_text(lang, "tray.menu.quit").c_str(), GTK_RESPONSE_REJECT,
                         i18n::i18n_text(lang, "app.page_ended.restart").c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(w.page_question), GTK_RESPONSE_ACCEPT);
  g_signal_connect(w.page_question, "response", G_CALLBACK(on_page_question), &w);
  gtk_widget_show(w.page_question);
  ZV_WARN("corvane_lib", "процесс страницы завершается снова и снова: спрашиваю пользователя",
          log::text("окно", w.label_));
}

void GtkShell::page_question_answered(ShellWindow& w, bool restart) {
  ZV_INFO("corvane_lib", "ответ о странице", log::text("окно", w.label_),
          log::text("ответ", restart ? "перезапуск" : "выход"));
  if (!restart) {
    exit_app(0);
    return;
  }
  // The count starts from nothing after the user's choice; with the old entries kept, the very
  // next end would bring the question straight back.
  w.page_ends.clear();
  reload_page(w);
}

// Closes an open question without an answer. The handler is disconnected first so that it can't
// run with the address of a window that is going away.
void GtkShell::drop_page_question(ShellWindow& w) {
  GtkWidget* question = std::exchange(w.page_question, nullptr);
  if (!question) return;
  g_signal_handlers_disconnect_by_data(question, &w);
  gtk_widget_destroy(question);
}

void GtkShell::reload_page(ShellWindow& w) {
  // The page comes back in the state the program holds now: the initial state and the
  // bundle made afresh, the address the page last had (its screen is in it).
  webkit_user_content_manager_remove_all_scripts(w.content);
  add_page_scripts(w, init_script(app_.ui_state(), app_.current_bundle(w.label_ == kPanelLabel)));
  const std::string uri =
      !w.last_uri.empty() ? w.last_uri : std::string(context::kOrigin) + std::string(w.page);
  webkit_web_view_load_uri(w.view, uri.c_str());
  ZV_INFO("corvane_lib", "страница загружена заново", log::text("окно", w.label_),
          log::text("uri", uri));
}

// Replaces the close of a window that keep_open_on_close wants kept. Hiding is allowed only while
// a tray area is known to exist, and main_hidden_ records it for set_tray_area.
void GtkShell::keep_main_window(GtkWidget* window) {
  if (tray_area_ == true) {
    gtk_widget_hide(window);
    main_hidden_ = true;
    return;
  }
  // No area (or none known yet): hidden, the window would have no way back.
  minimise_for_missing_tray(window);
}

// A repeated report changes nothing. When the area disappears, a main window hidden in it would be
// out of reach, so it is brought back minimised; one that isn't hidden is left as it is.
void GtkShell::set_tray_area(bool available) {
  if (tray_area_ == available) return;
  tray_area_ = available;
  if (available) {
    ZV_INFO("corvane_lib", "область уведомлений есть: закрытое окно уходит в трей");
    return;
  }
  ZV_WARN("corvane_lib", "области уведомлений нет: окно сворачивается вместо скрытия");
  if (!main_hidden_) return;
  if (GtkWidget* main = window_widget(kMainLabel)) minimise_for_missing_tray(main);
}

// Serves both a window being closed and one already hidden, and leaves it reachable from the
// window list. main_hidden_ is cleared because the window is mapped again.
void GtkShell::minimise_for_missing_tray(GtkWidget* window) {
  main_hidden_ = false;
  gtk_window_iconify(GTK_WINDOW(window));
  gtk_widget_show(window);  // a hidden window is mapped minimised
  say_tray_missing();
}

// Tells the user at most once per run of the shell, since the flag is set before anything is shown
// and never cleared. It tries the tray's notification target first, and uses a message window if
// there is no target or the target reports an error.
void GtkShell::say_tray_missing() {
  if (tray_notice_shown_) return;
  tray_notice_shown_ = true;
  const i18n::Lang lang =
      app_.language_in_force ? app_.language_in_force() : i18n::process_language();
  tray::TrayNotice notice{i18n::i18n_text(lang, "tray.absent.title"),
                          i18n::i18n_text(lang, "tray.absent.body")};
  auto hub = app_.states.find<tray::TrayHub>();
  auto target = hub ? hub->notice_target() : nullptr;
  // Where no notification service takes it either, a message window of its own says it.
  auto in_a_window = [notice] {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", notice.body.c_str());
    gtk_window_set_title(GTK_WINDOW(box), notice.title.c_str());
    // The response signal passes the dialog as its first argument, so gtk_widget_destroy can serve
    // as the handler directly.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  };
  if (!target) {
    in_a_window();
    return;
  }
  // The result may arrive on another thread, so the fallback window is posted and not opened in
  // the callback.
  target->show(notice, [in_a_window](std::expected<void, std::string> shown) mutable {
    if (shown) return;
    ZV_INFO("corvane_lib", "уведомление об области уведомлений показано окном",
            log::text("error", shown.error()));
    invoke_on_ui(std::move(in_a_window));
  });
}

// Blocks until exit_app stops the loop, then returns the code stored there.
int GtkShell::run() {
  g_main_loop_run(loop_);
  return exit_code_;
}

// Takes down whatever windows remain without going through window_destroyed: with the handlers
// disconnected first, destroying a widget can't change windows_ during the loop or call exit_app.
// The closing drain lets GTK finish the destruction and runs tasks already queued, which then find
// no windows.
void GtkShell::close_windows() {
  main_xid_ = 0;
  while (!windows_.empty()) {
    ShellWindow* w = windows_.back().get();
    drop_page_question(*w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    // Kept in a local, because pop_back may free the ShellWindow that holds the pointer.
    GtkWidget* widget = w->window;
    g_object_unref(w->content);
    w->content = nullptr;
    if (w->css) g_object_unref(w->css);
    w->css = nullptr;
    w->view = nullptr;
    windows_.pop_back();
    gtk_widget_destroy(widget);
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace corvane::shell
