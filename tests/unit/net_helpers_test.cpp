/* The hex, MD5, string and address helpers, and ENet's address functions of
 * our socket layer. */
#include "address_helpers.h"
#include "hex.h"
#include "md5.h"
#include "string_helpers.h"

#include <enet/enet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

namespace {

// Text holding a colon is read as IPv6, any other as IPv4, and the port is stored in network
// order; inet_pton's result is not checked, so unparsable text leaves an all-zero address of that
// family.
struct sockaddr_storage make_address(const char *text, uint16_t port)
{
	struct sockaddr_storage address;
	memset(&address, 0, sizeof(address));
	if (strchr(text, ':')) {
		struct sockaddr_in6 *a = (struct sockaddr_in6 *)&address;
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(port);
		inet_pton(AF_INET6, text, &a->sin6_addr);
	} else {
		struct sockaddr_in *a = (struct sockaddr_in *)&address;
		a->sin_family = AF_INET;
		a->sin_port = htons(port);
		inet_pton(AF_INET, text, &a->sin_addr);
	}
	return address;
}

// This only casts, so the helpers see the storage as a generic sockaddr.
const struct sockaddr *sa(const struct sockaddr_storage &address)
{
	return (const struct sockaddr *)&address;
}

} // namespace

TEST(Md5, Rfc1321TestSuite)
{
	const struct {
		const char *input;
		const char *digest;
	} cases[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		 "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"1234567890123456789012345678901234567890123456789012345678901234567890"
		 "1234567890",
		 "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto &c : cases) {
		// 33 bytes hold 32 hex digits plus the terminator.
		char out[33];
		md5_hex(c.input, strlen(c.input), out);
		EXPECT_STREQ(out, c.digest) << c.input;
	}
}

TEST(Md5, StepsMatchOneShot)
{
	const char *text = "message digest";
	struct md5_context context;
	uint8_t digest[16];
	md5_init(&context);
	// Splitting "message digest" after 7 bytes must give the same digest as hashing it in one
	// call.
	md5_update(&context, text, 7);
	md5_update(&context, text + 7, (uint32_t)strlen(text) - 7);
	md5_final(digest, &context);
	char hex[33];
	bytes_to_hex(digest, 16, hex);
	EXPECT_STREQ(hex, "f96b697d7cb7938d525a2f31aaf161d0");
	// After md5_final the context's checksum pointer is null.
	EXPECT_EQ(context.checksum, nullptr);
}

TEST(Hex, ToBytes)
{
	const struct {
		const char *text;
		size_t length;
		std::string bytes;
	} cases[] = {
		{"41424", 5, "AB"},
		{"zz", 2, std::string(1, '\0')},
		{"4a6B", 4, "Jk"},
		{"7", 1, ""},
		{"", 0, ""},
		{"00ff", 4, std::string("\0\xff", 2)},
	};
	for (const auto &c : cases) {
		char buffer[16];
		strcpy(buffer, c.text);
		// Decoding happens in place and keeps length / 2 bytes, so "41424" with length 5 gives
		// "AB" and drops the odd digit; "zz" decodes to one zero byte, and mixed case is accepted.
		hex_to_bytes(buffer, c.length);
		EXPECT_EQ(std::string(buffer, c.length / 2), c.bytes) << c.text;
		// The byte after the decoded ones is also set to '\0'.
		EXPECT_EQ(buffer[c.length / 2], '\0') << c.text;
	}
}

TEST(Hex, FromBytes)
{
	const uint8_t bytes[] = {0x00, 0xff, 0x5a};
	// Each byte takes two characters plus one terminator, so 7 bytes fit three input bytes; a zero
	// count writes just the terminator.
	char out[7];
	bytes_to_hex(bytes, 2, out);
	EXPECT_STREQ(out, "00ff");
	bytes_to_hex(bytes, 3, out);
	EXPECT_STREQ(out, "00ff5a");
	bytes_to_hex(bytes, 0, out);
	EXPECT_STREQ(out, "");
}

