/* An i386 program that makes the calls its command line names, in order, and prints
 * what each returned: the simulator's tests drive it. Raw kernel results are printed
 * (a refusal as -errno), each line with one write so that the record holds it whole. */
#define _GNU_SOURCE /* CLONE_UNTRACED */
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

static void say(const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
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

/* Reads tunable i into the last k bytes of a writable page followed by one that cannot be
 * written; prints the result and the eight bytes that end the first page. */
static void read_at_page_end(long i, long k) {
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *p =
        mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || mprotect(p + page, page, PROT_READ) != 0) {
        say("edgeread: no pages\n");
        return;
    }
    unsigned char *end = p + page;
    memset(end - 8, 0xaa, 8);
    long r = korvane(2 * i + 2, (long)(end - k));
    say("edgeread %ld %ld: %ld %02x%02x%02x%02x%02x%02x%02x%02x\n", i, k, r, end[-8], end[-7],
        end[-6], end[-5], end[-4], end[-3], end[-2], end[-1]);
    munmap(p, 2 * page);
}

/* Reads tunable i into the last k bytes of a writable page followed by an unmapped one, with
 * another writable page after the gap; prints the result and the eight bytes that end the first
 * page. */
static void read_before_gap(long i, long k) {
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *p =
        mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || munmap(p + page, page) != 0) {
        say("gapread: no pages\n");
        return;
    }
    unsigned char *end = p + page;
    memset(end - 8, 0xaa, 8);
    long r = korvane(2 * i + 2, (long)(end - k));
    say("gapread %ld %ld: %ld %02x%02x%02x%02x%02x%02x%02x%02x\n", i, k, r, end[-8], end[-7],
        end[-6], end[-5], end[-4], end[-3], end[-2], end[-1]);
    munmap(p, page);
    munmap(p + 2 * page, page);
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

