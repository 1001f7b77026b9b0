// The gamepad front and the ViGEmBus client against the simulated buses:
// request bytes, serials, failures and the XInput to DualShock 4 conversion.
#include "pad_front.h"
#include "vigem_client.h"

#include <dev.h>
#include <dev_sim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string.h>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Packs two 32-bit values as eight little-endian bytes; every expected request here starts with
// such a pair, whose first word equals the request's full byte length (8, 16, 20 or 28 below) and
// whose second is the serial or slot number where one applies.
bytes u32le(uint32_t a, uint32_t b)
{
	return {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24),
		(uint8_t)b, (uint8_t)(b >> 8), (uint8_t)(b >> 16), (uint8_t)(b >> 24)};
}

// Takes the first vector by value, so the caller's vector is left as it was and the joined copy is
// returned.
bytes concat(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Copies an object's bytes as they lie in memory, so expected requests follow the struct layout
// the code under test sends.
bytes raw(const void *p, size_t n)
{
	return bytes((const uint8_t *)p, (const uint8_t *)p + n);
}

// Every field holds a different value, so a swapped or misplaced field changes the expected 12
// bytes that the reports carry.
const XINPUT_GAMEPAD sample = {0x1234, 0x56, 0x78, -2, 3, 32767, -32768};

// Resetting both before and after each test means every test starts with no simulated bus and a
// front that is not yet set up, and leaves neither behind for the next one.
struct PadFront : ::testing::Test {
	void SetUp() override
	{
		pad_front_reset_for_test();
		plat::dev_sim_reset();
	}
	void TearDown() override
	{
		pad_front_reset_for_test();
		plat::dev_sim_reset();
	}
};

using VigemClient = PadFront;

TEST_F(VigemClient, ConnectChecksTheVersionOnceAndKeepsTheHandle)
{
	int bus = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	PVIGEM_CLIENT client = vigem_alloc();
	EXPECT_EQ(vigem_connect(client), VIGEM_ERROR_NONE);
	// A second connect on the same client is refused and opens nothing more, as the single open
	// handle below shows.
	EXPECT_EQ(vigem_connect(client), VIGEM_ERROR_BUS_ALREADY_CONNECTED);
	EXPECT_EQ(plat::dev_sim_open_handles(bus), 1);
	EXPECT_EQ(plat::dev_sim_open_sets(), 0);
	EXPECT_EQ(plat::dev_sim_last_open_flags(bus), plat::DEV_OPEN_OVERLAPPED |
							      plat::DEV_OPEN_WRITE_THROUGH |
							      plat::DEV_OPEN_NO_BUFFERING);
	auto reqs = plat::dev_sim_requests(bus);
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].code, (uint32_t)IOCTL_VIGEM_CHECK_VERSION);
	// The version check is the only request a connect sends: eight bytes, length then the value 1,
	// with no reply buffer.
	EXPECT_EQ(reqs[0].in, u32le(8, 1));
	EXPECT_EQ(reqs[0].out_len, 0u);
	vigem_disconnect(client);
	EXPECT_EQ(plat::dev_sim_open_handles(bus), 0);
	vigem_free(client);
}

TEST_F(VigemClient, RefusedVersionOnFirstBusFallsBackToSecond)
{
	int first = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	int second = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	// The count here is -1, where single failures elsewhere pass 1.
	plat::dev_sim_fail(first, IOCTL_VIGEM_CHECK_VERSION, plat::DEV_ERROR_GEN_FAILURE, -1);
	PVIGEM_CLIENT client = vigem_alloc();
	EXPECT_EQ(vigem_connect(client), VIGEM_ERROR_NONE);
	// The first bus's handle is closed again after its refusal, and targets go to the bus that did
	// connect.
	EXPECT_EQ(plat::dev_sim_open_handles(first), 0);
	EXPECT_EQ(plat::dev_sim_open_handles(second), 1);
	PVIGEM_TARGET t = vigem_target_x360_alloc();
	EXPECT_EQ(vigem_target_add(client, t), VIGEM_ERROR_NONE);
	EXPECT_EQ(plat::dev_sim_pads(second).size(), 1u);
	vigem_target_free(t);
	vigem_disconnect(client);
	vigem_free(client);
}

