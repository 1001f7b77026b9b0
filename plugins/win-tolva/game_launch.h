/* Starting a game, directly or through the launcher. */
#pragma once

#include "process_lookup.h"

#include <obs.h>
#include <stdbool.h>
#include <stdint.h>

struct game_info;

/* The launcher program, started from the host application's folder. */
#define LAUNCHER_EXE_NAME "brivak-launcher"
/* The longest command line a start may have. */
#define GAME_COMMAND_LINE_MAX 779

/* Prepares the host for the game and starts it in a thread of its own;
 * copies its icon hash into icon_hash_out (260 bytes). False for a hash name
 * the list does not hold (nothing changes), and when the game's program is
 * missing or cannot be run (and the game does not run already): then nothing
 * is prepared or started, and a missing program is reported to the service
 * as a path error. A program that starts and then fails is not noticed here.
 * A clean-up (kill_all_process) that comes before the launch thread has
 * started anything takes the launch back: the thread then starts nothing. */
bool launch_game(const char *hash_name, const char *token, char *icon_hash_out, const char *visit);
/* Starts the named game again unless it runs; false only when its program
 * fails the path check. A start that fails leaves the game idle; a private
 * game whose guest's visit is over is not started. */
bool restart_process(const char *hash_name);

/* Under the game list's mutex. */
/* Refreshes the entry's pid: still its process, else found by path/name. */
void find_game_process(struct game_info *entry);
/* One of the entry's extra executables by image name. Names the service
 * gave are found only among this user's processes, whatever multi_seat says. */
uint32_t find_extra_process(const process_list *snapshot, const struct game_info *entry,
			    const char *name, bool owner_check);
/* Chooses and switches the desktop; true when the game goes to the private
 * desktop, which must be the input desktop already: none is made here. */
bool prepare_game_desktop(struct game_info *entry);
/* Starts the launcher for the entry; false when nothing was started. */
bool launch_via_launcher(struct game_info *entry);
/* Starts the game; its process id, or 0. */
uint32_t launch_direct(struct game_info *entry);

/* Fits the scene's items to the canvas and makes it the program output. */
void show_game_scene(obs_scene_t *scene, uint32_t capture_kind, bool on_private_desktop);

/* The process the last launch through the launcher started (the launcher,
 * or the sandbox command in front of it), with its start time; zeros when
 * none was started. */
struct launcher_process {
	uint32_t pid;
	uint64_t start_time;
};
launcher_process launcher_started_last(void);

/* Tests: called by every launch thread with its game's hash name before it
 * takes the list's mutex (done false), and once it has finished (done true). */
typedef void (*launch_thread_observer)(const char *hash_name, bool done);
void game_launch_observe_for_test(launch_thread_observer observer);

/* A player's service token may go on the launcher's command line: 1 to 259
 * characters of letters, digits and "-_.~+/=:@". */
bool launcher_token_valid(const char *token);
/* The entry's pid is still the process that was found or started for it. */
bool game_pid_alive(const struct game_info *entry);
/* A private game launched for a guest whose time is up (or who is gone). */
bool game_visit_over(const struct game_info *entry);
