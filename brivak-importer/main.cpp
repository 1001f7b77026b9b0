/* brivak-importer: lists the games installed on this machine and writes the
 * ones the operator ticks to the INI file named by its first argument. */
#include "brivak_importer_app.h"

/* Reading other processes of the same user needs no extra privilege here. */
static void EnableDebugPrivilege() {}

int main(int argc, char **argv)
{
	EnableDebugPrivilege();
	return RunProgram(argc, argv);
}