TEST_F(VigemClient, ConnectFailures)
{
	// Each case builds one bus and breaks it in one way before connecting; a null setup leaves the
	// simulation with no bus at all.
	struct {
		const char *what;
		void (*setup)(int bus);
		VIGEM_ERROR expected;
	} cases[] = {
		{"no bus", nullptr, VIGEM_ERROR_BUS_NOT_FOUND},
		{"path unreadable", [](int b) { plat::dev_sim_fail_path(b, true); },
		 VIGEM_ERROR_BUS_NOT_FOUND},
		{"open refused", [](int b) { plat::dev_sim_fail_open(b, 5); },
		 VIGEM_ERROR_BUS_ACCESS_FAILED},
		{"version refused",
		 [](int b) { plat::dev_sim_fail(b, IOCTL_VIGEM_CHECK_VERSION, 31, -1); },
		 VIGEM_ERROR_BUS_VERSION_MISMATCH},
	};
	for (auto &c : cases) {
		plat::dev_sim_reset();
		// The reset here, besides the fixture's, keeps one case's bus out of the next.
		if (c.setup)
			c.setup(plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS));
		PVIGEM_CLIENT client = vigem_alloc();
		EXPECT_EQ(vigem_connect(client), c.expected) << c.what;
		// Whatever the failure, the client keeps no handle and no device set stays open.
		EXPECT_EQ(client->bus, plat::DEV_INVALID_HANDLE) << c.what;
		EXPECT_EQ(plat::dev_sim_open_sets(), 0) << c.what;
		vigem_free(client);
	}
	EXPECT_EQ(vigem_connect(nullptr), VIGEM_ERROR_BUS_INVALID_HANDLE);
}

