/* dev_sim: the simulated gamepad buses behind dev.h. Each bus decodes the
 * exact request records sent to it, answers as its driver does, records every
 * request, and can be told to refuse, fail with a given error or hang.
 * The environment variable TOLVA_SIM_DEVICES ("scpvbus", "vigembus",
 * "vmulti", comma separated) installs buses when a process starts using them. */
#pragma once

#include <stdint.h>
#include <vector>

namespace plat {

enum dev_sim_kind { DEV_SIM_SCPVBUS, DEV_SIM_VIGEMBUS };

struct dev_sim_request {
	uint32_t code;
	std::vector<uint8_t> in;
	uint32_t out_len;
	uint32_t error; /* 0: completed */
};

/* A pad on a bus: its serial, and for ViGEmBus type and ids; the input
 * bytes of its last report (ScpVBus: XINPUT_GAMEPAD, ViGEmBus: the report). */
struct dev_sim_pad {
	uint32_t serial;
	uint32_t type;
	uint16_t vendor_id;
	uint16_t product_id;
	std::vector<uint8_t> report;
	uint32_t reports;
};

/* Adds a bus of the kind as the next interface of its class; returns its id. */
int dev_sim_add(dev_sim_kind kind);
/* Removes every bus; their open handles become invalid. */
void dev_sim_reset(void);

void dev_sim_fail_path(int bus, bool fail);
/* 0 lets opens succeed again. */
void dev_sim_fail_open(int bus, uint32_t error);
/* The next `times` requests with `code` (0: any) fail with `error`;
 * times -1: until cleared with times 0. */
void dev_sim_fail(int bus, uint32_t code, uint32_t error, int times);
/* Requests with `code` (0: any) wait until dev_sim_release. */
void dev_sim_hang(int bus, uint32_t code);
void dev_sim_release(int bus);
/* Requests that are waiting on a hang right now. */
int dev_sim_waiting(int bus);

std::vector<dev_sim_request> dev_sim_requests(int bus);
void dev_sim_clear_requests(int bus);
int dev_sim_open_handles(int bus);
uint32_t dev_sim_last_open_flags(int bus);
/* Enumeration sets not yet freed, all classes. */
int dev_sim_open_sets(void);

std::vector<dev_sim_pad> dev_sim_pads(int bus);
/* A pad plugged by another program (ViGEmBus: serial taken). */
void dev_sim_occupy(int bus, uint32_t serial);

} // namespace plat
