/* A stand-in game for tests: waits until it is killed. Copies of it run
 * under game names (game.exe ...).
 *   --children N   first starts N copies of itself (a process tree)
 *   --record FILE  appends its arguments, working folder and DISPLAY to FILE
 *   --exit         ends at once instead of waiting */
#include "record_args.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int children = 0;
	const char *record = nullptr;
	bool exit_now = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--children") == 0 && i + 1 < argc)
			children = atoi(argv[++i]);
		else if (strcmp(argv[i], "--record") == 0 && i + 1 < argc)
			record = argv[++i];
		else if (strcmp(argv[i], "--exit") == 0)
			exit_now = true;
	}
	if (record) {
		FILE *f = fopen(record, "a");
		if (f) {
			record_args(f, argc, argv);
			fclose(f);
		}
	}
	for (int i = 0; i < children; i++) {
		if (fork() == 0) {
			execl("/proc/self/exe", argv[0], (char *)nullptr);
			_exit(127);
		}
	}
	if (exit_now)
		return 0;
	for (;;)
		pause();
}