TEST_F(VigemClient, TargetsSerialsReadinessAndReports)
{
	int bus = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	// Serials 1 and 2 are taken, so a plug-in has to try 1 and 2 before 3 succeeds.
	plat::dev_sim_occupy(bus, 1);
	plat::dev_sim_occupy(bus, 2);
	PVIGEM_CLIENT client = vigem_alloc();
	ASSERT_EQ(vigem_connect(client), VIGEM_ERROR_NONE);
	plat::dev_sim_clear_requests(bus);

	PVIGEM_TARGET x360 = vigem_target_x360_alloc();
	// Removing or updating a target that was never added fails before anything reaches the bus.
	EXPECT_EQ(vigem_target_remove(client, x360), VIGEM_ERROR_TARGET_NOT_PLUGGED_IN);
	EXPECT_EQ(vigem_target_x360_update(client, x360, XUSB_REPORT{}),
		  VIGEM_ERROR_INVALID_TARGET);
	EXPECT_TRUE(plat::dev_sim_requests(bus).empty());

	ASSERT_EQ(vigem_target_add(client, x360), VIGEM_ERROR_NONE);
	EXPECT_EQ(x360->serial, 3u);
	EXPECT_EQ(x360->state, (uint32_t)VIGEM_TARGET_CONNECTED);
	auto reqs = plat::dev_sim_requests(bus);
	ASSERT_EQ(reqs.size(), 4u);
	// Each attempt sends the same 16 bytes except the serial; the last eight bytes read as 0x045E
	// and 0x028E in little-endian, the ids the simulated pad reports in the ViGEm pad test further
	// down.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(reqs[i].code, (uint32_t)IOCTL_VIGEM_PLUGIN_TARGET);
		EXPECT_EQ(reqs[i].in, concat(u32le(16, i + 1), {0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}));
	}
	// The attempt on serial 2 fails on the bus, the one on 3 does not, and only then is the
	// readiness wait sent for serial 3.
	EXPECT_NE(reqs[1].error, 0u);
	EXPECT_EQ(reqs[2].error, 0u);
	EXPECT_EQ(reqs[3].code, (uint32_t)IOCTL_VIGEM_WAIT_DEVICE_READY);
	EXPECT_EQ(reqs[3].in, u32le(8, 3));

	plat::dev_sim_clear_requests(bus);
	EXPECT_EQ(vigem_target_add(client, x360), VIGEM_ERROR_ALREADY_CONNECTED);
	EXPECT_TRUE(plat::dev_sim_requests(bus).empty());

	// The XUSB report is filled from the gamepad's bytes, so the submit request should carry those
	// same 12 bytes after its 20-then-serial head.
	XUSB_REPORT xr;
	memcpy(&xr, &sample, sizeof(xr));
	EXPECT_EQ(vigem_target_x360_update(client, x360, xr), VIGEM_ERROR_NONE);
	reqs = plat::dev_sim_requests(bus);
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].code, (uint32_t)IOCTL_XUSB_SUBMIT_REPORT);
	EXPECT_EQ(reqs[0].in, concat(u32le(20, 3), raw(&sample, 12)));

	PVIGEM_TARGET ds4 = vigem_target_ds4_alloc();
	ASSERT_EQ(vigem_target_add(client, ds4), VIGEM_ERROR_NONE);
	EXPECT_EQ(ds4->serial, 4u);
	DS4_REPORT dr = {1, 2, 3, 4, 0x0506, 7, 8, 9, 0};
	plat::dev_sim_clear_requests(bus);
	EXPECT_EQ(vigem_target_ds4_update(client, ds4, dr), VIGEM_ERROR_NONE);
	reqs = plat::dev_sim_requests(bus);
	EXPECT_EQ(reqs[0].code, (uint32_t)IOCTL_DS4_SUBMIT_REPORT);
	// The 16-bit button field 0x0506 goes out low byte first, and the ten report bytes are
	// followed by two zeros to fill the 20-byte request.
	EXPECT_EQ(reqs[0].in, concat(u32le(20, 4), {1, 2, 3, 4, 6, 5, 7, 8, 9, 0, 0, 0}));
	auto pads = plat::dev_sim_pads(bus);
	ASSERT_EQ(pads.size(), 4u);
	// The fourth pad is the one just added, after the two occupied serials and the X360 pad.
	EXPECT_EQ(pads[3].vendor_id, 0x054C);
	EXPECT_EQ(pads[3].product_id, 0x05C4);
	EXPECT_EQ(pads[3].type, 2u);

	// Every failed update is a failure, access denied or not.
	for (uint32_t error : {plat::DEV_ERROR_GEN_FAILURE, plat::DEV_ERROR_ACCESS_DENIED}) {
		// Each failure is armed for one request, so the next update in the loop reaches the bus
		// again.
		plat::dev_sim_fail(bus, IOCTL_XUSB_SUBMIT_REPORT, error, 1);
		EXPECT_EQ(vigem_target_x360_update(client, x360, xr), VIGEM_ERROR_INVALID_TARGET)
			<< error;
		plat::dev_sim_fail(bus, IOCTL_DS4_SUBMIT_REPORT, error, 1);
		EXPECT_EQ(vigem_target_ds4_update(client, ds4, dr), VIGEM_ERROR_INVALID_TARGET)
			<< error;
	}

	plat::dev_sim_clear_requests(bus);
	// Removal sends just length and serial; the target keeps its serial after it is disconnected.
	EXPECT_EQ(vigem_target_remove(client, x360), VIGEM_ERROR_NONE);
	EXPECT_EQ(x360->state, (uint32_t)VIGEM_TARGET_DISCONNECTED);
	EXPECT_EQ(x360->serial, 3u);
	EXPECT_EQ(plat::dev_sim_requests(bus)[0].in, u32le(8, 3));
	EXPECT_EQ(vigem_target_remove(client, x360), VIGEM_ERROR_TARGET_NOT_PLUGGED_IN);
	// Plugged again, it searches from 1 and takes the freed serial.
	EXPECT_EQ(vigem_target_add(client, x360), VIGEM_ERROR_NONE);
	EXPECT_EQ(x360->serial, 3u);

	vigem_target_free(x360);
	vigem_target_free(ds4);
	vigem_disconnect(client);
	vigem_free(client);
}

