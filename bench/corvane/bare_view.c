/* The bench's bare WebKitGTK window: one GTK 3 window of the main window's size with one web
 * view showing one page of about the connect screen's size, served from a scheme of its own out
 * of the program (as Corvane serves its pages), and nothing else: no script bridge, no tray, no
 * host. It is what any program built on the system web view pays before it shows a screen.
 *
 *   corvane-bench-bare [--defaults]
 *
 * Without an argument the web engine gets the application's own settings (web_tuning.h of the
 * application's shell); with --defaults the engine's defaults. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "shell/web_tuning.h"

static const char kPage[] =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>bare</title><style>"
    "body{margin:0;background:#16191E;color:#F2F4F7;font:15px/1.5 sans-serif}"
    ".bar{display:flex;gap:16px;align-items:center;padding:8px 16px;background:#1D2128;"
    "border-bottom:1px solid #2A2F38}.tab{padding:4px 10px;border:1px solid #2A2F38;"
    "border-radius:9px}.tab.on{color:#FF5C39;border-color:rgba(255,92,57,.36)}"
    ".grid{display:grid;grid-template-columns:1fr 380px;gap:24px;padding:24px}"
    ".card{background:#1D2128;border-radius:12px;padding:16px;margin-bottom:16px}"
    ".id{font:30px monospace;letter-spacing:.1em}.label{font:11.5px monospace;"
    "letter-spacing:.1em;text-transform:uppercase;color:#98A0AE}"
    "input{font:15px monospace;padding:11px 13px;width:240px;background:#111317;color:#F2F4F7;"
    "border:1px solid #2A2F38;border-radius:9px}button{font:500 14px sans-serif;"
    "padding:11px 17px;border-radius:9px;border:0;background:#FF5C39;color:#111317}"
    ".row{display:flex;justify-content:space-between;padding:10px 0;"
    "border-bottom:1px solid #2A2F38}.muted{color:#98A0AE}</style></head><body>"
    "<div class=\"bar\"><b>Corvane</b><span class=\"tab on\">Подключение</span>"
    "<span class=\"tab\">Этот компьютер</span><span class=\"tab\">Настройки</span>"
    "<span class=\"tab\">О программе</span></div><div class=\"grid\"><div>"
    "<div class=\"card\"><div class=\"label\">Подключиться к компьютеру</div>"
    "<p>Введите ID удалённого компьютера или его адрес, затем PIN, который показывает "
    "хост.</p><p><input value=\"123 456 789\"> <input type=\"password\" value=\"123456\"></p>"
    "<p><button>Подключиться</button></p></div><div class=\"card\"><div class=\"label\">"
    "Последние</div><div class=\"row\"><span>Офис · 192.168.1.20</span><span class=\"muted\">"
    "вчера</span></div><div class=\"row\"><span>Дом · 10.0.0.5</span><span class=\"muted\">"
    "3 дня назад</span></div><div class=\"row\"><span>Сервер сборки · 987 654 321</span>"
    "<span class=\"muted\">неделю назад</span></div></div></div><div>"
    "<div class=\"card\"><div class=\"label\">Ваш ID</div><div class=\"id\">482 913 075</div>"
    "<p class=\"muted\">Сообщите этот ID тому, кто подключается к вам.</p></div>"
    "<div class=\"card\"><div class=\"label\">Состояние</div><p>Хост не запущен. Включите "
    "доступ на вкладке «Этот компьютер».</p></div></div></div></body></html>";

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void on_destroy(GtkWidget* widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  const gboolean defaults = argc > 1 && strcmp(argv[1], "--defaults") == 0;
  if (!defaults) corvane_tune_process();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = defaults ? webkit_web_context_new() : corvane_new_web_context(NULL);
  webkit_web_context_register_uri_scheme(context, "bench", on_request, NULL, NULL);
  WebKitSettings* settings = webkit_settings_new();
  if (!defaults) corvane_tune_web_settings(settings);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
  g_object_unref(settings);
  const GdkRGBA background = {0x16 / 255.0, 0x19 / 255.0, 0x1E / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