TEST(StringHelpers, StartsAndEndsWith)
{
	const struct {
		const char *text;
		const char *affix;
		bool starts;
		bool ends;
	} cases[] = {
		{"hello", "", true, true},
		{"hello", "he", true, false},
		{"hello", "lo", false, true},
		{"hello", "hello", true, true},
		{"hi", "hi!", false, false},
		{"Hello", "he", false, false},
		{"", "", true, true},
		{nullptr, "a", false, false},
		{"a", nullptr, false, false},
	};
	for (const auto &c : cases) {
		// An empty affix matches both ends, comparison is case-sensitive ("Hello" does not start
		// with "he"), and a null on either side gives false.
		EXPECT_EQ(str_starts_with(c.text, c.affix), c.starts)
			<< (c.text ? c.text : "null") << " " << (c.affix ? c.affix : "null");
		EXPECT_EQ(str_ends_with(c.text, c.affix), c.ends)
			<< (c.text ? c.text : "null") << " " << (c.affix ? c.affix : "null");
	}
}

TEST(StringHelpers, Trim)
{
	const struct {
		const char *text;
		const char *trimmed;
	} cases[] = {
		{"  a b  ", "a b"}, {"\t\r\nx\n", "x"}, {"   ", ""}, {"", ""}, {"abc", "abc"},
		{"\xa0x", "\xa0x"},
	};
	for (const auto &c : cases) {
		char buffer[32];
		strcpy(buffer, c.text);
		// Only ASCII whitespace such as tab, CR and LF is stripped, so a leading 0xA0 byte stays.
		EXPECT_STREQ(str_trim(buffer), c.trimmed) << c.text;
	}
}

TEST(StringHelpers, TokensAreTrimmed)
{
	char text[] = " a = b ,  c ,, ";
	EXPECT_STREQ(strtok_trim(text, ",="), "a");
	EXPECT_STREQ(strtok_trim(NULL, ",="), "b");
	EXPECT_STREQ(strtok_trim(NULL, ",="), "c");
	// The whitespace-only token left after ",," comes back trimmed to an empty string instead of
	// being skipped; only after that does the call return null.
	EXPECT_STREQ(strtok_trim(NULL, ",="), "");
	EXPECT_EQ(strtok_trim(NULL, ",="), nullptr);
}

TEST(Addresses, PrivateRanges)
{
	const struct {
		const char *address;
		int is_private;
	} cases[] = {
		{"10.0.0.0", 1},	{"10.255.255.255", 1}, {"9.255.255.255", 0},
		{"11.0.0.0", 0},	{"172.15.255.255", 0}, {"172.16.0.0", 1},
		{"172.31.255.255", 1},	{"172.32.0.0", 0},     {"192.168.0.1", 1},
		{"192.169.0.1", 0},	{"127.0.0.1", 1},      {"127.255.0.9", 1},
		{"8.8.8.8", 0},		{"fe80::1", 1},	       {"febf::1", 1},
		{"fec0::1", 0},		{"fe7f::1", 0},	       {"fc00::1", 1},
		{"fdff::1", 1},		{"fe00::1", 0},	       {"fb00::1", 0},
		{"::1", 1},		{"::2", 0},	       {"::", 0},
		{"2001:db8::1", 0},
	};
	// The border cases pin the ranges: 10/8, 172.16/12 (172.16 to 172.31), 192.168, 127/8, fe80 to
	// febf, fc00 to fdff, and ::1 alone, since ::2 and :: are not private.
	for (const auto &c : cases) {
		struct sockaddr_storage address = make_address(c.address, 1);
		EXPECT_EQ(sockaddr_is_private(sa(address)), c.is_private) << c.address;
	}
	struct sockaddr_storage unknown;
	memset(&unknown, 0, sizeof(unknown));
	// A zeroed address has no known family and counts as not private.
	EXPECT_EQ(sockaddr_is_private(sa(unknown)), 0);
}

