/* dev: the registry of simulated bus interfaces, their handles, injected
 * faults and recorded requests. */
#include "dev.h"
#include "dev_bus.h"
#include "dev_sim.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

// The interface class strings that dev_enumerate compares against each bus's class_id().
const char *const DEV_CLASS_SCPVBUS = "{F679F562-3164-42CE-A4DB-E7DDBE723909}";
const char *const DEV_CLASS_VIGEMBUS = "{96E42B22-F5E9-42F8-B043-ED0F932F014F}";

namespace {

// An injected failure: requests with `code` (0 matches any) fail with `error`. `times` counts down
// per hit; -1 never runs out and 0 means spent.
struct fault {
	uint32_t code;
	uint32_t error;
	int times;
};

// One simulated bus interface. The registry, handles and enumeration sets each hold it by
// shared_ptr, so a bus dropped by dev_sim_reset lives on with `removed` set until the last of them
// lets go.
struct sim_device {
	std::unique_ptr<dev_bus> bus;
	std::string path;
	bool removed = false;
	bool fail_path = false;
	uint32_t open_error = 0;
	std::vector<fault> faults;
	bool hang = false;
	uint32_t hang_code = 0;
	int waiting = 0;
	std::vector<dev_sim_request> requests;
	int open_handles = 0;
	uint32_t last_flags = 0;
};

// One mutex guards every registry field and each sim_device. `released` wakes requests held by a
// hang after dev_sim_release or dev_sim_reset.
std::mutex lock;
std::condition_variable released;
std::vector<std::shared_ptr<sim_device>> devices;
std::map<dev_handle, std::shared_ptr<sim_device>> handles;
// Handle numbers only grow and are never reused, so a stale handle never names a later open.
dev_handle next_handle = 0x100;
// path_counter only grows, even across dev_sim_reset, so a bus added after a reset gets a path
// that no older handle or set used.
int open_sets;
int path_counter;
bool env_read;

// Caller holds `lock`. The id is the index in `devices`, while the path number comes from
// path_counter. After one bus and a reset, the next add returns id 0 with path "/sim/dev/scpvbus1"
// or "/sim/dev/vigembus1".
int add_locked(dev_sim_kind kind)
{
	auto dev = std::make_shared<sim_device>();
	dev->bus.reset(kind == DEV_SIM_SCPVBUS ? dev_scpvbus_new() : dev_vigembus_new());
	dev->path = std::string("/sim/dev/") + (kind == DEV_SIM_SCPVBUS ? "scpvbus" : "vigembus") +
		    std::to_string(path_counter++);
	devices.push_back(dev);
	return (int)devices.size() - 1;
}

/* Buses named in TOLVA_SIM_DEVICES, once per process. */
void read_env_locked(void)
{
	if (env_read)
		return;
	env_read = true;
	const char *env = getenv("TOLVA_SIM_DEVICES");
	if (!env)
		return;
	// Commas around both ends match whole entries only: "vigembus,scpvbus" becomes
	// ",vigembus,scpvbus,", which holds ",scpvbus,". The scpvbus check runs first, so when both
	// are named it gets id 0 and vigembus id 1.
	std::string list = std::string(",") + env + ",";
	if (list.find(",scpvbus,") != std::string::npos)
		add_locked(DEV_SIM_SCPVBUS);
	if (list.find(",vigembus,") != std::string::npos)
		add_locked(DEV_SIM_VIGEMBUS);
}

std::shared_ptr<sim_device> device_locked(int bus)
{
	read_env_locked();
	// Negative or too-large ids give nullptr, which each dev_sim call below turns into doing
	// nothing or returning an empty or zero value.
	if (bus < 0 || bus >= (int)devices.size())
		return nullptr;
	return devices[bus];
}

} // namespace

// A snapshot: buses added after dev_enumerate are missing from it, and buses removed later stay in
// it.
struct dev_set {
	std::vector<std::shared_ptr<sim_device>> interfaces;
};

dev_set *dev_enumerate(const char *class_id)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	dev_set *set = new dev_set();
	for (auto &dev : devices)
		if (!dev->removed && strcmp(dev->bus->class_id(), class_id) == 0)
			set->interfaces.push_back(dev);
	open_sets++;
	return set;
}

int dev_interface_path(dev_set *set, uint32_t index, std::string *path)
{
	std::lock_guard<std::mutex> guard(lock);
	if (!set || index >= set->interfaces.size())
		return -1;
	const sim_device &dev = *set->interfaces[index];
	// The 0 case leaves *path untouched.
	if (dev.fail_path)
		return 0;
	*path = dev.path;
	return 1;
}

void dev_set_free(dev_set *set)
{
	if (!set)
		return;
	std::lock_guard<std::mutex> guard(lock);
	open_sets--;
	delete set;
}

