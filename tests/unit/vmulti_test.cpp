// The vmulti client against the simulated vmulti device: device search by
// ids, connect failures, and the bytes of every report.
#include "vmulti.h"

#include "log_capture.h"

#include <hid.h>
#include <hid_sim.h>

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The 65-byte report: the given leading bytes, zeros behind them.
bytes report(bytes head)
{
	// Pads the head with zeros up to VMULTI_REPORT_SIZE, so an expected report can be written as
	// its leading bytes only.
	head.resize(VMULTI_REPORT_SIZE, 0);
	return head;
}

// The simulator is reset around every test, so devices, failures and reports from one test never
// reach another; TearDown disconnects before it frees the client.
struct Vmulti : ::testing::Test {
	vmulti_client *client = nullptr;
	void SetUp() override
	{
		plat::hid_sim_reset();
		client = vmulti_alloc();
	}
	void TearDown() override
	{
		vmulti_disconnect(client);
		vmulti_free(client);
		plat::hid_sim_reset();
	}
};

// Runs first in this program: no connect has chosen a pair yet.
TEST_F(Vmulti, UnknownIdBeforeAnyConnectFindsNothing)
{
	plat::hid_sim_add_vmulti(0x00FF, 0xBACC);
	plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
	// Id 9 is outside the six-entry table, and with no pair chosen before, connect finds neither
	// present device and returns 0.
	EXPECT_EQ(vmulti_connect(client, 9), 0);
}

TEST_F(Vmulti, StartsWithInvalidHandles)
{
	// A fresh client holds no handles, so a keyboard update fails and logs error 6 from both the
	// write and the update.
	EXPECT_EQ(client->control, plat::HID_INVALID_HANDLE);
	EXPECT_EQ(client->message, plat::HID_INVALID_HANDLE);
	log_capture log;
	EXPECT_EQ(vmulti_update_keyboard(client, 0, bytes(6, 0).data()), 0);
	EXPECT_TRUE(log.has("failed WriteFile 6"));
	EXPECT_TRUE(log.has("vmulti_update_keyboard fail 6"));
}

TEST_F(Vmulti, DeviceIdChoosesVendorAndProduct)
{
	const struct {
		uint16_t vendor_id, product_id;
	} ids[] = {{0x00FF, 0xBACC}, {0x001F, 0xBA1C}, {0x002F, 0xBA2C},
		   {0x003F, 0xBA3C}, {0x004F, 0xBA4C}, {0x005F, 0xBA5C}};
	for (uint32_t id = 0; id < 6; id++) {
		plat::hid_sim_reset();
		// Every other pair is present too, and a device with the right
		// vendor but another product.
		std::vector<int> devices;
		// A device with the right vendor but product 0x1234 is added first, so the search must
		// match the product as well.
		plat::hid_sim_add_vmulti(ids[id].vendor_id, 0x1234);
		for (auto &p : ids)
			devices.push_back(plat::hid_sim_add_vmulti(p.vendor_id, p.product_id));
		ASSERT_EQ(vmulti_connect(client, id), 1) << id;
		EXPECT_EQ(vmulti_update_digi(client, 1, 2, 3), 1);
		// The digitizer update must reach only device id: one report there and none on the other
		// five.
		for (uint32_t d = 0; d < 6; d++)
			EXPECT_EQ(plat::hid_sim_reports(devices[d]).size(), d == id ? 1u : 0u)
				<< "id " << id << " device " << d;
		// Connect set this device's input buffers to 10, and disconnect must close every handle it
		// opened.
		EXPECT_EQ(plat::hid_sim_get_stats(devices[id]).input_buffers, 10u);
		vmulti_disconnect(client);
		EXPECT_EQ(plat::hid_sim_get_stats(devices[id]).open_handles, 0);
	}
	// An id outside the table keeps the pair chosen last.
	plat::hid_sim_reset();
	// The loop ended on id 5, so id 9 falls back to 0x005F/0xBA5C, device five, whose buffers are
	// set once.
	int two = plat::hid_sim_add_vmulti(0x002F, 0xBA2C);
	int five = plat::hid_sim_add_vmulti(0x005F, 0xBA5C);
	ASSERT_EQ(vmulti_connect(client, 9), 1);
	vmulti_disconnect(client);
	EXPECT_EQ(plat::hid_sim_get_stats(five).buffer_sets, 1);
	ASSERT_EQ(vmulti_connect(client, 2), 1);
	vmulti_disconnect(client);
	ASSERT_EQ(vmulti_connect(client, 9), 1);
	// After connect 2 chose 0x002F/0xBA2C, id 9 reuses that pair, so device two has its buffers
	// set twice while five stays at one.
	EXPECT_EQ(plat::hid_sim_get_stats(two).buffer_sets, 2);
	EXPECT_EQ(plat::hid_sim_get_stats(five).buffer_sets, 1);
	// No device-information set or preparsed data is left open after these connects.
	EXPECT_EQ(plat::hid_sim_open_sets(), 0);
	EXPECT_EQ(plat::hid_sim_open_preparsed(), 0);
}

