/* An i386 program that makes the calls its command line names, in order, and prints
 * what each returned: the simulator's tests drive it. Raw kernel results are printed
 * (a refusal as -errno), each line with one write so that the record holds it whole. */
#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The handlers below print, and call the kernel, on purpose: what a handler does is what the
 * simulator is tested against. */
/* NOLINTBEGIN(bugprone-signal-handler,cert-sig30-c) */
static void say(const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    /* Built for x86_64 too, where clang-tidy 14's analyzer takes the array that is va_list there
     * for one never started. */
    /* NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized) */
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (write(1, line, (size_t)n) != n) {
        _exit(99);
    }
}

/* The kernel's own result: the C library turns a refusal into -1 and errno. */
static long raw(long r) {
    return r == -1 ? -errno : r;
}

static long korvane(long code, long data) {
    return raw(syscall(134, code, data));
}

static void on_signal(int signo) {
    char line[32];
    int n = snprintf(line, sizeof line, "caught %d\n", signo);
    if (write(1, line, (size_t)n) != n) {
        _exit(99);
    }
}

static void on_signal_info(int signo, siginfo_t *info, void *context) {
    (void)info;
    (void)context;
    on_signal(signo);
}

/* Catches signo with on_signal, or with SA_SIGINFO among flags, on_signal_info. */
static void catch_signal(int signo, int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    if (flags & SA_SIGINFO) {
        sa.sa_sigaction = on_signal_info;
    } else {
        sa.sa_handler = on_signal;
    }
    sa.sa_flags = flags;
    sigaction(signo, &sa, NULL);
}

/* Says it caught, then gives up CAP_SYS_ADMIN, quietly. */
static void on_signal_dropping(int signo) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    on_signal(signo);
    if (syscall(SYS_capget, &header, data) == 0) {
        data[0].effective &= ~(1u << CAP_SYS_ADMIN);
        syscall(SYS_capset, &header, data);
    }
}

/* Says it caught, then calls code 0 again from the handler and says what that answered. */
static void on_signal_daemon(int signo) {
    on_signal(signo);
    say("again: %ld\n", korvane(0, 0));
}
/* NOLINTEND(bugprone-signal-handler,cert-sig30-c) */

/* Sets the effective capabilities to CAP_SYS_ADMIN alone, or to the permitted ones without it;
 * prints the result. */
static void set_sys_admin(int held) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    long r = raw(syscall(SYS_capget, &header, data));
    if (r == 0) {
        unsigned bit = 1u << CAP_SYS_ADMIN;
        data[0].effective = held ? bit : data[0].permitted & ~bit;
        data[1].effective = held ? 0 : data[1].permitted;
        r = raw(syscall(SYS_capset, &header, data));
    }
    say("sys_admin %d: %ld\n", held, r);
}

/* Reads tunable i into the last k bytes before end, which ends a writable page, and prints the
 * result and the eight bytes that end that page, under the name of the action. */
static void read_before(const char *name, unsigned char *end, long i, long k) {
    memset(end - 8, 0xaa, 8);
    long r = korvane(2 * i + 2, (long)(end - k));
    say("%s %ld %ld: %ld %02x%02x%02x%02x%02x%02x%02x%02x\n", name, i, k, r, end[-8], end[-7],
        end[-6], end[-5], end[-4], end[-3], end[-2], end[-1]);
}

/* Reads tunable i into the last k bytes of a writable page followed by one that cannot be
 * written. */
static void read_at_page_end(long i, long k) {
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *p =
        /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 */
        mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || mprotect(p + page, page, PROT_READ) != 0) {
        say("edgeread: no pages\n");
        return;
    }
    read_before("edgeread", p + page, i, k);
    munmap(p, 2 * page);
}

/* Reads tunable i into the last k bytes of a writable page followed by an unmapped one, with
 * another writable page after the gap. */
