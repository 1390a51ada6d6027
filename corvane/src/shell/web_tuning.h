/* The web engine's settings of the application's windows, in one place. Plain C, so that the
 * benchmark's bare WebKitGTK window (bench/corvane) runs with exactly the settings the
 * application runs with. */
#ifndef CORVANE_SHELL_WEB_TUNING_H
#define CORVANE_SHELL_WEB_TUNING_H

#include <webkit2/webkit2.h>

/* Before the first web context exists (the web process reads its environment when it starts). */
static inline void corvane_tune_process(void) {}

/* The application's one web context, right after it is made. */
static inline void corvane_tune_web_context(WebKitWebContext* context) {
  (void)context;
}

/* The settings object of every web view of the application. */
static inline void corvane_tune_web_settings(WebKitSettings* settings) {
  (void)settings;
}

#endif