TEST_F(VigemClient, ReadinessFailureUnplugsThePad)
{
	int bus = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	PVIGEM_CLIENT client = vigem_alloc();
	ASSERT_EQ(vigem_connect(client), VIGEM_ERROR_NONE);

	// A bus without the readiness request answers invalid parameter.
	plat::dev_sim_fail(bus, IOCTL_VIGEM_WAIT_DEVICE_READY, 87, 1);
	PVIGEM_TARGET old_bus = vigem_target_x360_alloc();
	EXPECT_EQ(vigem_target_add(client, old_bus), VIGEM_ERROR_NONE);
	EXPECT_EQ(plat::dev_sim_pads(bus).size(), 1u);

	// This time readiness fails in another way: the add sends a refused plug-in on serial 1, a
	// plug-in on 2, the readiness wait, then an unplug of serial 2.
	plat::dev_sim_fail(bus, IOCTL_VIGEM_WAIT_DEVICE_READY, plat::DEV_ERROR_GEN_FAILURE, 1);
	plat::dev_sim_clear_requests(bus);
	PVIGEM_TARGET t = vigem_target_x360_alloc();
	EXPECT_NE(vigem_target_add(client, t), VIGEM_ERROR_NONE);
	auto reqs = plat::dev_sim_requests(bus);
	ASSERT_EQ(reqs.size(), 4u);
	EXPECT_EQ(reqs[3].code, (uint32_t)IOCTL_VIGEM_UNPLUG_TARGET);
	EXPECT_EQ(reqs[3].in, u32le(8, 2));
	// A count of one means only the earlier pad is left after the unready one was unplugged.
	EXPECT_EQ(plat::dev_sim_pads(bus).size(), 1u) << "the unready pad is left on the bus";

	plat::dev_sim_fail(bus, IOCTL_VIGEM_WAIT_DEVICE_READY, plat::DEV_ERROR_GEN_FAILURE, 1);
	plat::dev_sim_fail(bus, IOCTL_VIGEM_UNPLUG_TARGET, plat::DEV_ERROR_GEN_FAILURE, 1);
	// When the unplug after a failed readiness wait also fails, the add reports a removal failure
	// instead.
	EXPECT_EQ(vigem_target_add(client, t), VIGEM_ERROR_REMOVAL_FAILED);

	vigem_target_free(t);
	vigem_target_free(old_bus);
	vigem_disconnect(client);
	vigem_free(client);
}

TEST_F(PadFront, ScpVBusRequestsAndSerials)
{
	int scp = plat::dev_sim_add(plat::DEV_SIM_SCPVBUS);
	int vigem = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	// Slot 0 is plugged as serial 1 and slot 2 as serial 3: the serial is the slot plus one.
	EXPECT_EQ(XOutputPlugIn(0), 0u);
	EXPECT_EQ(XOutputPlugIn(2), 0u);
	EXPECT_EQ(XOutputSetState(2, &sample), 0u);
	EXPECT_EQ(XOutputUnPlug(0), 0u);

	bytes zero8(8, 0);
	// The report request is 28 bytes: length and serial, two fixed bytes, the 12 gamepad bytes,
	// then zeros up to 28; it expects 9 bytes back.
	bytes report = concat(concat(u32le(28, 3), {0x00, 0x14}), raw(&sample, 12));
	report.resize(28, 0);
	struct {
		uint32_t code;
		bytes in;
		uint32_t out_len;
	} expected[] = {
		{IOCTL_BUSENUM_PLUGIN_HARDWARE, concat(u32le(16, 1), zero8), 0},
		{IOCTL_BUSENUM_PLUGIN_HARDWARE, concat(u32le(16, 3), zero8), 0},
		{IOCTL_BUSENUM_REPORT_HARDWARE, report, 9},
		{IOCTL_BUSENUM_UNPLUG_HARDWARE, concat(u32le(16, 1), zero8), 0},
	};
	auto reqs = plat::dev_sim_requests(scp);
	ASSERT_EQ(reqs.size(), 4u);
	for (size_t i = 0; i < reqs.size(); i++) {
		EXPECT_EQ(reqs[i].code, expected[i].code) << i;
		EXPECT_EQ(reqs[i].in, expected[i].in) << i;
		EXPECT_EQ(reqs[i].out_len, expected[i].out_len) << i;
	}
	auto pads = plat::dev_sim_pads(scp);
	ASSERT_EQ(pads.size(), 1u);
	// Only slot 2's pad remains after slot 0 was unplugged.
	EXPECT_EQ(pads[0].serial, 3u);
	EXPECT_EQ(pads[0].report, raw(&sample, 12));

	// The DualShock 4 pad still goes through ViGEmBus.
	ds4_pad_plug();
	ASSERT_EQ(plat::dev_sim_pads(vigem).size(), 1u);
	EXPECT_EQ(plat::dev_sim_pads(vigem)[0].type, 2u);

	// A failure with error 0 counts as success; any other is a failure.
	plat::dev_sim_fail(scp, IOCTL_BUSENUM_REPORT_HARDWARE, 0, 1);
	EXPECT_EQ(XOutputSetState(2, &sample), 0u);
	plat::dev_sim_fail(scp, IOCTL_BUSENUM_REPORT_HARDWARE, 31, 1);
	EXPECT_EQ(XOutputSetState(2, &sample), (uint32_t)XOUTPUT_VBUS_IOCTL_REQUEST_FAILED);
	// Slot 1 fails the same way without reaching the bus, since nothing was plugged there.
	EXPECT_EQ(XOutputSetState(1, &sample), (uint32_t)XOUTPUT_VBUS_IOCTL_REQUEST_FAILED)
		<< "slot 1 was never plugged";

	// Shutdown closes both buses and unplugs the ViGEmBus pad.
	pad_front_shutdown();
	EXPECT_EQ(plat::dev_sim_open_handles(scp), 0);
	EXPECT_EQ(plat::dev_sim_open_handles(vigem), 0);
	EXPECT_TRUE(plat::dev_sim_pads(vigem).empty());
}

