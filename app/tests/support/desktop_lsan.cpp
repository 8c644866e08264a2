// GLib, GIO, GTK, WebKitGTK and libsecret keep process-wide caches (types, the bus connection,
// fonts, the web process's proxies) until exit; LeakSanitizer would report them. Linked into the
// test executables that use the desktop libraries.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libsecret-1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libnotify.so\n"
         "leak:libX11.so\n"
         "leak:libatk\n"
         "leak:libepoxy.so\n"
         "leak:libgdk_pixbuf\n";
}