TEST_F(Vmulti, ConnectFailures)
{
	struct {
		const char *what;
		bool with_message;
		plat::hid_sim_op op;
		uint32_t error;
		const char *logged;
	} cases[] = {
		{"no message collection", false, plat::HID_SIM_OP_COUNT, 0,
		 "Failure: Could not find our HID device"},
		{"buffer count refused", true, plat::HID_SIM_SET_BUFFERS, 31,
		 "failed HidD_SetNumInputBuffers 31"},
		{"open refused", true, plat::HID_SIM_OPEN, 5, "Error: CreateFile failed: 5"},
		{"attributes", true, plat::HID_SIM_ATTRIBUTES, 1,
		 "Error: HidD_GetAttributes failed"},
		{"preparsed data", true, plat::HID_SIM_PREPARSED, 1,
		 "Error: HidD_GetPreparsedData failed"},
		{"caps", true, plat::HID_SIM_CAPS, 0xC0110001, "Error: HidP_GetCaps failed"},
		{"path", true, plat::HID_SIM_PATH, 13,
		 "Error: SetupDiGetInterfaceDeviceDetail failed"},
		{"enumeration", true, plat::HID_SIM_ENUMERATE, 0xd, "SetupDiGetClassDevs failed: d"},
	};
	for (auto &c : cases) {
		plat::hid_sim_reset();
		int dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C, c.with_message);
		// HID_SIM_OP_COUNT marks the case with no injected failure; that case fails only because
		// the device has no message collection.
		if (c.op != plat::HID_SIM_OP_COUNT)
			plat::hid_sim_fail(dev, c.op, c.error, -1);
		log_capture log;
		EXPECT_EQ(vmulti_connect(client, 1), 0) << c.what;
		EXPECT_TRUE(log.has(c.logged)) << c.what;
		// Whichever step fails, connect leaves both handles invalid and nothing open in the
		// simulator.
		EXPECT_EQ(client->control, plat::HID_INVALID_HANDLE) << c.what;
		EXPECT_EQ(client->message, plat::HID_INVALID_HANDLE) << c.what;
		EXPECT_EQ(plat::hid_sim_get_stats(dev).open_handles, 0) << c.what;
		EXPECT_EQ(plat::hid_sim_open_sets(), 0) << c.what;
		EXPECT_EQ(plat::hid_sim_open_preparsed(), 0) << c.what;
	}
}

TEST_F(Vmulti, SearchWithoutUsageOpensEveryDeviceReadOnly)
{
	int dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
	int other = plat::hid_sim_add_device(0x046D, 0xC52B, 0x01, 0x02);
	// The other device's open is made to fail, and the search must not log that as a failure.
	plat::hid_sim_fail(other, plat::HID_SIM_OPEN, 5, 1);
	log_capture log;
	testing::internal::CaptureStdout();
	EXPECT_EQ(vmulti_find_device(0, 0), plat::HID_INVALID_HANDLE);
	// With usage page and usage 0, the search prints its header, matches nothing and returns an
	// invalid handle.
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "\n....looking for our HID device (with UP=0x0 and Usage=0x0)\n");
	EXPECT_FALSE(log.has("Failure"));
	EXPECT_FALSE(log.has("CreateFile failed"));
	// Vendor 0x001F and product 0xBA1C are logged in decimal, as 31 and 47644.
	EXPECT_TRUE(log.has("INFO: VendorID 31 ProductID 47644"));
	plat::hid_sim_stats s = plat::hid_sim_get_stats(dev);
	EXPECT_EQ(s.opens_read_only, 7);
	// Every open of the vmulti device in this search is read-only, and all of those handles are
	// closed again.
	EXPECT_EQ(s.opens_read_write, 0);
	EXPECT_EQ(s.open_handles, 0);
}