TEST_F(PadFront, RangeAndStateChecksTouchNothing)
{
	int scp = plat::dev_sim_add(plat::DEV_SIM_SCPVBUS);
	testing::internal::CaptureStdout();
	// The range and argument checks come before the front is set up, so none of them opens the bus
	// or prints.
	EXPECT_EQ(XOutputPlugIn(4), (uint32_t)XOUTPUT_VBUS_INDEX_OUT_OF_RANGE);
	EXPECT_EQ(XOutputUnPlug(7), (uint32_t)XOUTPUT_VBUS_INDEX_OUT_OF_RANGE);
	EXPECT_EQ(XOutputSetState(4, &sample), (uint32_t)XOUTPUT_VBUS_INDEX_OUT_OF_RANGE);
	EXPECT_EQ(XOutputSetState(0, nullptr), (uint32_t)XOUTPUT_VBUS_INVALID_STATE_INFO);
	EXPECT_EQ(ds4_pad_set_state(4, &sample), (uint32_t)XOUTPUT_VBUS_INDEX_OUT_OF_RANGE);
	EXPECT_EQ(ds4_pad_set_state(0, nullptr), (uint32_t)XOUTPUT_VBUS_INVALID_STATE_INFO);
	// With no DualShock 4 pad plugged, setting its state returns success and sends nothing.
	EXPECT_EQ(ds4_pad_set_state(0, &sample), 0u) << "nothing to send is not a failure";
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_TRUE(plat::dev_sim_requests(scp).empty());
	EXPECT_EQ(plat::dev_sim_open_handles(scp), 0) << "the front was not set up";
}

