/*
 * Chained hash table whose node allocations carry the value bytes right after the node header, so
 * each value pointer stays fixed while nodes are re-linked on growth. Bucket counts are powers of
 * two, so hash & (count - 1) picks a bucket, and the table doubles whenever the entry count
 * reaches the bucket count, keeping the load at most one.
 */
#include "strmap.h"

#include <obs-module.h>
#include <string.h>

struct strmap_node {
	uint32_t hash;
	void *value;
	struct strmap_node *next;
	char *key;
	/* the value bytes follow */
};

uint32_t strmap_hash(const char *key)
{
	uint32_t h = 5381;
	for (const char *p = key; *p; p++)
		h = (h * 33) ^ (uint32_t)(int32_t)(signed char)*p;
	return h;
}

void strmap_init(struct strmap *map, size_t value_size)
{
	memset(map, 0, sizeof(*map));
	map->value_size = value_size;
}

void strmap_free(struct strmap *map)
{
	for (uint32_t i = 0; i < map->bucket_count; i++) {
		struct strmap_node *node = map->buckets[i];
		while (node) {
			struct strmap_node *next = node->next;
			bfree(node->key);
			bfree(node);
			node = next;
		}
	}
	bfree(map->buckets);
	// Re-initialises with the same value size, so the map can be filled again.
	strmap_init(map, map->value_size);
}

static struct strmap_node *strmap_find(const struct strmap *map, const char *key, uint32_t hash)
{
	if (!map->bucket_count)
		return NULL;
	for (struct strmap_node *n = map->buckets[hash & (map->bucket_count - 1)]; n; n = n->next)
		if (n->hash == hash && strcmp(n->key, key) == 0)
			return n;
	return NULL;
}

/* Doubles the buckets (0 becomes 1) and re-hashes every node. */
static void strmap_grow(struct strmap *map)
{
	uint32_t count = map->bucket_count ? map->bucket_count * 2 : 1;
	struct strmap_node **buckets =
		(struct strmap_node **)bzalloc(sizeof(struct strmap_node *) * count);
	for (uint32_t i = 0; i < map->bucket_count; i++) {
		struct strmap_node *node = map->buckets[i];
		while (node) {
			struct strmap_node *next = node->next;
			uint32_t b = node->hash & (count - 1);
			node->next = buckets[b];
			buckets[b] = node;
			node = next;
		}
	}
	bfree(map->buckets);
	map->buckets = buckets;
	map->bucket_count = count;
}

void *strmap_set(struct strmap *map, const char *key, const void *value)
{
	uint32_t hash = strmap_hash(key);
	struct strmap_node *node = strmap_find(map, key, hash);
	if (node) {
		memcpy(node->value, value, map->value_size);
		return node->value;
	}
	// Grows before inserting: the first key on an empty map makes one bucket, and the fifth key,
	// with count 4 and 4 buckets, doubles the table to 8.
	if (map->count >= map->bucket_count)
		strmap_grow(map);
	node = (struct strmap_node *)bzalloc(sizeof(*node) + map->value_size);
	node->hash = hash;
	node->value = node + 1;
	node->key = bstrdup(key);
	memcpy(node->value, value, map->value_size);
	uint32_t b = hash & (map->bucket_count - 1);
	node->next = map->buckets[b];
	map->buckets[b] = node;
	map->count++;
	return node->value;
}

void *strmap_get(const struct strmap *map, const char *key)
{
	struct strmap_node *node = strmap_find(map, key, strmap_hash(key));
	return node ? node->value : NULL;
}

void strmap_foreach(struct strmap *map, void (*fn)(void *value, void *param), void *param)
{
	for (uint32_t i = 0; i < map->bucket_count; i++)
		for (struct strmap_node *n = map->buckets[i]; n; n = n->next)
			fn(n->value, param);
}