static void read_before_gap(long i, long k) {
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *p =
        /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 */
        mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || munmap(p + page, page) != 0) {
        say("gapread: no pages\n");
        return;
    }
    read_before("gapread", p + page, i, k);
    munmap(p, page);
    munmap(p + 2 * page, page);
}

/* Reads tunable i into the first k bytes of a writable page that follows, with nothing between,
 * a page that cannot be written: prints the result and the eight bytes that begin that page. */
static void read_after_read_only(long i, long k) {
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *p =
        /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 */
        mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || mprotect(p, page, PROT_READ) != 0) {
        say("startread: no pages\n");
        return;
    }
    unsigned char *start = p + page;
    memset(start, 0xaa, 8);
    long r = korvane(2 * i + 2, (long)(start + 4 - k));
    say("startread %ld %ld: %ld %02x%02x%02x%02x%02x%02x%02x%02x\n", i, k, r, start[0], start[1],
        start[2], start[3], start[4], start[5], start[6], start[7]);
    munmap(p, 2 * page);
}

/* Says it waits, waits in pause() for another signal's handler to run, then says it caught. */
static void on_signal_waiting(int signo) {
    say("waiting %d\n", signo);
    pause();
    on_signal(signo);
}

/* A pause through one of the three calls, printing the result and what is left. */
static void pause_call(const char *name, long nr, long sec, long nsec) {
    long r;
    if (nr == 407) {
        long long ts[2] = {sec, nsec}, left[2] = {-1, -1};
        r = raw(syscall(nr, CLOCK_MONOTONIC, 0, ts, left));
        say("%s %ld %ld: %ld %lld %lld\n", name, sec, nsec, r, left[0], left[1]);
        return;
    }
    long ts[2] = {sec, nsec}, left[2] = {-1, -1};
    r = nr == SYS_nanosleep ? raw(syscall(nr, ts, left))
                            : raw(syscall(nr, CLOCK_MONOTONIC, 0, ts, left));
    say("%s %ld %ld: %ld %ld %ld\n", name, sec, nsec, r, left[0], left[1]);
}

/* Waits, without a call that the simulator answers, until process pid sleeps in the kernel or
 * has ended. */
static void wait_until_asleep(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    for (;;) {
        char stat[512] = "";
        FILE *f = fopen(path, "r");
        if (f == NULL) {
            return;
        }
        size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = '\0';
        const char *close = strrchr(stat, ')');
        if (close == NULL || close[1] == '\0' || close[2] == 'S' || close[2] == 'Z') {
            return;
        }
        sched_yield();
    }
}

/* Writes text over the argument strings, zero-filling the rest, so that the title shows it. */
static void set_title(int argc, char **argv, const char *text) {
    char *end = argv[argc - 1] + strlen(argv[argc - 1]);
    size_t room = (size_t)(end - argv[0]);
    memset(argv[0], 0, room);
    strncpy(argv[0], text, room);
}

/* The children that daemon-child made, in order. */
static pid_t child[8];
static int children;

/* What an action is given: the two words after it as numbers (0 where there is none) and the
 * first as it is, and the probe's own argument strings, over which a title is written. */
struct given {
    const char *name;
    long x, y;
    const char *word;
    int argc;
    char **argv;
};

static void do_read(const struct given *g) {
    int value = -12345;
    long r = korvane(2 * g->x + 2, (long)&value);
    say("read %ld: %ld %d\n", g->x, r, value);
}

static void do_write(const struct given *g) {
    say("write %ld %ld: %ld\n", g->x, g->y, korvane(2 * g->x + 3, g->y));
}

static void do_call(const struct given *g) {
    say("call %ld %ld: %ld\n", g->x, g->y, korvane(g->x, g->y));
}

static void do_edgeread(const struct given *g) {
    read_at_page_end(g->x, g->y);
}

static void do_startread(const struct given *g) {
    read_after_read_only(g->x, g->y);
}

static void do_gapread(const struct given *g) {
    read_before_gap(g->x, g->y);
}

static void do_badread(const struct given *g) {
    say("badread %ld: %ld\n", g->x, korvane(2 * g->x + 2, 16));
}

