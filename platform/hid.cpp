/* hid: the registry of simulated HID devices, their handles and faults. */
#include "hid.h"
#include "hid_sim.h"
#include "hid_vmulti.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

namespace {

// One top-level collection of a device, with an open path of its own.
struct collection {
	uint16_t usage_page;
	uint16_t usage;
	std::string path;
};

// Same countdown as the bus faults: times 0 is unarmed and -1 never runs out. `error` is handed
// back as the failure value.
struct fault {
	uint32_t error = 0;
	int times = 0;
};

// `faults` has one slot per hid_sim_op. `messages` queues the 33-byte input messages that hid_read
// hands out, oldest first.
struct sim_hid {
	uint16_t vendor_id;
	uint16_t product_id;
	std::vector<collection> collections;
	bool removed = false;
	fault faults[HID_SIM_OP_COUNT];
	bool hang = false;
	std::vector<hid_sim_report> reports;
	hid_sim_stats stats = {};
	std::deque<std::vector<uint8_t>> messages;
};

// What a handle refers to: the device, the index of its collection, and whether it was opened for
// writing.
struct open_hid {
	std::shared_ptr<sim_hid> dev;
	size_t collection;
	bool write;
};

std::mutex lock;
std::condition_variable released;
std::vector<std::shared_ptr<sim_hid>> devices;
std::map<hid_handle, open_hid> handles;
hid_handle next_handle = 0x100;
// Process-wide, since enumeration has no device; hid_sim_fail stores HID_SIM_ENUMERATE here
// whatever device it is given.
fault enumerate_fault;
int open_sets;
int open_preparsed;
int path_counter;
bool env_read;

// Uses up one hit: false when unarmed, else true with *error set. Positive counts go down, so 2
// fails twice, and -1 stays armed.
bool take_fault(fault &f, uint32_t *error)
{
	if (f.times == 0)
		return false;
	if (f.times > 0)
		f.times--;
	*error = f.error;
	return true;
}

// Collection paths are numbered from 1 under a device number that never repeats. The first device
// in a process gets "/sim/hid/dev0/col1", "/sim/hid/dev0/col2" and so on.
int add_locked(uint16_t vid, uint16_t pid, const std::vector<std::pair<uint16_t, uint16_t>> &usages)
{
	auto dev = std::make_shared<sim_hid>();
	dev->vendor_id = vid;
	dev->product_id = pid;
	std::string base = "/sim/hid/dev" + std::to_string(path_counter++) + "/col";
	for (size_t i = 0; i < usages.size(); i++)
		dev->collections.push_back(
			{usages[i].first, usages[i].second, base + std::to_string(i + 1)});
	devices.push_back(dev);
	return (int)devices.size() - 1;
}

// Two collections share the usage pair 0x01/0x02, so only their position tells those mice apart.
// Without the message collection the device has six collections.
int add_vmulti_locked(uint16_t vid, uint16_t pid, bool with_message)
{
	/* Keyboard, absolute mouse, relative mouse, digitizer, joystick,
	 * control, message. */
	std::vector<std::pair<uint16_t, uint16_t>> usages = {
		{0x01, 0x06}, {0x01, 0x02}, {0x01, 0x02}, {0x0D, 0x02},
		{0x01, 0x04}, {0xFF00, 0x01}};
	if (with_message)
		usages.push_back({0xFF00, 0x02});
	return add_locked(vid, pid, usages);
}

/* TOLVA_SIM_DEVICES with "vmulti" installs the device of id 1. */
void read_env_locked(void)
{
	if (env_read)
		return;
	env_read = true;
	const char *env = getenv("TOLVA_SIM_DEVICES");
	// Same whole-entry match as the bus list. Any add reads the environment first, so this device
	// takes id 0.
	if (env && (std::string(",") + env + ",").find(",vmulti,") != std::string::npos)
		add_vmulti_locked(0x001F, 0xBA1C, true);
}

std::shared_ptr<sim_hid> device_locked(int device)
{
	read_env_locked();
	if (device < 0 || device >= (int)devices.size())
		return nullptr;
	return devices[device];
}

// Handles on removed devices look closed to every caller of this. hid_close looks them up
// directly, so it can still fix the open count.
open_hid *handle_locked(hid_handle handle)
{
	auto it = handles.find(handle);
	if (it == handles.end() || it->second.dev->removed)
		return nullptr;
	return &it->second;
}

bool is_collection(const open_hid &h, uint16_t page, uint16_t usage)
{
	const collection &c = h.dev->collections[h.collection];
	return c.usage_page == page && c.usage == usage;
}

} // namespace

struct hid_set {
	std::vector<std::pair<std::shared_ptr<sim_hid>, size_t>> interfaces;
};

struct hid_preparsed {
	std::shared_ptr<sim_hid> dev;
	uint16_t usage_page;
	uint16_t usage;
};

