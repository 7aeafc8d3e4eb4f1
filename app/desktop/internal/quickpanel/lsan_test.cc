// fontconfig keeps its parsed configuration and font sets for the life of
// the process and never frees them; they are not leaks of this code.
//
// GLib's quark table starts as a block allocated by its load-time
// constructor; when a process makes more quarks than the block holds (the
// file chooser makes thousands), GLib moves to a larger block and leaves
// the old one for readers that may still hold it, on purpose. Allocations
// made by shared libraries' constructors (run from _dl_init; this
// program's own code is linked statically and never runs there) are
// therefore not reported. Telling them apart needs whole allocation
// stacks: GLib has no frame pointers for the fast unwinder to follow.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:_dl_init\n";
}
