# Kivo build entry points. See README.md.
#   make run     set up, build (Release) and run the service
#   make test    set up, build with sanitizers and run every test
#   make bench   build (Release) the benchmarks
#   make install build (Release) and install under PREFIX (default /usr/local; DESTDIR stages it)
#   make package build the Debian package; make package-check inspects it;
#                make clean-install-check installs it into a clean Debian 12 root and removes it
JOBS ?= $(shell nproc)
# Let ccache share objects between checkouts of the tree (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
BUILD ?= build
CLANG ?= clang++-16

# clang 16 with libstdc++ 12 needs the concepts level that libstdc++'s
# <expected> checks for; clang implements what it uses.
CLANG_FLAGS = -D__cpp_concepts=202002L -Wno-macro-redefined

.PHONY: setup run build-release install package package-check clean-install-check test test-only tsan tsa fuzz bench clean

setup:
	@bash scripts/setup.sh

# Where `make install` puts the programs; the tree is configured for it,
# so the files that name an installed place (zsh's completion directory)
# match it. DESTDIR, when given, stages the installation under it.
PREFIX ?= /usr/local

RELEASE_CONFIGURE = cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=ON \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build-release: setup
	$(RELEASE_CONFIGURE)
	cmake --build $(BUILD)/release -j $(JOBS)

# The same tree; only what is installed is built (not the benchmarks).
install: setup
	$(RELEASE_CONFIGURE)
	cmake --build $(BUILD)/release -j $(JOBS) --target kivo kivod kivo-desktop kivo-migrate dist_files
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release

# The Debian package, from a Release tree of its own configured for /usr:
# kivo linked against the system's shared libraries (not the static ones
# of KIVO_CLI_STATIC_DEPS), so that a library's security update reaches it
# and dpkg-shlibdeps names every library it needs. package-check shows the
# package's fields and files and runs lintian on it (scripts/package-check.sh).
PACKAGE_TREE = $(BUILD)/package
package: setup
	cmake -S . -B $(PACKAGE_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF \
	  -DKIVO_CLI_STATIC_DEPS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_TREE) -j $(JOBS)
	cd $(PACKAGE_TREE) && cpack -G DEB

package-check: package
	bash scripts/package-check.sh $(PACKAGE_TREE)

# The package installed with apt into a clean Debian 12 root made for the
# purpose, its programs run there, then removed with nothing left outside
# the user's profile (scripts/clean-install-check.sh). Where no such root
# can be made (no root user, no namespaces, no Debian archive) it says why
# and passes.
clean-install-check: package
	bash scripts/clean-install-check.sh $(PACKAGE_TREE)

# The profile is the one kivod picks (KIVO_HOME, KIVO_PROFILE or the default
# one); `make run PROFILE=work` passes --profile work to both programs.
RUN_PROFILE = $(if $(PROFILE),--profile $(PROFILE))

run: build-release
	@$(BUILD)/release/app/service/cmd/kivod/kivod-init $(RUN_PROFILE)
	@echo "starting kivod on that profile; Ctrl-C stops it"
	@exec $(BUILD)/release/app/service/cmd/kivod/kivod $(RUN_PROFILE)

# The test trees keep line tables only (enough for every sanitizer's stack
# trace), compressed, in position-dependent programs: with full debug
# information and PIE relocations the ASan tree's 78 test programs took some
# 8 GB of disk. `make test-only DEBUG_INFO=-g` keeps everything for gdb.
DEBUG_INFO ?= -g1
GZ = -gz
TEST_CFLAGS = $(DEBUG_INFO) $(GZ) -fno-pie
TEST_LDFLAGS = $(GZ) -no-pie
# The test files themselves are compiled for debugging (-Og): optimising
# their expanded assertions at -O1 was about half of their compile time. Not
# -O0: the inline functions a test file shares with the libraries would then
# be unoptimised copies for the whole program (the desktop UI's tests ran
# three times as long).
TEST_CODE_FLAGS ?= -Og
# Test files compiled four to a unit (KIVO_TEST_BATCH in cmake/Kivo.cmake):
# most of a test file's compile time is the header code every test file
# instantiates again, which a unit compiles once.
TEST_BATCH ?= 4

