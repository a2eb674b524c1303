// The font library keeps caches for the whole life of the process and never
// frees them; the leak checker of the sanitized test run is told so.  Linked
// into every GUI test program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
