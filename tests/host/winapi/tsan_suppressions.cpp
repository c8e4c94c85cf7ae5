// ThreadSanitizer cannot see the synchronisation inside system libraries built without
// it: pango hands font matching to glib worker threads and waits on glib's futex-based
// locks, fontconfig publishes its caches with its own atomics. The reports it makes
// about them are about code we do not own and are not races; every other report stays.
// The runtime reads this hook from the program itself, so each test program that
// renders text links this file.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libglib-2.0.so\n"
           "race:libharfbuzz.so\n"
           "race:libcairo.so\n"
           "race:libfreetype.so\n";
}
#endif