# Every test program and fuzz target runs in a network namespace whose only
# interface is loopback (scripts/offline.sh), so no test can send a packet
# off the machine, whatever a service it starts is configured to reach.
OFFLINE = $(CURDIR)/scripts/offline.sh

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. A test
# program that fails runs once more (scripts/ctest-second-try.sh) and the
# output keeps both runs: a run of every program at once loads the machine
# most, and a test that still depends on the load would otherwise fail the
# whole run for one slow moment. No test should need it: the step names
# every test that needed the second try at its end (each one a fault to
# mend), and fails when one fails again. KIVO_SECOND_TRY=0 leaves the
# second try out.
KIVO_SECOND_TRY ?= 1
test-only:
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(TEST_CFLAGS)" \
	  -DCMAKE_C_FLAGS_DEBUG="$(TEST_CFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(TEST_LDFLAGS)" -DKIVO_TEST_COLLECTOR=ON -DKIVO_TEST_RELAY=ON \
	  -DKIVO_TEST_CODE_FLAGS=$(TEST_CODE_FLAGS) -DKIVO_TEST_BATCH=$(TEST_BATCH)
	cmake --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  KIVO_SECOND_TRY=$(KIVO_SECOND_TRY) $(OFFLINE) bash $(CURDIR)/scripts/ctest-second-try.sh --output-on-failure -j $(JOBS) \
	  $(CTEST_ARGS)

# The concurrency tests under ThreadSanitizer: the engine object (close
# against callers and subscribers, start against stop), the peer backend
# (session threads' checks and events against state pushes), the plug-in RPC
# (readers, workers, callers and streams), the process host (restarts,
# bridges, a real plug-in process) and the overlay node (its device's
# receive, delivery and send threads against the tunnel TCP's users) and
# the cloud session manager (its snapshot readers against publishers, two
# managers and two processes on one session lock) and the telemetry
# controller (loggers against level overrides and close) and the clipboard
# adapter's two ends (the service's adapter host against its client's loop,
# commands, heartbeats and content readers) and the history store (readers
# of the revision beside a writer, the large-text indexer beside other
# writes), the local API server (a connection's hang-up watch against its
# requests' threads) and the audit trail (day files opened at their first
# use by readers and writers) and the LAN Direct transport (a stream's
# trailers read while its connection's thread receives them). A
# tree of its own that builds only these tests, so the run stays short.
# The lossy-path transfer checks which path carries 50 MiB; under
# ThreadSanitizer's slowdown the direct path's pings miss their rounds and
# the data rightly moves to the relay, so that test runs in the ASan tree only.
# So does the relay-to-direct-and-back path test, whose stream must move
# paths within its time limits (it stalled once under the slowdown).
TSAN_SLOW_PATH_TESTS = NatTopology.FiftyMiBArriveWholeOverEachPathUnderFivePercentLoss:DerpOverlay.APathThatStartsOnTheRelayGoesDirectWhenItCanAndBackWhenItBreaks
# The keyring tests talk to their own bus through libdbus, whose internal
# locks (not built with the sanitizer) ThreadSanitizer sees taken in cycles.
TSAN_LIBDBUS_TESTS = Keyring.*
# Of the desktop UI's tests, those of its threads: the live mirror's worker,
# follower, wake-ups and kept task threads, the image gate and the picture
# readers (the others lay out text, and fontconfig's own thread races in
# uninstrumented code), built as a program of their own
# (desktopui_threads_test).
TSAN_DESKTOPUI_TESTS = HistoryLoad.*:LiveTasks.*:LiveEvents.*:LiveFollower.*:LiveWorker.*:LiveWake.*:SessionHooks.*:ImageRequestQueue.*:ReadHistoryImagePreview.*:ReadPreviewImage.*:ReadStagedImagePreview.*
# Of the history store's tests, those of its threads (store_threads_test).
TSAN_STORE_TESTS = Concurrency.*:*WindowIndex*:StoreTotals.*:StoreMemory.*:TermSetWriter.*
# The local API server's tests but those that bound a staged body's memory,
# which ThreadSanitizer's shadow pages make meaningless.
TSAN_MEMORY_TESTS = StagedBodies.LargestPanelApplyBeginKeepsMemoryFlat
# The notification service's tests but those of its bus deliverer, which
# runs on GDBus's own thread (GLib's allocator and locks are not built with
# the sanitizer, so every message it sends reads as a race).
TSAN_GDBUS_TESTS = BusDelivererTest.*
# The programs run side by side, TSAN_JOBS at a time (a third of the cores:
# each runs threads of its own), each in a namespace of its own; each one's
# output is printed whole once it ends, and the step fails if any failed.
# They are listed longest first (the peer backend's tests take some two
# minutes, most of the others seconds), so the step lasts about as long as
# the longest one.
TSAN_JOBS ?= $(shell j=$$(( $(JOBS) / 3 )); echo $$(( j > 0 ? j : 1 )))
# The level and debug flags are the Debug ones, as in the ASan tree: in the
# general flags they were followed by CMake's Debug default, -g, which
# compiled the whole tree with full debug information instead of line tables.
tsan:
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 $(DEBUG_INFO) $(GZ)" -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS_DEBUG="$(DEBUG_INFO) $(GZ)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread $(GZ)" \
	  -DKIVO_TEST_CODE_FLAGS=$(TEST_CODE_FLAGS) -DKIVO_TEST_BATCH=$(TEST_BATCH)
	cmake --build $(BUILD)/tsan -j $(JOBS) --target engine_test engine_peer_test engine_road_test rpc_test pluginproc_test \
	  kivo_test_plugin nettrell_test ntlnet_test cloudauth_test observability_test clipboardintegration_test \
	  session_test plugins_nettrell_test v1migration_test engine_history_test imagepreview_test desktopui_threads_test \
	  stackhelper_test notifications_test store_threads_test audit_test server_test host_test landirect_test
	@printf '%s\n' \
	  'app/desktop/internal/desktopui/desktopui_threads_test --gtest_brief=1 --gtest_filter=$(TSAN_DESKTOPUI_TESTS)' \
	  'engine/peer/engine_peer_test --gtest_brief=1' \
	  'nettrell/nettrell_test --gtest_brief=1 --gtest_filter=-$(TSAN_SLOW_PATH_TESTS)' \
	  'internal/pluginproc/pluginproc_test --gtest_brief=1' \
	  'internal/v1migration/v1migration_test --gtest_brief=1 --gtest_filter=-$(TSAN_LIBDBUS_TESTS)' \
	  'engine/road/engine_road_test --gtest_brief=1' \
	  'engine/engine_test --gtest_brief=1' \
	  'engine/history/engine_history_test --gtest_brief=1' \
	  'internal/observability/observability_test --gtest_brief=1' \
	  'app/service/internal/server/server_test --gtest_brief=1 --gtest_filter=-$(TSAN_MEMORY_TESTS)' \
	  'internal/audit/audit_test --gtest_brief=1' \
	  'internal/store/store_threads_test --gtest_brief=1 --gtest_filter=$(TSAN_STORE_TESTS)' \
	  'plugin/rpc/rpc_test --gtest_brief=1' \
	  'internal/session/session_test --gtest_brief=1' \
	  'internal/imagepreview/imagepreview_test --gtest_brief=1' \
	  'internal/ntlnet/ntlnet_test --gtest_brief=1' \
	  'internal/landirect/landirect_test --gtest_brief=1' \
	  'internal/cloudauth/cloudauth_test --gtest_brief=1' \
	  'internal/clipboardintegration/clipboardintegration_test --gtest_brief=1' \
	  'internal/plugins/nettrell/plugins_nettrell_test --gtest_brief=1' \
	  'app/desktop/internal/stackhelper/stackhelper_test --gtest_brief=1' \
	  'app/service/internal/host/host_test --gtest_brief=1' \
	  'app/desktop/internal/notifications/notifications_test --gtest_brief=1 --gtest_filter=-$(TSAN_GDBUS_TESTS)' \
	  | TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp bash scripts/run-parallel.sh $(TSAN_JOBS) $(BUILD)/tsan $(OFFLINE)

# Lock discipline checked by clang, plus the fuzz targets run for a bounded time.
tsa:
	cmake -S . -B $(BUILD)/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_CFLAGS)" -DCMAKE_C_FLAGS_DEBUG="$(TEST_CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$(CLANG_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(TEST_LDFLAGS)" -DKIVO_TESTS=OFF \
	  -DKIVO_THREAD_SAFETY=ON -DKIVO_FUZZ=ON
	cmake --build $(BUILD)/clang -j $(JOBS)

fuzz: tsa
	FUZZ_JOBS=$(FUZZ_JOBS) $(OFFLINE) bash scripts/run-fuzzers.sh $(BUILD)/clang $(FUZZ_SECONDS)

# The lock-discipline build and the fuzzers run first, then the Debian
# package is built and checked (some 40 s with a warm compiler cache), so
# that CTest's summary is the last thing the run prints. The clean-root
# install (clean-install-check) downloads a Debian base system, so it is run
# by hand, not by every test run.
# Once a step has run, its tree is removed (KEEP_TREES=1 keeps them): the
# three trees together are some 13 GB, the ASan tree alone 8, and a machine
# with less free disk than all three failed its last link. A later run
# rebuilds the removed trees from the compiler cache.
PRUNE = $(if $(KEEP_TREES),@true,rm -rf)
test: setup
	@df -h . | tail -1
	$(MAKE) fuzz FUZZ_SECONDS=$${FUZZ_SECONDS:-20}
	$(PRUNE) $(BUILD)/clang
	$(MAKE) tsan
	$(PRUNE) $(BUILD)/tsan
	$(MAKE) package-check
	$(PRUNE) $(PACKAGE_TREE)
	@df -h . | tail -1
	$(MAKE) test-only

bench: build-release

clean:
	rm -rf $(BUILD)
