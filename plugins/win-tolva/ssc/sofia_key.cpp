/* sofia_key: sofia-sip's own thread key, made as soon as code of ours that
 * links sofia is loaded. The library keeps its unique-id state under a
 * thread key that it makes on first use and deletes when it is unloaded
 * (at exit, or when the module goes) whether it made one or not: never
 * made, the key it deletes is 0, the first of the process, which is GLib's.
 * A GLib thread still running then aborts in its next g_private_set. One
 * random number makes sofia's key, so that what it deletes is its own. */
#include "ssc/sofia_key.h"

#include <sofia-sip/su_uniqueid.h>

extern "C" __attribute__((constructor)) void sofia_key_own(void)
{
	(void)su_random();
}