dev_handle dev_open(const std::string &path, uint32_t flags, uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	for (auto &dev : devices) {
		if (dev->removed || dev->path != path)
			continue;
		// open_error is checked before anything is counted, so a refused open changes neither
		// open_handles nor last_flags.
		if (dev->open_error) {
			*error = dev->open_error;
			return DEV_INVALID_HANDLE;
		}
		dev->open_handles++;
		dev->last_flags = flags;
		dev_handle handle = next_handle++;
		handles[handle] = dev;
		return handle;
	}
	*error = DEV_ERROR_FILE_NOT_FOUND;
	return DEV_INVALID_HANDLE;
}

void dev_close(dev_handle handle)
{
	std::lock_guard<std::mutex> guard(lock);
	auto it = handles.find(handle);
	if (it == handles.end())
		return;
	it->second->open_handles--;
	handles.erase(it);
}

bool dev_ioctl(dev_handle handle, uint32_t code, const void *in, uint32_t in_len, void *out,
	       uint32_t out_len, uint32_t *returned, uint32_t *error)
{
	std::unique_lock<std::mutex> guard(lock);
	*returned = 0;
	auto it = handles.find(handle);
	if (it == handles.end() || it->second->removed) {
		*error = DEV_ERROR_INVALID_HANDLE;
		return false;
	}
	// The shared_ptr is copied because the wait below drops `lock`, and dev_close may then erase
	// the map entry `it` points to.
	std::shared_ptr<sim_device> dev = it->second;
	// While held, other calls run, including dev_sim_release and dev_sim_waiting. hang_code 0
	// holds every request, and removal by dev_sim_reset lets a request go.
	while (dev->hang && (dev->hang_code == 0 || dev->hang_code == code) && !dev->removed) {
		dev->waiting++;
		released.wait(guard);
		dev->waiting--;
	}

	uint32_t result = 0;
	bool faulted = false;
	// The first armed matching fault in insertion order wins. For example, dev_sim_fail(bus, 0,
	// 31, 2) makes the next two requests of any code fail with 31 without reaching the bus; the
	// third goes through.
	for (fault &f : dev->faults) {
		if (f.times == 0 || (f.code != 0 && f.code != code))
			continue;
		if (f.times > 0)
			f.times--;
		result = f.error;
		faulted = true;
		break;
	}
	if (!faulted)
		result = dev->bus->request(code, (const uint8_t *)in, in_len, (uint8_t *)out, out_len,
					   returned);

	// Every request is recorded, faulted ones too, with the error it ended with.
	dev_sim_request req;
	req.code = code;
	req.in.assign((const uint8_t *)in, (const uint8_t *)in + in_len);
	req.out_len = out_len;
	req.error = result;
	dev->requests.push_back(req);
	// *returned is zeroed again, so a failed request never reports output bytes.
	if (result) {
		*returned = 0;
		*error = result;
		return false;
	}
	return true;
}

int dev_sim_add(dev_sim_kind kind)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	return add_locked(kind);
}

void dev_sim_reset(void)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	for (auto &dev : devices)
		dev->removed = true;
	// Ids restart at 0 after this. Requests waiting on a hang wake and see their bus removed.
	devices.clear();
	released.notify_all();
}

void dev_sim_fail_path(int bus, bool fail)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(bus))
		dev->fail_path = fail;
}

void dev_sim_fail_open(int bus, uint32_t error)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(bus))
		dev->open_error = error;
}

void dev_sim_fail(int bus, uint32_t code, uint32_t error, int times)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	if (!dev)
		return;
	// A call with a code already present replaces that fault instead of adding one; times 0
	// disarms it.
	for (fault &f : dev->faults) {
		if (f.code == code) {
			f.error = error;
			f.times = times;
			return;
		}
	}
	dev->faults.push_back({code, error, times});
}

void dev_sim_hang(int bus, uint32_t code)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(bus)) {
		dev->hang = true;
		dev->hang_code = code;
	}
}

void dev_sim_release(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(bus))
		dev->hang = false;
	// Notifies even for an unknown id; each held request rechecks its own bus.
	released.notify_all();
}

int dev_sim_waiting(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	return dev ? dev->waiting : 0;
}

std::vector<dev_sim_request> dev_sim_requests(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	return dev ? dev->requests : std::vector<dev_sim_request>();
}

void dev_sim_clear_requests(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(bus))
		dev->requests.clear();
}

int dev_sim_open_handles(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	return dev ? dev->open_handles : 0;
}

uint32_t dev_sim_last_open_flags(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	return dev ? dev->last_flags : 0;
}

int dev_sim_open_sets(void)
{
	std::lock_guard<std::mutex> guard(lock);
	return open_sets;
}

// Copies the pads in serial order, as the map holds them.
std::vector<dev_sim_pad> dev_sim_pads(int bus)
{
	std::lock_guard<std::mutex> guard(lock);
	std::vector<dev_sim_pad> pads;
	if (auto dev = device_locked(bus))
		for (auto &p : dev->bus->pads)
			pads.push_back(p.second);
	return pads;
}

void dev_sim_occupy(int bus, uint32_t serial)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(bus);
	if (!dev)
		return;
	dev_sim_pad pad = {};
	pad.serial = serial;
	// Only the serial is set, and a later plug-in of that serial finds it taken.
	dev->bus->pads[serial] = pad;
}

} // namespace plat
