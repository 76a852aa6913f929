# Front door: configures and builds everything into build/ with CMake.
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all configure demo check check-sweep check-vm check-vm-systemd vm-guest check-fresh platforms install \
	uninstall deb bench clean lint check-sanitize

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A plain make names what the build lacks and stops; the two commands that set
# a machine up (make demo, make check), the package's build and the VM checks
# also install it when run as root.
demo check check-vm check-vm-systemd: DEPS = --install
# What a target needs beyond the build's own tools, named or installed with them:
# the checks' verdicts are TAP, which prove (from perl) reads, and the documents'
# examples, which the suite runs, use ps and pkill.
suite_needs = prove:perl ps:procps pkill:procps
check: NEEDS = $(suite_needs)
check-vm check-vm-systemd: NEEDS = prove:perl
lint: NEEDS = cppcheck clang-tidy clang-format shellcheck

# A PREFIX or CMAKE_FLAGS given on the command line or in the environment
# configures again, so that a setting is never dropped for an earlier one.
reconfigure = $(filter-out default file,$(origin PREFIX) $(origin CMAKE_FLAGS))

# A build directory made elsewhere (a tree copied with its build) is named, and
# left alone: it may hold what only it has (the manifest of an install, which
# make uninstall reads), so removing it is the user's to decide.
configure:
	@sh dist/tools/build-deps $(DEPS) $(NEEDS)
	@if [ -f $(BUILD)/CMakeCache.txt ]; then \
	  made=$$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' $(BUILD)/CMakeCache.txt); \
	  source=$$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' $(BUILD)/CMakeCache.txt); \
	  if [ "$$made" != "$(abspath $(BUILD))" ] || [ "$$source" != "$(CURDIR)" ]; then \
	    echo "make: $(BUILD) was configured in $$made for the sources in $$source, not here;" \
	      "run make clean (which removes $(BUILD)), then make again" >&2; exit 1; fi; fi
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n "$(reconfigure)" ]; then \
	  cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS); fi

demo: all
	@sh dist/tools/demo $(BUILD)

check: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The command-line sweep at full size: SWEEP_LINES lines from SWEEP_SEED. A
# failure names the seed and the line, and how to run that line again. In each
# run the simulator and the program take turns, so a shard keeps its processor
# only partly busy: twice as many shards as JOBS run at once.
SWEEP_LINES ?= 10000
SWEEP_SEED ?= 1
check-sweep: all
	KORVANE_SWEEP_LINES=$(SWEEP_LINES) KORVANE_SWEEP_SEED=$(SWEEP_SEED) \
	  ctest --test-dir $(BUILD) -j $$(($(JOBS) * 2)) -R '^CommandLines/Sweep' --output-on-failure

# The real-kernel check (vm/check, the boots of vm/boots): the program on the
# test kernels with call 134 and on Debian's stock kernels, which lack it,
# each booted under QEMU's software emulation. Then the package machines
# (vm/systemd/check, vm/systemd/machines) under their init systems. Both
# parts run, and either failing fails the target; as root, minutes. prove
# reads their verdicts. make platforms prints what runs on which platform;
# doc/TESTING.md says what each boot and machine covers, and how long they
# take.
check-vm: vm-guest
	@prove -v --exec sh vm/check :: $(BUILD); kernels=$$?; \
	  prove -v --exec sh vm/systemd/check :: $(BUILD); systemd=$$?; \
	  echo "check-vm: real kernels $$([ $$kernels = 0 ] && echo passed || echo FAILED)," \
	    "systemd $$([ $$systemd = 0 ] && echo passed || echo FAILED)"; \
	  [ $$kernels = 0 ] && [ $$systemd = 0 ]

# The test guest's init and the package machines' watch, which only the VM
# checks use, so that a plain build leaves them out.
vm-guest: all
	cmake --build $(BUILD) -j $(JOBS) --target vm-guest

install: all
	cmake --install $(BUILD)

# Removes the files that the last install from $(BUILD) put in place, as its
# manifest lists them; give it the DESTDIR the install had.
uninstall:
	@sh dist/tools/uninstall $(BUILD)

# The Debian package (debian/), built by dpkg-buildpackage in a clean Debian
# 12 i386 tree, as root; the build's tools are the tree's, not this machine's.
deb:
	@sh dist/tools/deb $(BUILD)

# The package machines alone, the second part of check-vm (as root; minutes).
check-vm-systemd: vm-guest
	@prove -v --exec sh vm/systemd/check :: $(BUILD)

# The README's Quick start on bare trees of the platforms that ask for one
# (vm/platforms), with only git added, into which the committed HEAD is
# cloned, and in a plain chroot as root and as an ordinary user (as root;
# minutes).
check-fresh:
	@sh dist/tools/build-deps --install prove:perl
	@prove -v --exec sh dist/ci/check-fresh :: $(BUILD)

# What runs on each platform of vm/platforms, from the checks' tables.
platforms:
	@sh -c '. vm/tables.sh && matrix'

bench: all
	@sh bench/run $(BUILD)

clean:
	rm -rf $(BUILD)

# The static checks over the whole tree: every C and C++ source, every shell
# script (dist/tools/lint finds them). LINT_FILES, when given, names the only files
# to read.
LINT_FILES ?=
lint: configure
	@sh dist/tools/lint $(BUILD) $(JOBS) $(LINT_FILES)

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
# LeakSanitizer cannot run under ptrace, which the simulator uses on every
# program it runs; the program itself allocates nothing.
check-sanitize:
	@sh dist/tools/build-deps $(suite_needs)
	@test -f build-sanitize/CMakeCache.txt || \
	  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address,undefined
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure
