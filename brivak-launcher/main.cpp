/* brivak-launcher: shows one game's launch choices and starts it.
 * Arguments: the game's launch file and the player's service token. */
#include "launcher_app.h"

#include <curl/curl.h>

/* Reading and ending other processes of the same user needs no extra
 * privilege here. */
static void EnableDebugPrivilege() {}

int main(int argc, char **argv)
{
	EnableDebugPrivilege();
	curl_global_init(CURL_GLOBAL_ALL);
	return RunProgram(argc, argv);
}
