/* The framed TCP servers: local on TCP 47990 and one over SIP. */
#pragma once

int tcp_server_start(void);
void tcp_server_stop(void);
