/* The SIP runner: the "gmain thread" that keeps the SIP client running. */
#pragma once

/* Makes the address of record once and starts the thread once per process.
 * The caller ignores the result. */
int sofia_thread_start(const char *uuid);
