/* strmap: a string-keyed hash table holding copies of fixed-size values.
 * Values stay at their place while the map grows, so pointers to them stay
 * valid until the map is cleared. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct strmap_node;

struct strmap {
	struct strmap_node **buckets;
	uint32_t bucket_count; /* 0, then powers of two */
	uint32_t count;
	size_t value_size;
};

void strmap_init(struct strmap *map, size_t value_size);
void strmap_free(struct strmap *map);
/* Copies `value` under `key`; an existing key's value is overwritten in
 * place. Returns the stored value. */
void *strmap_set(struct strmap *map, const char *key, const void *value);
void *strmap_get(const struct strmap *map, const char *key);
/* Calls `fn` with every stored value. */
void strmap_foreach(struct strmap *map, void (*fn)(void *value, void *param), void *param);
uint32_t strmap_hash(const char *key);