TEST_F(PadFront, WithoutAnyBus)
{
	testing::internal::CaptureStdout();
	// Each call fails without a bus; the failed connection is reported once in all, not once per
	// call.
	EXPECT_EQ(XOutputPlugIn(0), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
	EXPECT_EQ(XOutputSetState(0, &sample), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
	EXPECT_EQ(XOutputUnPlug(0), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
	ds4_pad_plug();
	ds4_pad_set_touch(0, true);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't connect to driver");
}

TEST_F(PadFront, ViGEmPadsAndTheirFailures)
{
	int bus = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	// Even with a bus present, a slot that was never plugged in cannot be unplugged or updated.
	EXPECT_EQ(XOutputUnPlug(1), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
	EXPECT_EQ(XOutputSetState(1, &sample), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
	ASSERT_EQ(XOutputPlugIn(1), 0u);
	// Plugging a slot twice leaves a single pad on the bus.
	EXPECT_EQ(XOutputPlugIn(1), 0u) << "a plugged slot keeps its one pad";
	ASSERT_EQ(plat::dev_sim_pads(bus).size(), 1u);
	EXPECT_EQ(plat::dev_sim_pads(bus)[0].vendor_id, 0x045E);
	EXPECT_EQ(plat::dev_sim_pads(bus)[0].product_id, 0x028E);

	EXPECT_EQ(XOutputSetState(1, &sample), 0u);
	EXPECT_EQ(plat::dev_sim_pads(bus)[0].report, raw(&sample, 12));

	struct {
		const char *what;
		uint32_t code;
		uint32_t error;
		uint32_t (*call)();
		uint32_t expected;
		const char *printed;
	} failures[] = {
		{"refused update", IOCTL_XUSB_SUBMIT_REPORT, plat::DEV_ERROR_ACCESS_DENIED,
		 [] { return XOutputSetState(1, &sample); }, XOUTPUT_VBUS_IOCTL_REQUEST_FAILED,
		 "Couldn't submit xbox report update"},
		{"failed update", IOCTL_XUSB_SUBMIT_REPORT, plat::DEV_ERROR_GEN_FAILURE,
		 [] { return XOutputSetState(1, &sample); }, XOUTPUT_VBUS_IOCTL_REQUEST_FAILED,
		 "Couldn't submit xbox report update"},
		{"failed unplug", IOCTL_VIGEM_UNPLUG_TARGET, plat::DEV_ERROR_GEN_FAILURE,
		 [] { return XOutputUnPlug(1); }, XOUTPUT_VBUS_IOCTL_REQUEST_FAILED,
		 "Sync unplugin X360 failed"},
		{"unready plug", IOCTL_VIGEM_WAIT_DEVICE_READY, plat::DEV_ERROR_GEN_FAILURE,
		 [] { return XOutputPlugIn(2); }, XOUTPUT_VBUS_IOCTL_REQUEST_FAILED,
		 "Sync plugin X360 failed"},
	};
	// Each failure is armed for one request only, so the cases run in turn against the same
	// plugged pad and each is judged by its return code and its printed message.
	for (auto &f : failures) {
		plat::dev_sim_fail(bus, f.code, f.error, 1);
		testing::internal::CaptureStdout();
		EXPECT_EQ(f.call(), f.expected) << f.what;
		EXPECT_EQ(testing::internal::GetCapturedStdout(), f.printed) << f.what;
	}
	// After the failed unplug case, slot 1's pad is still there; the unready plug of slot 2 left
	// no pad either.
	EXPECT_EQ(plat::dev_sim_pads(bus).size(), 1u) << "the failed unplug kept the pad";
	EXPECT_EQ(XOutputUnPlug(1), 0u) << "and it can be unplugged later";
	EXPECT_TRUE(plat::dev_sim_pads(bus).empty());
	EXPECT_EQ(XOutputUnPlug(1), (uint32_t)XOUTPUT_VBUS_NOT_CONNECTED);
}

TEST_F(PadFront, DualShock4PadReportsAndTouch)
{
	int bus = plat::dev_sim_add(plat::DEV_SIM_VIGEMBUS);
	ds4_pad_plug();
	// A DualShock 4 plug before any XOutput plug-in has set up the front does nothing.
	EXPECT_TRUE(plat::dev_sim_pads(bus).empty()) << "acts only once the front is set up";
	XOutputPlugIn(0);
	ds4_pad_plug();
	ds4_pad_plug();
	ASSERT_EQ(plat::dev_sim_pads(bus).size(), 2u) << "one DualShock 4 pad";
	// The DualShock 4 pad is the second on the bus, after slot 0's pad.
	uint32_t ds4_serial = plat::dev_sim_pads(bus)[1].serial;

	auto last_ds4 = [&] {
		for (auto &p : plat::dev_sim_pads(bus))
			if (p.serial == ds4_serial)
				return p.report;
		return bytes();
	};
	XINPUT_GAMEPAD held = {XINPUT_GAMEPAD_A, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(ds4_pad_set_state(3, &held), 0u);
	// A alone sets 0x20 in the buttons byte, beside the neutral hat value 8.
	EXPECT_EQ(last_ds4(), bytes({127, 129, 127, 129, 0x28, 0, 0, 0, 0, 0}));
	ds4_pad_set_touch(0, true);
	// The touch report does not keep the last state: the sticks read 0x80, A is gone and the
	// special byte holds 0x02.
	EXPECT_EQ(last_ds4(), bytes({0x80, 0x80, 0x80, 0x80, 8, 0, 0x02, 0, 0, 0}));
	ds4_pad_set_touch(0, false);
	EXPECT_EQ(last_ds4(), bytes({0x80, 0x80, 0x80, 0x80, 8, 0, 0, 0, 0, 0}));

	// The failed unplug prints its message and keeps the pad; the second unplug removes it,
	// leaving slot 0's pad.
	plat::dev_sim_fail(bus, IOCTL_VIGEM_UNPLUG_TARGET, 31, 1);
	testing::internal::CaptureStdout();
	ds4_pad_unplug();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sync unplugin ps4 failed");
	ds4_pad_unplug();
	EXPECT_EQ(plat::dev_sim_pads(bus).size(), 1u);
}

TEST_F(PadFront, HungBusHoldsTheCallerUntilReleased)
{
	int scp = plat::dev_sim_add(plat::DEV_SIM_SCPVBUS);
	ASSERT_EQ(XOutputPlugIn(0), 0u);
	// From here the report request blocks in the simulated bus until it is released.
	plat::dev_sim_hang(scp, IOCTL_BUSENUM_REPORT_HARDWARE);
	std::atomic<bool> done{false};
	uint32_t result = 1;
	std::thread caller([&] {
		result = XOutputSetState(0, &sample);
		done = true;
	});
	// Waits until the caller is blocked inside the bus, so the check that it has not finished
	// means something.
	while (plat::dev_sim_waiting(scp) == 0)
		std::this_thread::yield();
	EXPECT_FALSE(done.load());
	plat::dev_sim_release(scp);
	caller.join();
	// The join makes the caller's write to result visible here.
	EXPECT_EQ(result, 0u);
}

TEST(Ds4Conversion, Table)
{
	// The first button byte's low nibble is a hat, 0 for up, rising clockwise to 7 for up-left, 8
	// for none: up with right gives 1, up with down gives 4 and all four directions give 7; A, B,
	// X and Y fill the high nibble (0xF000 gives 0xF8).
	struct {
		XINPUT_GAMEPAD in;
		bytes out; // lx ly rx ry buttons(2) special lt rt pad
	} cases[] = {
		{{0, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0, 0, 0, 0, 0}},
		{{XINPUT_GAMEPAD_DPAD_UP, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 0, 0, 0, 0, 0, 0}},
		{{XINPUT_GAMEPAD_DPAD_RIGHT, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 2, 0, 0, 0, 0, 0}},
		{{XINPUT_GAMEPAD_DPAD_DOWN, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 4, 0, 0, 0, 0, 0}},
		{{XINPUT_GAMEPAD_DPAD_LEFT, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 6, 0, 0, 0, 0, 0}},
		{{0x0009, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 1, 0, 0, 0, 0, 0}},
		{{0x000A, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 3, 0, 0, 0, 0, 0}},
		{{0x0006, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 5, 0, 0, 0, 0, 0}},
		{{0x0005, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 7, 0, 0, 0, 0, 0}},
		{{0x000F, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 7, 0, 0, 0, 0, 0}},
		{{0x0003, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 4, 0, 0, 0, 0, 0}},
		// Sticks: full right/left, full up (2 left, 1 right), full down.
		{{0, 0, 0, 32767, 32767, 32767, 32767}, {255, 2, 255, 1, 8, 0, 0, 0, 0, 0}},
		{{0, 0, 0, -32768, -32768, -32768, -32768}, {0, 255, 0, 255, 8, 0, 0, 0, 0, 0}},
		// Back is the PS button, guide is share, start is options.
		{{XINPUT_GAMEPAD_BACK, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0, 1, 0, 0, 0}},
		{{XINPUT_GAMEPAD_GUIDE, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0x10, 0, 0, 0, 0}},
		{{XINPUT_GAMEPAD_START, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0x20, 0, 0, 0, 0}},
		{{0xF000, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 0xF8, 0, 0, 0, 0, 0}},
		{{0x03C0, 0, 0, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0xC3, 0, 0, 0, 0}},
		// Triggers are copied and also set their buttons.
		{{0, 9, 200, 0, 0, 0, 0}, {127, 129, 127, 129, 8, 0x0C, 0, 9, 200, 0}},
	};
	for (auto &c : cases) {
		DS4_REPORT r;
		// Compares the whole ten-byte report, so stray bytes in fields the case leaves at zero
		// also fail it.
		ds4_report_from_gamepad(&c.in, &r);
		EXPECT_EQ(raw(&r, sizeof(r)), c.out) << "buttons 0x" << std::hex << c.in.wButtons;
	}
}

} // namespace
