/* dev: device interfaces of a class, opened and driven with I/O control
 * requests. The buses behind them are simulated here (dev_sim.h): this host
 * has no gamepad bus drivers. Results carry the Windows error values the
 * callers branch on. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

namespace plat {

typedef intptr_t dev_handle;
constexpr dev_handle DEV_INVALID_HANDLE = -1;

/* Device interface classes. */
extern const char *const DEV_CLASS_SCPVBUS;
extern const char *const DEV_CLASS_VIGEMBUS;

/* Windows error values met on this path. */
enum : uint32_t {
	DEV_ERROR_NONE = 0,
	DEV_ERROR_INVALID_FUNCTION = 1,
	DEV_ERROR_FILE_NOT_FOUND = 2,
	DEV_ERROR_ACCESS_DENIED = 5,
	DEV_ERROR_INVALID_HANDLE = 6,
	DEV_ERROR_GEN_FAILURE = 31,
	DEV_ERROR_INVALID_PARAMETER = 87,
	DEV_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

/* Open flags (the open is always read-write, shared, open-existing). */
enum : uint32_t {
	DEV_OPEN_OVERLAPPED = 0x1,
	DEV_OPEN_WRITE_THROUGH = 0x2,
	DEV_OPEN_NO_BUFFERING = 0x4,
};

/* The present interfaces of a class at the time of the call. */
struct dev_set;

/* Never NULL: a class without interfaces gives an empty set. */
dev_set *dev_enumerate(const char *class_id);
/* 1 with the interface's path, 0 when the path cannot be read, -1 past the
 * last interface. */
int dev_interface_path(dev_set *set, uint32_t index, std::string *path);
void dev_set_free(dev_set *set);

/* DEV_INVALID_HANDLE with *error set when the open fails. */
dev_handle dev_open(const std::string &path, uint32_t flags, uint32_t *error);
void dev_close(dev_handle handle);

/* One request; returns when the bus has completed it. False with *error on
 * failure; *returned is the number of output bytes written. */
bool dev_ioctl(dev_handle handle, uint32_t code, const void *in, uint32_t in_len, void *out,
	       uint32_t out_len, uint32_t *returned, uint32_t *error);

} // namespace plat
