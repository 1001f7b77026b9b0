/* Launch files: INI files the module writes and the launcher reads with Qt's
 * QSettings. String values are written in one form that both read back
 * verbatim: in double quotes, with backslash and quote escaped and every
 * character outside printable ASCII as a \x escape of its UTF-16 unit (a hex
 * digit right after such an escape is escaped too), and a leading '@'
 * doubled. Booleans are true or false, integers decimal, both unquoted. */
#pragma once

#include <stdint.h>
#include <string>

struct launch_file;

/* Reads the file (an empty document when it does not exist); NULL when it
 * exists but cannot be read. */
struct launch_file *launch_file_open(const char *path);
void launch_file_close(struct launch_file *file);
/* Writes the document to "<path>.tmp" and renames it over the file. */
bool launch_file_save(struct launch_file *file);

/* Keys keep their place when set again; new keys go to the end of their
 * group, new groups to the end of the file. */
void launch_file_set_string(struct launch_file *file, const char *group, const char *key,
			    const char *value);
void launch_file_set_bool(struct launch_file *file, const char *group, const char *key, bool value);
void launch_file_set_int(struct launch_file *file, const char *group, const char *key, int64_t value);
bool launch_file_get_bool(struct launch_file *file, const char *group, const char *key, bool def);
int64_t launch_file_get_int(struct launch_file *file, const char *group, const char *key, int64_t def);

/* The written form of a string value. */
std::string launch_file_quote(const char *utf8);