int main(int argc, char **argv) {
    /* The actions are read from a copy: a new title overwrites the strings themselves. */
    char **args = malloc(sizeof(char *) * (size_t)(argc + 1));
    for (int i = 0; i < argc; i++) {
        args[i] = strdup(argv[i]);
    }
    args[argc] = NULL;
    for (int i = 1; i < argc; i++) {
        const char *a = args[i];
        long x = i + 1 < argc ? atol(args[i + 1]) : 0;
        long y = i + 2 < argc ? atol(args[i + 2]) : 0;
        if (strcmp(a, "read") == 0) {
            int value = -12345;
            long r = korvane(2 * x + 2, (long)&value);
            say("read %ld: %ld %d\n", x, r, value);
            i++;
        } else if (strcmp(a, "write") == 0) {
            say("write %ld %ld: %ld\n", x, y, korvane(2 * x + 3, y));
            i += 2;
        } else if (strcmp(a, "call") == 0) {
            say("call %ld %ld: %ld\n", x, y, korvane(x, y));
            i += 2;
        } else if (strcmp(a, "edgeread") == 0) {
            read_at_page_end(x, y);
            i += 2;
        } else if (strcmp(a, "gapread") == 0) {
            read_before_gap(x, y);
            i += 2;
        } else if (strcmp(a, "badread") == 0) {
            say("badread %ld: %ld\n", x, korvane(2 * x + 2, 16));
            i++;
        } else if (strcmp(a, "flush") == 0) {
            say("flush: %ld\n", korvane(1, 0));
        } else if (strcmp(a, "daemon") == 0) {
            say("daemon: %ld\n", korvane(0, 0));
        } else if (strcmp(a, "fork") == 0) {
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
        } else if (strcmp(a, "detach") == 0) {
            /* The parent ends; the child goes on with the rest, in a session of its own. */
            pid_t pid = fork();
            if (pid != 0) {
                return pid > 0 ? 0 : 3;
            }
            setsid();
        } else if (strcmp(a, "daemon-child") == 0) {
            /* A child titled "first daemon" that makes call 0; the parent goes on once the
             * child sleeps in the call, or has ended. */
            pid_t pid = fork();
            if (pid == 0) {
                set_title(argc, argv, "first daemon");
                say("first daemon: %ld\n", korvane(0, 0));
                _exit(0);
            }
            if (children < (int)(sizeof child / sizeof child[0])) {
                child[children++] = pid;
            }
            wait_until_asleep(pid);
        } else if (strcmp(a, "kill-child") == 0) {
            /* Sends signal y to the xth child made by daemon-child, and goes on once that one
             * sleeps again, or has ended. */
            if (x >= 0 && x < children) {
                kill(child[x], (int)y);
                wait_until_asleep(child[x]);
            }
            i += 2;
        } else if (strcmp(a, "wait-child") == 0) {
            int status = 0;
            if (wait(&status) < 0) {
                say("wait: %d\n", -errno);
            } else if (WIFSIGNALED(status)) {
                say("child: killed %d\n", WTERMSIG(status));
            } else {
                say("child: exited %d\n", WEXITSTATUS(status));
            }
        } else if (strcmp(a, "bg") == 0) {
            /* A child that only loops on pauses; the parent goes on. */
            if (fork() == 0) {
                for (;;) {
                    sleep(1);
                }
            }
        } else if (strcmp(a, "untraced") == 0) {
            /* A looping child that no tracer can follow: only its reaper can end it. */
            long pid = syscall(SYS_clone, SIGCHLD | CLONE_UNTRACED, 0, 0, 0, 0);
            if (pid == 0) {
                say("untraced: %ld\n", (long)getpid());
                for (;;) {
                    sleep(1);
                }
            }
        } else if (strcmp(a, "sleep") == 0) {
            unsigned seconds = (unsigned)strtoul(args[i + 1], NULL, 10);
            say("sleep %u: %u\n", seconds, sleep(seconds));
            i++;
        } else if (strcmp(a, "nanosleep") == 0) {
            pause_call(a, SYS_nanosleep, x, y);
            i += 2;
        } else if (strcmp(a, "clock") == 0) {
            pause_call(a, SYS_clock_nanosleep, x, y);
            i += 2;
        } else if (strcmp(a, "clock64") == 0) {
            pause_call(a, 407, x, y);
            i += 2;
        } else if (strcmp(a, "loop") == 0) {
            for (;;) {
                sleep(1);
            }
        } else if (strcmp(a, "euid") == 0) {
            say("euid: %ld\n", (long)geteuid());
        } else if (strcmp(a, "title") == 0) {
            set_title(argc, argv, args[i + 1]);
            i++;
        } else if (strcmp(a, "ignore") == 0) {
            signal((int)x, SIG_IGN);
            i++;
        } else if (strcmp(a, "catch") == 0) {
            catch_signal((int)x, 0);
            i++;
        } else if (strcmp(a, "catch-waiting") == 0) {
            signal((int)x, on_signal_waiting);
            i++;
        } else if (strcmp(a, "catch-drop") == 0) {
            signal((int)x, on_signal_dropping);
            i++;
        } else if (strcmp(a, "catch-daemon") == 0) {
            signal((int)x, on_signal_daemon);
            i++;
        } else if (strcmp(a, "without-admin") == 0) {
            set_sys_admin(0);
        } else if (strcmp(a, "user-with-admin") == 0) {
            /* Capabilities kept across the change of ids, then CAP_SYS_ADMIN made effective. */
            long r = raw(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0));
            if (r == 0) {
                r = raw(setresuid(1000, 1000, 1000));
            }
            say("setresuid: %ld\n", r);
            set_sys_admin(1);
        } else if (strcmp(a, "catch-info") == 0) {
            catch_signal((int)x, SA_SIGINFO);
            i++;
        } else if (strcmp(a, "raise") == 0) {
            raise((int)x);
            i++;
        } else if (strcmp(a, "exit") == 0) {
            exit((int)x);
        } else if (strcmp(a, "pid") == 0) {
            say("pid: %ld\n", (long)getpid());
        } else if (strcmp(a, "close") == 0) {
            say("close %ld: %ld\n", x, raw(close((int)x)));
            i++;
        } else if (strcmp(a, "chdir") == 0) {
            say("chdir %s: %ld\n", args[i + 1], raw(chdir(args[i + 1])));
            i++;
        } else if (strcmp(a, "setsid") == 0) {
            long r = raw(setsid());
            if (r > 0) {
                say("setsid: ok\n");
            } else {
                say("setsid: %ld\n", r);
            }
        } else if (strcmp(a, "setpgid") == 0) {
            /* A process group of its own in the same session: one that is not orphaned, so that
             * the stop signals of terminals stop it. Quiet unless it fails. */
            if (setpgid(0, 0) != 0) {
                say("setpgid: %ld\n", (long)-errno);
            }
        } else if (strcmp(a, "sync") == 0) {
            sync();
            say("sync\n");
        } else if (strcmp(a, "print") == 0) {
            say("%s\n", args[i + 1]);
            i++;
        } else if (strcmp(a, "eprint") == 0) {
            dprintf(2, "%s\n", args[i + 1]);
            i++;
        } else {
            say("unknown action %s\n", a);
            return 2;
        }
    }
    return 0;
}
