// The engine's library makes one small allocation of its own at start that it never frees; only
// our code's leaks count.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
