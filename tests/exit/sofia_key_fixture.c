/* A program that links sofia-sip and GLib and uses GLib's slices, so that
 * GLib holds thread key 0. With "owned" it takes one random number of
 * sofia's first, as the module does when it is loaded; without, sofia never
 * makes its unique-id key, and deletes key 0 at exit anyway. */
#include <glib.h>
#include <sofia-sip/su_uniqueid.h>
#include <string.h>

int main(int argc, char **argv)
{
	g_slice_free1(16, g_slice_alloc(16));
	if (argc > 1 && strcmp(argv[1], "owned") == 0)
		(void)su_random();
	return 0;
}
