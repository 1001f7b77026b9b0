/* Both fixtures write what they were started with in the same lines. */
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* "arg=" per argument, then "cwd=" and "display=". */
static inline void record_args(FILE *f, int argc, char **argv)
{
	char cwd[PATH_MAX];
	for (int i = 0; i < argc; i++)
		fprintf(f, "arg=%s\n", argv[i]);
	fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
	fprintf(f, "display=%s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
}
