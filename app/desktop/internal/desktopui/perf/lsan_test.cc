// fontconfig keeps its parsed configuration and font sets for the life of
// the process and never frees them; they are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libpango\n"; }