TEST(Addresses, PortsAndEquality)
{
	struct sockaddr_storage a = make_address("192.0.2.7", 5000);
	struct sockaddr_storage b = make_address("192.0.2.7", 6000);
	struct sockaddr_storage c = make_address("192.0.2.8", 5000);
	struct sockaddr_storage d = make_address("2001:db8::7", 5000);
	struct sockaddr_storage e = make_address("2001:db8::7", 7);
	// Equality ignores the port (a and b differ only there) but not the family or address.
	EXPECT_TRUE(sockaddr_equal(sa(a), sa(b)));
	EXPECT_FALSE(sockaddr_equal(sa(a), sa(c)));
	EXPECT_FALSE(sockaddr_equal(sa(a), sa(d)));
	EXPECT_TRUE(sockaddr_equal(sa(d), sa(e)));
	EXPECT_EQ(sockaddr_get_port(sa(b)), 6000);
	sockaddr_set_port((struct sockaddr *)&e, 4242);
	EXPECT_EQ(sockaddr_get_port(sa(e)), 4242);

	struct sockaddr_storage unknown;
	memset(&unknown, 0, sizeof(unknown));
	// For an unknown family, setting the port has no effect and reading it gives 0, yet the
	// address still equals itself.
	sockaddr_set_port((struct sockaddr *)&unknown, 99);
	EXPECT_EQ(sockaddr_get_port(sa(unknown)), 0);
	EXPECT_TRUE(sockaddr_equal(sa(unknown), sa(unknown)));
}

TEST(Addresses, NumericTextOnly)
{
	const struct {
		const char *text;
		const char *back; /* nullptr: refused */
	} cases[] = {
		{"192.0.2.1", "192.0.2.1"},
		{"2001:db8::1", "2001:db8::1"},
		{"::1", "::1"},
		{"localhost", nullptr},
		{"not an address", nullptr},
	};
	for (const auto &c : cases) {
		// Only numeric text is accepted, with no name lookup ("localhost" is refused); the port is
		// always 5060, the string is released with g_free and the address with g_object_unref.
		GSocketAddress *address = sockaddr_from_host(c.text);
		if (!c.back) {
			EXPECT_EQ(address, nullptr) << c.text;
			continue;
		}
		ASSERT_NE(address, nullptr) << c.text;
		EXPECT_EQ(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)), 5060);
		char *text = sockaddr_to_string(address);
		EXPECT_STREQ(text, c.back);
		g_free(text);
		g_object_unref(address);
	}
}

TEST(EnetAddress, SetHostPortAndEquality)
{
	ENetAddress a, b;
	memset(&a, 0, sizeof(a));
	memset(&b, 0, sizeof(b));
	/* Never set: family 0 takes no port and stays as it was. */
	EXPECT_EQ(enet_address_set_port(&a, 47990), -1);
	EXPECT_EQ(a.address.ss_family, 0);
	// Two zeroed ENet addresses are unequal, unlike sockaddr_equal, which treats a zeroed address
	// as equal to itself.
	EXPECT_FALSE(enet_address_equal(&a, &b));

	const struct {
		const char *host;
		int family;
		const char *text;
	} cases[] = {
		{"127.0.0.1", AF_INET, "127.0.0.1"},
		{"0.0.0.0", AF_INET, "0.0.0.0"},
		{"::1", AF_INET6, "::1"},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(enet_address_set_host(&a, c.host), 0) << c.host;
		EXPECT_EQ(a.address.ss_family, c.family);
		EXPECT_EQ(enet_address_set_port(&a, 47990), 0);
		EXPECT_EQ(sockaddr_get_port((const struct sockaddr *)&a.address), 47990);
		char text[64];
		ASSERT_EQ(enet_address_get_host_ip(&a, text, sizeof(text)), 0);
		EXPECT_STREQ(text, c.text);
		b = a;
		EXPECT_TRUE(enet_address_equal(&a, &b));
		enet_address_set_port(&b, 47991);
		// ENet equality, unlike sockaddr_equal, takes the port into account.
		EXPECT_FALSE(enet_address_equal(&a, &b)) << "ports differ";
	}
	EXPECT_EQ(enet_address_set_host(&a, "no-such-host.invalid"), -1);

	/* IPv6 addresses that differ only in scope are equal. */
	enet_address_set_host(&a, "fe80::1");
	enet_address_set_port(&a, 1);
	b = a;
	((struct sockaddr_in6 *)&b.address)->sin6_scope_id = 3;
	// Only the scope id differs here, so the addresses still compare equal.
	EXPECT_TRUE(enet_address_equal(&a, &b));
	enet_address_set_host(&b, "fe80::2");
	enet_address_set_port(&b, 1);
	EXPECT_FALSE(enet_address_equal(&a, &b));
}
