// What the toolkit's libraries keep until the process ends (their caches and singletons) is no
// leak of ours: the shell's tests run GTK, WebKitGTK and fontconfig in this test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libgio-2.0.so\n";
}

extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
