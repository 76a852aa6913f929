// Process titles: what `ps` shows for this process.
#pragma once

// Writes title over the process's own argument strings (and the environment
// strings that follow them without a gap), so that /proc/PID/cmdline shows it.
// Never changes the pointer arrays and never writes outside that area; a title
// that does not fit is cut so that the area stays zero-terminated.
void set_process_title(char **argv, int argc, const char *title);
