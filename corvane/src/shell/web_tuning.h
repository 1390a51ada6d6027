/* The web engine's settings of the application's windows, in one place. Plain C, so that the
 * benchmark's bare WebKitGTK window (bench/corvane) runs with exactly the settings the
 * application runs with. corvane/README.md ("The web engine's settings") says why each is what it
 * is. */
#ifndef CORVANE_SHELL_WEB_TUNING_H
#define CORVANE_SHELL_WEB_TUNING_H

#include <webkit2/webkit2.h>

/* Before the first web context exists: the web process takes these from the environment it
 * inherits. A value the user set already is left as it is. */
static inline void corvane_tune_process(void) {
  /* The pages are drawn by the processor (below): no window needs the GPU buffers of the
   * DMA-BUF renderer, and without it neither the program nor its web process starts a GL
   * context of its own. */
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  /* The pages' scripts are small and run briefly: JavaScriptCore's interpreter alone runs them,
   * without the compilers' threads and code. */
  g_setenv("JSC_useJIT", "false", FALSE);
  /* A page's script heap holds 2 to 3 MiB of live objects, which one thread marks in a
   * millisecond or two: no helper marking threads beside it, with their stacks and allocation
   * caches. */
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
}

/* The application's one web context, on the given website data manager (none: WebKit's own).
 * The memory pressure settings are taken only as the context is made. */
static inline WebKitWebContext* corvane_new_web_context(WebKitWebsiteDataManager* manager) {
  /* The engine keeps what a closed page leaves behind (each session's panel page: its fonts'
   * shaping data among it, about 4 MiB a page) until its memory pressure handler releases it.
   * That handler measures the web process's anonymous memory outside its libraries' mappings
   * (14 MiB with the idle main page, 33 with a session's panel page beside it) every poll and
   * releases what the pages do not use while it is over the conservative threshold, 32 MiB:
   * the idle page never is, and what closed pages left is let go within a poll once it adds
   * up. The strict threshold (57.6 MiB, a full collection and every cache emptied at every
   * poll) only for a page gone wrong; no kill threshold, since a killed page process is a
   * window that answers nothing. */
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 64);
  /* The strict one first: the conservative one must stay below it. */
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.9);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      manager ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                             "memory-pressure-settings", pressure, NULL)
              : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  /* A few local files: a small memory cache (each file is served once per page) and no page
   * cache (nothing navigates back). */
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

/* The settings object of every web view of the application. */
static inline void corvane_tune_web_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

#endif