TEST_F(Vmulti, ReportBytes)
{
	int dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
	ASSERT_EQ(vmulti_connect(client, 1), 1);
	uint8_t message[33];
	// Filled with 0xAB so the copied message bytes stand apart from the report's zero padding.
	memset(message, 0xAB, sizeof(message));
	struct {
		const char *what;
		int (*send)(vmulti_client *, uint8_t *);
		bytes expected;
	} cases[] = {
		{"keyboard",
		 [](vmulti_client *c, uint8_t *) {
			 uint8_t u[6] = {0x04, 0x05, 0, 0, 0, 0};
			 return vmulti_update_keyboard(c, 0x05, u);
		 },
		 report({0x40, 0x09, 0x07, 0x05, 0x00, 0x04, 0x05, 0, 0, 0, 0})},
		{"relative mouse dx -1",
		 [](vmulti_client *c, uint8_t *) {
			 return vmulti_update_relative_mouse(c, 0x02, (uint8_t)-1, 3, (uint8_t)-2);
		 },
		 report({0x40, 0x05, 0x04, 0x02, 0xFF, 0x03, 0xFE})},
		{"absolute mouse",
		 [](vmulti_client *c, uint8_t *) {
			 return vmulti_update_mouse(c, 0x04, 0x1234, 32767, 1);
		 },
		 report({0x40, 0x07, 0x03, 0x04, 0x34, 0x12, 0xFF, 0x7F, 0x01})},
		{"digitizer",
		 [](vmulti_client *c, uint8_t *) { return vmulti_update_digi(c, 3, 0x0102, 0x0304); },
		 report({0x40, 0x06, 0x05, 0x03, 0x02, 0x01, 0x04, 0x03})},
		{"joystick",
		 [](vmulti_client *c, uint8_t *) {
			 return vmulti_update_joystick(c, 0xA1A2, 3, 4, 5, 6, 7, 8);
		 },
		 report({0x40, 0x09, 0x06, 8, 4, 5, 6, 3, 7, 0xA2, 0xA1})},
		{"message",
		 [](vmulti_client *c, uint8_t *m) { return vmulti_write_message(c, m); },
		 [] {
			 // The message report carries 33 bytes after 0x40 and the length 33: 0x10 in place of
			 // the first message byte, then 32 bytes of 0xAB.
			 bytes b = {0x40, 33, 0x10};
			 b.resize(35, 0xAB);
			 return report(b);
		 }()},
	};
	for (auto &c : cases) {
		// A longer report first: nothing of it may be left behind.
		memset(client->report, 0xEE, sizeof(client->report));
		plat::hid_sim_clear_reports(dev);
		EXPECT_EQ(c.send(client, message), 1) << c.what;
		auto got = plat::hid_sim_reports(dev);
		ASSERT_EQ(got.size(), 1u) << c.what;
		// Each of these single reports goes out as a plain write, not as an output report.
		EXPECT_FALSE(got[0].set_output);
		EXPECT_EQ(got[0].bytes, c.expected) << c.what;
	}
	// vmulti_write_message also stores 0x10 into the caller's first byte.
	EXPECT_EQ(message[0], 0x10);
}

TEST_F(Vmulti, MultitouchTwoTouchesAReport)
{
	int dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
	ASSERT_EQ(vmulti_connect(client, 1), 1);
	vmulti_touch touches[3];
	for (int i = 0; i < 3; i++)
		touches[i] = {(uint8_t)(i + 1), (uint8_t)(0x10 + i), (uint16_t)(0x100 * (i + 1)),
			      0x0203, 4, 5};
	auto touch_bytes = [](int i) {
		// Each touch takes 10 bytes: status and id, then x low byte first (0x100 × (i+1) gives 0,
		// i+1), then y 0x0203 as 03 02, then 4 and 5, each followed by 0.
		return bytes({(uint8_t)(i + 1), (uint8_t)(0x10 + i), 0, (uint8_t)(i + 1), 3, 2,
			      4, 0, 5, 0});
	};
	EXPECT_EQ(vmulti_update_multitouch(client, touches, 3, 0x0D, 0x0E), 1);
	auto got = plat::hid_sim_reports(dev);
	ASSERT_EQ(got.size(), 2u);
	bytes first = {0x0E, 22, 0x0D};
	for (int i : {0, 1})
		for (uint8_t b : touch_bytes(i))
			first.push_back(b);
	// Three touches go out two per report, and the first report ends with the total count 3.
	first.push_back(3);
	bytes second = {0x0E, 22, 0x0D};
	for (uint8_t b : touch_bytes(2))
		second.push_back(b);
	second.resize(23, 0);
	// The second report holds one touch, zeros where a second touch would be, and count 0 in its
	// last byte.
	second.push_back(0);
	// Multitouch goes out as output reports, unlike the single reports of ReportBytes.
	EXPECT_TRUE(got[0].set_output);
	EXPECT_EQ(got[0].bytes, report(first));
	EXPECT_EQ(got[1].bytes, report(second));

	plat::hid_sim_clear_reports(dev);
	EXPECT_EQ(vmulti_update_multitouch(client, touches, 0, 0x0D, 0x0E), 1);
	// With no touches nothing is sent, yet the update still returns 1.
	EXPECT_TRUE(plat::hid_sim_reports(dev).empty());

	plat::hid_sim_fail(dev, plat::HID_SIM_SET_OUTPUT, 31, 1);
	log_capture log;
	// One refused output report makes the update return 0, with no report recorded.
	EXPECT_EQ(vmulti_update_multitouch(client, touches, 3, 0x0D, 0x0E), 0);
	EXPECT_TRUE(plat::hid_sim_reports(dev).empty()) << "stops at the first failure";
	EXPECT_TRUE(log.has("failed HidD_SetOutputReport 31"));
}

TEST_F(Vmulti, MessagesAreReadFromTheMessageCollection)
{
	int dev = plat::hid_sim_add_vmulti(0x001F, 0xBA1C);
	ASSERT_EQ(vmulti_connect(client, 1), 1);
	uint8_t in[33], out[33];
	for (int i = 0; i < 33; i++)
		in[i] = (uint8_t)i;
	plat::hid_sim_queue_message(dev, in);
	EXPECT_EQ(vmulti_read_message(client, out), 1);
	EXPECT_EQ(memcmp(in, out, 33), 0);
	log_capture log;
	// With the queue empty, the second read fails and logs error 232.
	EXPECT_EQ(vmulti_read_message(client, out), 0);
	EXPECT_TRUE(log.has("failed ReadFile 232"));
}

} // namespace