static void do_flush(const struct given *g) {
    (void)g;
    say("flush: %ld\n", korvane(1, 0));
}

static void do_daemon(const struct given *g) {
    (void)g;
    say("daemon: %ld\n", korvane(0, 0));
}

static void do_fork(const struct given *g) {
    (void)g;
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    if (pid > 0) {
        waitpid(pid, NULL, 0);
        say("fork: ok\n");
    } else {
        say("fork: %d\n", -errno);
    }
}

/* Forks a child that forks n children one after another, each ending at once, and waits for
 * each, then says how many ended. Four siblings forked after it make calls without end meanwhile,
 * and are killed at the end. The tracer hears first from the newest of the processes it traces:
 * each child, then the busy siblings, then the one that forks, whose fork events are heard last,
 * so that most children have ended before the tracer hears that they were forked. */
static void do_forks(const struct given *g) {
    pid_t forker = fork();
    pid_t busy[4] = {-1, -1, -1, -1};
    for (int b = 0; b < 4 && forker > 0; b++) {
        busy[b] = fork();
        if (busy[b] == 0) {
            for (;;) {
                syscall(SYS_getppid);
            }
        }
    }
    if (forker == 0) {
        long ended = 0;
        for (long k = 0; k < g->x; k++) {
            pid_t pid = fork();
            if (pid == 0) {
                _exit(0);
            }
            if (pid > 0 && waitpid(pid, NULL, 0) == pid) {
                ended++;
            }
        }
        _exit(ended == g->x ? 0 : 1);
    }
    int status = 0;
    if (forker > 0 && waitpid(forker, &status, 0) == forker && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        say("forks: %ld\n", g->x);
    } else {
        say("forks: failed\n");
    }
    for (int b = 0; b < 4; b++) {
        if (busy[b] > 0) {
            kill(busy[b], SIGKILL);
            waitpid(busy[b], NULL, 0);
        }
    }
}

/* The parent ends; the child goes on with the rest, in a session of its own. */
static void do_detach(const struct given *g) {
    (void)g;
    pid_t pid = fork();
    if (pid != 0) {
        exit(pid > 0 ? 0 : 3);
    }
    setsid();
}

/* A child titled "first daemon" that makes call 0; the parent goes on once the child sleeps in
 * the call, or has ended. */
static void do_daemon_child(const struct given *g) {
    pid_t pid = fork();
    if (pid == 0) {
        set_title(g->argc, g->argv, "first daemon");
        say("first daemon: %ld\n", korvane(0, 0));
        _exit(0);
    }
    if (children < (int)(sizeof child / sizeof child[0])) {
        child[children++] = pid;
    }
    wait_until_asleep(pid);
}

/* Sends signal y to the xth child made by daemon-child, and goes on once that one sleeps again,
 * or has ended. */
static void do_kill_child(const struct given *g) {
    if (g->x >= 0 && g->x < children) {
        kill(child[g->x], (int)g->y);
        wait_until_asleep(child[g->x]);
    }
}

static void do_wait_child(const struct given *g) {
    (void)g;
    int status = 0;
    if (wait(&status) < 0) {
        say("wait: %d\n", -errno);
    } else if (WIFSIGNALED(status)) {
        say("child: killed %d\n", WTERMSIG(status));
    } else {
        say("child: exited %d\n", WEXITSTATUS(status));
    }
}

static void loop(void) {
    for (;;) {
        sleep(1);
    }
}

/* A child that only loops on pauses; the parent goes on. */
static void do_bg(const struct given *g) {
    (void)g;
    if (fork() == 0) {
        loop();
    }
}

/* A looping child that no tracer can follow: only its reaper can end it. */
static void do_untraced(const struct given *g) {
    (void)g;
    long pid = syscall(SYS_clone, SIGCHLD | CLONE_UNTRACED, 0, 0, 0, 0);
    if (pid == 0) {
        say("untraced: %ld\n", (long)getpid());
        loop();
    }
}

