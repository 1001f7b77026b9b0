/* The process environment read by the ICE library (NICE_USE_IPV6,
 * NICE_USE_LOCAL_IP). Other threads read it: every change goes through here,
 * under one lock, and only when the value changes. */
#pragma once

/* Sets name to value, or removes it when value is NULL. */
void nice_env_set(const char *name, const char *value);
