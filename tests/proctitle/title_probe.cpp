// Titles itself with each line read from standard input, answering one byte on
// standard output after each, until its input ends. The titles come on a pipe
// rather than on the command line because there they would lie in the very
// area that they replace, and could never be longer than it.
#include <unistd.h>

#include "proctitle/proctitle.h"

int main(int argc, char **argv) {
    static char line[4096];
    size_t len = 0;
    char c;
    while (read(0, &c, 1) == 1) {
        if (c != '\n') {
            if (len < sizeof line - 1) {
                line[len++] = c;
            }
            continue;
        }
        line[len] = '\0';
        len = 0;
        set_process_title(argv, argc, line);
        if (write(1, "+", 1) != 1) {
            return 1;
        }
    }
    return 0;
}
