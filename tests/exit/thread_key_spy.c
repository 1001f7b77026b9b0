/* A preloaded spy on thread keys: it notes which shared object created each
 * key (pthread_key_create) and writes a line to the file named by
 * TOLVA_KEY_SPY_LOG for every pthread_key_delete of a key that the deleting
 * object did not create, or that nobody created. A library that deletes a
 * key it never made takes another's (0 is usually GLib's first), and every
 * later use of that key by its owner fails.
 *
 * The calling object is the one the call returns to. A call made as a tail
 * call (an exit handler that ends in pthread_key_delete, a pthread_once
 * routine that ends in pthread_key_create) returns to the C library or the
 * dynamic loader that ran the function: such a caller is unknown, and only
 * a key that nobody created is reported for it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef PTHREAD_KEYS_MAX
#define PTHREAD_KEYS_MAX 1024
#endif

typedef int (*key_create_fn)(pthread_key_t *, void (*)(void *));
typedef int (*key_delete_fn)(pthread_key_t);

/* The object that made each live key; NULL for none. */
static void *volatile creator[PTHREAD_KEYS_MAX];

static void *object_of(const void *address)
{
	Dl_info info;
	if (address && dladdr(address, &info) && info.dli_fbase)
		return info.dli_fbase;
	return NULL;
}

static const char *name_of(void *base)
{
	Dl_info info;
	if (base && dladdr(base, &info) && info.dli_fname && *info.dli_fname)
		return info.dli_fname;
	return base ? "the program" : "nobody";
}

/* True for the C library and the dynamic loader: a call that seems to come
 * from them came from a function that they ran and that ended in a tail
 * call. */
static int hides_caller(void *base)
{
	const char *name = base ? name_of(base) : "";
	const char *slash = strrchr(name, '/');
	name = slash ? slash + 1 : name;
	return strncmp(name, "libc.so", 7) == 0 || strncmp(name, "ld-linux", 8) == 0;
}

static void report(unsigned key, void *deleter, void *made_by)
{
	const char *path = getenv("TOLVA_KEY_SPY_LOG");
	if (!path)
		return;
	char line[PATH_MAX * 2 + 128];
	int n = snprintf(line, sizeof line, "%d: %s deleted key %u, created by %s\n", (int)getpid(),
			 name_of(deleter), key, name_of(made_by));
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (n > (int)sizeof line - 1)
		n = (int)sizeof line - 1;
	ssize_t written = write(fd, line, (size_t)n);
	(void)written;
	close(fd);
}

int pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
	static key_create_fn real;
	if (!real)
		real = (key_create_fn)dlsym(RTLD_NEXT, "pthread_key_create");
	int rc = real(key, destructor);
	if (rc == 0 && *key < PTHREAD_KEYS_MAX)
		creator[*key] = object_of(__builtin_return_address(0));
	return rc;
}

int pthread_key_delete(pthread_key_t key)
{
	static key_delete_fn real;
	if (!real)
		real = (key_delete_fn)dlsym(RTLD_NEXT, "pthread_key_delete");
	void *deleter = object_of(__builtin_return_address(0));
	if (key < PTHREAD_KEYS_MAX) {
		void *made_by = creator[key];
		if (!made_by ||
		    (made_by != deleter && !hides_caller(made_by) && !hides_caller(deleter)))
			report(key, deleter, made_by);
		creator[key] = NULL;
	}
	return real(key);
}
