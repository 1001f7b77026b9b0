/* GLib's locks as ThreadSanitizer sees them. GLib is not instrumented, and
 * its mutexes are futexes of its own, so the sanitizer sees neither our
 * GMutex sections nor GLib's main loops handing work from one thread to
 * another under their contexts' mutexes. GLib calls these functions through
 * its own exported symbols, so the program's definitions here stand in for
 * them everywhere: each calls GLib's and tells the sanitizer that the mutex
 * was acquired (after a lock) or released (before an unlock or a wait). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

/* GLib's own function of this name. */
#define GLIB_REAL(name)                           \
	static __typeof__(name) *real_##name;     \
	if (!real_##name)                         \
		real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* lock, trylock and unlock of one kind of GLib mutex. */
#define GLIB_LOCKS(kind, type)                                  \
	void kind##_lock(type *mutex)                           \
	{                                                       \
		GLIB_REAL(kind##_lock);                         \
		real_##kind##_lock(mutex);                      \
		__tsan_acquire(mutex);                          \
	}                                                       \
	gboolean kind##_trylock(type *mutex)                    \
	{                                                       \
		GLIB_REAL(kind##_trylock);                      \
		gboolean taken = real_##kind##_trylock(mutex);  \
		if (taken)                                      \
			__tsan_acquire(mutex);                  \
		return taken;                                   \
	}                                                       \
	void kind##_unlock(type *mutex)                         \
	{                                                       \
		GLIB_REAL(kind##_unlock);                       \
		__tsan_release(mutex);                          \
		real_##kind##_unlock(mutex);                    \
	}

GLIB_LOCKS(g_mutex, GMutex)
GLIB_LOCKS(g_rec_mutex, GRecMutex)

void g_cond_wait(GCond *cond, GMutex *mutex)
{
	GLIB_REAL(g_cond_wait);
	__tsan_release(mutex);
	real_g_cond_wait(cond, mutex);
	__tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond *cond, GMutex *mutex, gint64 end_time)
{
	GLIB_REAL(g_cond_wait_until);
	__tsan_release(mutex);
	gboolean woken = real_g_cond_wait_until(cond, mutex, end_time);
	__tsan_acquire(mutex);
	return woken;
}