static void do_sleep(const struct given *g) {
    unsigned seconds = (unsigned)strtoul(g->word, NULL, 10);
    say("sleep %u: %u\n", seconds, sleep(seconds));
}

static void do_nanosleep(const struct given *g) {
    pause_call(g->name, SYS_nanosleep, g->x, g->y);
}

static void do_clock(const struct given *g) {
    pause_call(g->name, SYS_clock_nanosleep, g->x, g->y);
}

static void do_clock64(const struct given *g) {
    pause_call(g->name, 407, g->x, g->y);
}

static void do_loop(const struct given *g) {
    (void)g;
    loop();
}

static void do_euid(const struct given *g) {
    (void)g;
    say("euid: %ld\n", (long)geteuid());
}

static void do_title(const struct given *g) {
    set_title(g->argc, g->argv, g->word);
}

static void do_ignore(const struct given *g) {
    signal((int)g->x, SIG_IGN);
}

static void do_catch(const struct given *g) {
    catch_signal((int)g->x, 0);
}

static void do_catch_waiting(const struct given *g) {
    signal((int)g->x, on_signal_waiting);
}

static void do_catch_drop(const struct given *g) {
    signal((int)g->x, on_signal_dropping);
}

static void do_catch_daemon(const struct given *g) {
    signal((int)g->x, on_signal_daemon);
}

/* Whether the vfork claim's SIGUSR2 goes to the parent's thread alone, or to its process. */
static int claim_to_thread;

/* Says it caught, then vforks: the child sends its parent SIGUSR2, which waits, not blocked,
 * while the parent is held in vfork, then makes call 0 itself and says what that answered.
 * vfork is the point, and from a handler: only it keeps the parent in the kernel, neither
 * stopped nor able to take the signal, until the child ends. The child makes raw calls and
 * one write of its own buffer before _exit, and never returns. */
/* NOLINTBEGIN(bugprone-signal-handler,cert-sig30-c,clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
 */
static void on_signal_vfork_claim(int signo) {
    on_signal(signo);
    pid_t parent = getpid();
    /* cppcheck-suppress vforkCalled ; see above */
    pid_t pid = vfork();
    if (pid == 0) {
        if (claim_to_thread) {
            syscall(SYS_tgkill, parent, parent, SIGUSR2);
        } else {
            syscall(SYS_kill, parent, SIGUSR2);
        }
        say("vfork claim: %ld\n", korvane(0, 0));
        _exit(0);
    }
}
/* NOLINTEND(bugprone-signal-handler,cert-sig30-c,clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
 */

static void do_catch_vfork_claim(const struct given *g) {
    claim_to_thread = strcmp(g->name, "catch-vfork-claim-thread") == 0;
    signal((int)g->x, on_signal_vfork_claim);
}

static void do_without_admin(const struct given *g) {
    (void)g;
    set_sys_admin(0);
}

/* Capabilities kept across the change of ids, then CAP_SYS_ADMIN made effective. */
static void do_user_with_admin(const struct given *g) {
    (void)g;
    long r = raw(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0));
    if (r == 0) {
        r = raw(setresuid(1000, 1000, 1000));
    }
    say("setresuid: %ld\n", r);
    set_sys_admin(1);
}

static void do_catch_info(const struct given *g) {
    catch_signal((int)g->x, SA_SIGINFO);
}

static void do_raise(const struct given *g) {
    raise((int)g->x);
}

static void do_exit(const struct given *g) {
    exit((int)g->x);
}

static void do_pid(const struct given *g) {
    (void)g;
    say("pid: %ld\n", (long)getpid());
}

static void do_close(const struct given *g) {
    say("close %ld: %ld\n", g->x, raw(close((int)g->x)));
}

static void do_chdir(const struct given *g) {
    say("chdir %s: %ld\n", g->word, raw(chdir(g->word)));
}

static void do_setsid(const struct given *g) {
    (void)g;
    long r = raw(setsid());
    if (r > 0) {
        say("setsid: ok\n");
    } else {
        say("setsid: %ld\n", r);
    }
}

