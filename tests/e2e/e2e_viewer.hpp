#pragma once
// What the end-to-end tests share: the probe viewer they run (absent when the tree was built
// without libavcodec, and then every test that needs it skips), the host's PIN and frame rate.

#ifdef ZV_PROBE_VIEWER_BIN
inline constexpr const char* kE2eViewer = ZV_PROBE_VIEWER_BIN;
#define ZV_REQUIRE_VIEWER() (void)0
#else
inline constexpr const char* kE2eViewer = "zv-probe-viewer";
#define ZV_REQUIRE_VIEWER() \
  GTEST_SKIP() << "the probe viewer (tools/probe-viewer, zv-probe-viewer) is not in this tree yet"
#endif

inline constexpr const char* kE2ePin = "482913";
inline constexpr int kE2eFps = 30;