// A fault returns nullptr without counting a set. Otherwise each collection of each device is one
// entry, so a vmulti device with messages gives seven.
hid_set *hid_enumerate(uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	if (take_fault(enumerate_fault, error))
		return nullptr;
	hid_set *set = new hid_set();
	for (auto &dev : devices)
		for (size_t i = 0; i < dev->collections.size(); i++)
			set->interfaces.push_back({dev, i});
	open_sets++;
	return set;
}

int hid_interface_path(hid_set *set, uint32_t index, std::string *path, uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	if (!set || index >= set->interfaces.size())
		return -1;
	auto &entry = set->interfaces[index];
	// Path faults are per device, so all collections of that device share one countdown.
	if (take_fault(entry.first->faults[HID_SIM_PATH], error))
		return 0;
	*path = entry.first->collections[entry.second].path;
	return 1;
}

void hid_set_free(hid_set *set)
{
	if (!set)
		return;
	std::lock_guard<std::mutex> guard(lock);
	open_sets--;
	delete set;
}

hid_handle hid_open(const std::string &path, bool write, uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	for (auto &dev : devices) {
		if (dev->removed)
			continue;
		for (size_t i = 0; i < dev->collections.size(); i++) {
			if (dev->collections[i].path != path)
				continue;
			// The open fault is checked before the counts change, so a refused open leaves stats
			// as they were.
			if (take_fault(dev->faults[HID_SIM_OPEN], error))
				return HID_INVALID_HANDLE;
			dev->stats.open_handles++;
			(write ? dev->stats.opens_read_write : dev->stats.opens_read_only)++;
			hid_handle handle = next_handle++;
			handles[handle] = {dev, i, write};
			return handle;
		}
	}
	*error = HID_ERROR_FILE_NOT_FOUND;
	return HID_INVALID_HANDLE;
}

void hid_close(hid_handle handle)
{
	std::lock_guard<std::mutex> guard(lock);
	auto it = handles.find(handle);
	if (it == handles.end())
		return;
	it->second.dev->stats.open_handles--;
	handles.erase(it);
}

bool hid_get_preparsed(hid_handle handle, hid_preparsed **data)
{
	std::lock_guard<std::mutex> guard(lock);
	open_hid *h = handle_locked(handle);
	uint32_t error;
	// No error is handed back: an unknown handle and an injected fault both just give false.
	if (!h || take_fault(h->dev->faults[HID_SIM_PREPARSED], &error))
		return false;
	const collection &c = h->dev->collections[h->collection];
	*data = new hid_preparsed{h->dev, c.usage_page, c.usage};
	open_preparsed++;
	return true;
}

void hid_free_preparsed(hid_preparsed *data)
{
	if (!data)
		return;
	std::lock_guard<std::mutex> guard(lock);
	open_preparsed--;
	delete data;
}

bool hid_get_attributes(hid_handle handle, uint16_t *vendor_id, uint16_t *product_id)
{
	std::lock_guard<std::mutex> guard(lock);
	open_hid *h = handle_locked(handle);
	uint32_t error;
	if (!h || take_fault(h->dev->faults[HID_SIM_ATTRIBUTES], &error))
		return false;
	*vendor_id = h->dev->vendor_id;
	*product_id = h->dev->product_id;
	return true;
}

uint32_t hid_get_caps(hid_preparsed *data, uint16_t *usage_page, uint16_t *usage)
{
	std::lock_guard<std::mutex> guard(lock);
	if (!data)
		return HIDP_STATUS_INVALID_PREPARSED_DATA;
	uint32_t status;
	// The fault value comes back as the status itself rather than through an out-parameter.
	if (take_fault(data->dev->faults[HID_SIM_CAPS], &status))
		return status;
	*usage_page = data->usage_page;
	*usage = data->usage;
	return HIDP_STATUS_SUCCESS;
}

static bool write_report(hid_handle handle, const void *bytes, uint32_t len, bool set_output,
			 uint32_t *error)
{
	std::unique_lock<std::mutex> guard(lock);
	open_hid *h = handle_locked(handle);
	if (!h) {
		*error = HID_ERROR_INVALID_HANDLE;
		return false;
	}
	// The handle's fields are copied before waiting because the wait drops `lock`, and hid_close
	// can then erase the map entry `h` points into.
	std::shared_ptr<sim_hid> dev = h->dev;
	bool write = h->write;
	bool control = is_collection(*h, 0xFF00, 0x01);
	while (dev->hang && !dev->removed)
		released.wait(guard);
	// Checks run in this order: hang, injected fault, write access, collection, decoding. A fault
	// therefore shows even on a read-only handle, and a read-write handle on a non-control
	// collection gets HID_ERROR_INVALID_FUNCTION.
	if (take_fault(dev->faults[set_output ? HID_SIM_SET_OUTPUT : HID_SIM_WRITE], error))
		return false;
	if (!write) {
		*error = HID_ERROR_ACCESS_DENIED;
		return false;
	}
	if (!control) {
		*error = HID_ERROR_INVALID_FUNCTION;
		return false;
	}
	// A nonzero result from hid_vmulti_decode is the failure value; only decoded reports are kept
	// for hid_sim_reports.
	hid_sim_report report;
	*error = hid_vmulti_decode((const uint8_t *)bytes, len, set_output, &report);
	if (*error)
		return false;
	dev->reports.push_back(report);
	return true;
}

