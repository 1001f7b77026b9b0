/*
 * Computes MD5 digests through GLib's GChecksum. md5_init, md5_update and md5_final must run in
 * that order. md5_final frees the checksum and zeroes the context, so the context needs md5_init
 * again before reuse. md5_hex runs this sequence and writes hex text.
 */
#include "md5.h"

#include "hex.h"

#include <glib.h>
#include <string.h>

void md5_init(struct md5_context *context)
{
	context->checksum = g_checksum_new(G_CHECKSUM_MD5);
}

void md5_update(struct md5_context *context, const void *bytes, uint32_t length)
{
	g_checksum_update(context->checksum, (const guchar *)bytes, length);
}

void md5_final(uint8_t digest[16], struct md5_context *context)
{
	gsize size = 16;
	g_checksum_get_digest(context->checksum, digest, &size);
	g_checksum_free(context->checksum);
	memset(context, 0, sizeof(*context));
}

void md5_hex(const void *bytes, size_t length, char out[33])
{
	struct md5_context context;
	uint8_t digest[16];
	md5_init(&context);
	/* md5_update takes 32-bit lengths; feed longer inputs in pieces. */
	const uint8_t *p = (const uint8_t *)bytes;
	while (length > 0) {
		// A 3 GiB input goes in as three updates of 2^30 bytes each.
		uint32_t piece = length > 0x40000000u ? 0x40000000u : (uint32_t)length;
		md5_update(&context, p, piece);
		p += piece;
		length -= piece;
	}
	md5_final(digest, &context);
	bytes_to_hex(digest, 16, out);
}
