/* The three ENet server instances: local on UDP 47990, two over SIP. */
#pragma once

/* Starts the network side of a new output: tunnel slots, control slots,
 * client sessions, the ENet instances and the SIP runner. Returns 0. */
int enet_server_start(void);
/* Stops and joins the three instances, then frees control and sessions. */
void enet_server_stop(void);

int enet_server_instance_start(int instance);
void enet_server_instance_stop(int instance);