/* A process group of its own in the same session: one that is not orphaned, so that the stop
 * signals of terminals stop it. Quiet unless it fails. */
static void do_setpgid(const struct given *g) {
    (void)g;
    if (setpgid(0, 0) != 0) {
        say("setpgid: %ld\n", (long)-errno);
    }
}

static void do_sync(const struct given *g) {
    (void)g;
    sync();
    say("sync\n");
}

static void do_print(const struct given *g) {
    say("%s\n", g->word);
}

static void do_eprint(const struct given *g) {
    dprintf(2, "%s\n", g->word);
}

/* The actions, by name, with the number of words after each that are its own. */
static const struct action {
    const char *name;
    int words;
    void (*run)(const struct given *g);
} actions[] = {
    {"read", 1, do_read},
    {"write", 2, do_write},
    {"call", 2, do_call},
    {"edgeread", 2, do_edgeread},
    {"gapread", 2, do_gapread},
    {"startread", 2, do_startread},
    {"badread", 1, do_badread},
    {"flush", 0, do_flush},
    {"daemon", 0, do_daemon},
    {"fork", 0, do_fork},
    {"forks", 1, do_forks},
    {"detach", 0, do_detach},
    {"daemon-child", 0, do_daemon_child},
    {"kill-child", 2, do_kill_child},
    {"wait-child", 0, do_wait_child},
    {"bg", 0, do_bg},
    {"untraced", 0, do_untraced},
    {"sleep", 1, do_sleep},
    {"nanosleep", 2, do_nanosleep},
    {"clock", 2, do_clock},
    {"clock64", 2, do_clock64},
    {"loop", 0, do_loop},
    {"euid", 0, do_euid},
    {"title", 1, do_title},
    {"ignore", 1, do_ignore},
    {"catch", 1, do_catch},
    {"catch-waiting", 1, do_catch_waiting},
    {"catch-drop", 1, do_catch_drop},
    {"catch-daemon", 1, do_catch_daemon},
    {"catch-vfork-claim", 1, do_catch_vfork_claim},
    {"catch-vfork-claim-thread", 1, do_catch_vfork_claim},
    {"without-admin", 0, do_without_admin},
    {"user-with-admin", 0, do_user_with_admin},
    {"catch-info", 1, do_catch_info},
    {"raise", 1, do_raise},
    {"exit", 1, do_exit},
    {"pid", 0, do_pid},
    {"close", 1, do_close},
    {"chdir", 1, do_chdir},
    {"setsid", 0, do_setsid},
    {"setpgid", 0, do_setpgid},
    {"sync", 0, do_sync},
    {"print", 1, do_print},
    {"eprint", 1, do_eprint},
};

static const struct action *action_named(const char *name) {
    for (size_t k = 0; k < sizeof actions / sizeof actions[0]; k++) {
        if (strcmp(actions[k].name, name) == 0) {
            return &actions[k];
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    /* The actions are read from a copy: a new title overwrites the strings themselves. */
    char **args = malloc(sizeof(char *) * (size_t)(argc + 1));
    for (int i = 0; i < argc; i++) {
        args[i] = strdup(argv[i]);
    }
    args[argc] = NULL;
    int status = 0;
    for (int i = 1; i < argc && status == 0; i++) {
        const struct action *a = action_named(args[i]);
        if (a == NULL) {
            say("unknown action %s\n", args[i]);
            status = 2;
            continue;
        }
        struct given g = {
            .name = args[i],
            .x = i + 1 < argc ? strtol(args[i + 1], NULL, 10) : 0,
            .y = i + 2 < argc ? strtol(args[i + 2], NULL, 10) : 0,
            .word = args[i + 1],
            .argc = argc,
            .argv = argv,
        };
        a->run(&g);
        i += a->words;
    }
    for (int i = 0; i < argc; i++) {
        free(args[i]);
    }
    free(args);
    return status;
}
