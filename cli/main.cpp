/*
 * Enters the program with argv itself, whose strings the process titles overwrite.
 */
#include "cli/cli.h"

int main(int argc, char **argv) {
    return korvane_main(argc, argv);
}
