/* MD5 digests (RFC 1321), as bytes or as lower-case hexadecimal text. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct md5_context {
	struct _GChecksum *checksum;
};

void md5_init(struct md5_context *context);
void md5_update(struct md5_context *context, const void *bytes, uint32_t length);
/* Writes the 16-byte digest and clears the context. */
void md5_final(uint8_t digest[16], struct md5_context *context);
/* 32 lower-case hex digits and a NUL into out (33 characters). */
void md5_hex(const void *bytes, size_t length, char out[33]);
