// Process titles: what `ps` shows for this process.
#pragma once

// Writes title over the process's own argument strings (and the environment
// strings that follow them without a gap), so that /proc/PID/cmdline shows it.
// Never changes the pointer arrays and never writes outside that area; a title
// that does not fit is cut so that the area stays zero-terminated. title must
// not lie in the area itself, which is cleared before the title is copied.
void set_process_title(char **argv, int argc, const char *title);

// The same over the environment list envp (null, or ended by a null entry)
// instead of environ, so that the title can be written over any laid-out area.
void set_process_title_env(char **argv, int argc, char **envp, const char *title);