// Differs from hid_set_output_report only in the fault slot it uses and the flag passed to
// decoding.
bool hid_write(hid_handle handle, const void *bytes, uint32_t len, uint32_t *error)
{
	return write_report(handle, bytes, len, false, error);
}

bool hid_set_output_report(hid_handle handle, const void *bytes, uint32_t len, uint32_t *error)
{
	return write_report(handle, bytes, len, true, error);
}

bool hid_set_num_input_buffers(hid_handle handle, uint32_t count, uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	open_hid *h = handle_locked(handle);
	if (!h) {
		*error = HID_ERROR_INVALID_HANDLE;
		return false;
	}
	if (take_fault(h->dev->faults[HID_SIM_SET_BUFFERS], error))
		return false;
	// Accepts 2 to 512. stats keep the last accepted count and how many sets succeeded.
	if (count < 2 || count > 512) {
		*error = HID_ERROR_INVALID_PARAMETER;
		return false;
	}
	h->dev->stats.buffer_sets++;
	h->dev->stats.input_buffers = count;
	return true;
}

bool hid_read(hid_handle handle, void *bytes, uint32_t len, uint32_t *read, uint32_t *error)
{
	std::lock_guard<std::mutex> guard(lock);
	*read = 0;
	open_hid *h = handle_locked(handle);
	if (!h) {
		*error = HID_ERROR_INVALID_HANDLE;
		return false;
	}
	if (take_fault(h->dev->faults[HID_SIM_READ], error))
		return false;
	// Only the collection with usage page 0xFF00 and usage 0x02 gives data; an empty queue gives
	// HID_ERROR_NO_DATA.
	if (!is_collection(*h, 0xFF00, 0x02) || h->dev->messages.empty()) {
		*error = HID_ERROR_NO_DATA;
		return false;
	}
	std::vector<uint8_t> &msg = h->dev->messages.front();
	// A buffer shorter than the front message fails and leaves the message queued. Queued messages
	// are 33 bytes, so len must be at least 33.
	if (len < msg.size()) {
		*error = HID_ERROR_INVALID_PARAMETER;
		return false;
	}
	memcpy(bytes, msg.data(), msg.size());
	*read = (uint32_t)msg.size();
	h->dev->messages.pop_front();
	return true;
}

int hid_sim_add_vmulti(uint16_t vendor_id, uint16_t product_id, bool with_message)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	return add_vmulti_locked(vendor_id, product_id, with_message);
}

int hid_sim_add_device(uint16_t vendor_id, uint16_t product_id, uint16_t usage_page,
		       uint16_t usage)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	return add_locked(vendor_id, product_id, {{usage_page, usage}});
}

// Marks devices removed, so their handles fail and hung writers wake to see it. It also clears the
// enumerate fault, and ids restart at 0 while paths keep counting.
void hid_sim_reset(void)
{
	std::lock_guard<std::mutex> guard(lock);
	read_env_locked();
	for (auto &dev : devices)
		dev->removed = true;
	devices.clear();
	enumerate_fault = fault();
	released.notify_all();
}

void hid_sim_fail(int device, hid_sim_op op, uint32_t error, int times)
{
	std::lock_guard<std::mutex> guard(lock);
	if (op == HID_SIM_ENUMERATE) {
		enumerate_fault = {error, times};
		return;
	}
	if (auto dev = device_locked(device))
		dev->faults[op] = {error, times};
}

void hid_sim_hang(int device)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(device))
		dev->hang = true;
}

void hid_sim_release(int device)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(device))
		dev->hang = false;
	// Wakes every waiter; each rechecks its own device's hang.
	released.notify_all();
}

std::vector<hid_sim_report> hid_sim_reports(int device)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(device);
	return dev ? dev->reports : std::vector<hid_sim_report>();
}

void hid_sim_clear_reports(int device)
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(device))
		dev->reports.clear();
}

hid_sim_stats hid_sim_get_stats(int device)
{
	std::lock_guard<std::mutex> guard(lock);
	auto dev = device_locked(device);
	return dev ? dev->stats : hid_sim_stats();
}

// Exactly 33 bytes are copied from `message`.
void hid_sim_queue_message(int device, const uint8_t message[33])
{
	std::lock_guard<std::mutex> guard(lock);
	if (auto dev = device_locked(device))
		dev->messages.emplace_back(message, message + 33);
}

int hid_sim_open_sets(void)
{
	std::lock_guard<std::mutex> guard(lock);
	return open_sets;
}

// Preparsed blocks taken and not yet passed to hid_free_preparsed.
int hid_sim_open_preparsed(void)
{
	std::lock_guard<std::mutex> guard(lock);
	return open_preparsed;
}

} // namespace plat
