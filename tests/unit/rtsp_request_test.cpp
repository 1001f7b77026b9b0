// RTSP requests and their status codes, the client SDP reader and the client
// list's registration rules.
#include "client_session.h"
#include "guest_view.h"
#include "paired_hosts.h"
#include "rtsp_client.h"
#include "rtsp_media.h"
#include "rtsp_test_client.h"
#include "log_capture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <util/base.h>

#include <arpa/inet.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What each client's carrier was given, per channel.
std::map<rtsp_client *, std::map<int, std::string>> written;

// Appends each write to the client's channel string, so a reply written in pieces reads as one
// text.
int capture_write(rtsp_client *c, const uint8_t *bytes, size_t n, int channel)
{
	written[c][channel].append((const char *)bytes, n);
	return (int)n;
}

struct reply {
	int result;
	int status;
	std::string text;
};

// Clears this client's capture, handles and flushes, and takes channel 0 as the reply; status is
// the number after "RTSP/1.0 ", e.g. 401, or 0 when no status line was written.
reply request(rtsp_client *c, const std::string &text)
{
	written[c].clear();
	reply r;
	r.result = rtsp_handle_command(c, (const uint8_t *)text.data(), text.size());
	rtsp_client_flush(c);
	r.text = written[c][0];
	r.status = 0;
	if (r.text.rfind("RTSP/1.0 ", 0) == 0)
		r.status = atoi(r.text.c_str() + 9);
	return r;
}

// Finds the first "name: " in the exact case given and returns the rest of that line; a missing
// header gives "".
std::string header_value(const std::string &text, const std::string &name)
{
	size_t p = text.find(name + ": ");
	if (p == std::string::npos)
		return "";
	p += name.size() + 2;
	return text.substr(p, text.find("\r\n", p) - p);
}

// RTSP_KIND_TCP gives a TCP client with no connection, RTSP_KIND_STREAM a stream client with no
// stream, any other kind loopback_client().
rtsp_client *new_client(int kind)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	switch (kind) {
	case RTSP_KIND_TCP:
		return rtsp_client_new_tcp(nullptr, (sockaddr *)&sin, sizeof(sin));
	case RTSP_KIND_STREAM:
		return rtsp_client_new_enet_stream(nullptr, 0);
	default:
		return loopback_client();
	}
}

class RtspRequest : public ::testing::Test {
protected:
	void SetUp() override { carriers = std::make_unique<carrier_fixture>(capture_write); }
	void TearDown() override
	{
		carriers.reset();
		written.clear();
		ASSERT_EQ(rtsp_client_count_get(), 0u);
	}
	rtsp_client *add(int kind) { return carriers->keep(new_client(kind)); }
	// SETUP of both streams interleaved, then PLAY of both.
	void play_interleaved(rtsp_client *c, const std::string &auth = "")
	{
		// Starts empty so the video SETUP names no session; the audio SETUP and both PLAYs reuse
		// the id from the video reply.
		std::string session;
		for (const char *s : {"video", "audio"}) {
			std::string text = std::string("SETUP streamid=") + s +
					   " RTSP/1.0\r\nCSeq: 2\r\n" + auth +
					   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
			if (!session.empty())
				text += "Session: " + session + "\r\n";
			reply r = request(c, text + "\r\n");
			ASSERT_EQ(r.status, 200) << r.text;
			session = header_value(r.text, "Session");
		}
		for (const char *s : {"video", "audio"}) {
			reply r = request(c, std::string("PLAY streamid=") + s + " RTSP/1.0\r\nCSeq: 3\r\n" +
						     auth + "Session: " + session + "\r\n\r\n");
			ASSERT_EQ(r.status, 200) << r.text;
		}
	}
	std::unique_ptr<carrier_fixture> carriers;
};

struct status_case {
	const char *name;
	int kind;
	std::vector<std::string> requests; // "{S}" is replaced by the session id
	int status;                        // of the last request
	// What rtsp_handle_command returned for the last request.
	int result;
};

TEST_F(RtspRequest, StatusTable)
{
	const std::string setup_v = "SETUP streamid=video RTSP/1.0\r\nCSeq: 1\r\n"
				    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
	const std::string setup_v_again = "SETUP streamid=video RTSP/1.0\r\nCSeq: 2\r\nSession: {S}\r\n"
					  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
	// Result -1 comes only with 505, 401 and the 400 for an over-long request with no blank line;
	// every other status comes back with 0.
	const std::vector<status_case> cases = {
		{"options", 0, {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, 200, 0},
		{"rtsp 1.1", 0, {"OPTIONS * RTSP/1.1\r\nCSeq: 1\r\n\r\n"}, 505, -1},
		{"kind 0 served without authorization", 0, {setup_v}, 200, 0},
		{"kind 1 needs authorization", 1, {setup_v}, 401, -1},
		{"kind 16 needs authorization", 16, {setup_v}, 401, -1},
		{"unknown id is no authorization", 1,
		 {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nAuthorization: not-paired\r\n\r\n"}, 401, -1},
		{"duplicate setup", 0, {setup_v, setup_v_again}, 461, 0},
		{"setup after duplicate makes a new session", 0,
		 {setup_v, setup_v_again, setup_v}, 200, 0},
		{"bad session", 0, {setup_v, "SETUP streamid=audio RTSP/1.0\r\nSession: 1234\r\n\r\n"}, 454,
		 0},
		{"no transport", 0, {"SETUP streamid=video RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, 461, 0},
		{"bad stream", 0, {"SETUP streamid=data RTSP/1.0\r\n\r\n"}, 503, 0},
		{"play without session", 0, {"PLAY streamid=video RTSP/1.0\r\n\r\n"}, 454, 0},
		{"pause without session", 0, {"PAUSE streamid=video RTSP/1.0\r\n\r\n"}, 454, 0},
		{"play video in any state", 0,
		 {setup_v, "PLAY streamid=video RTSP/1.0\r\nSession: {S}\r\n\r\n"}, 200, 0},
		{"play audio again while playing", 0,
		 {setup_v, "SETUP streamid=audio RTSP/1.0\r\nSession: {S}\r\nTransport: RTP/AVP/TCP\r\n\r\n",
		  "PLAY streamid=video RTSP/1.0\r\nSession: {S}\r\n\r\n",
		  "PLAY streamid=audio RTSP/1.0\r\nSession: {S}\r\n\r\n",
		  "PLAY streamid=audio RTSP/1.0\r\nSession: {S}\r\n\r\n"},
		 455, 0},
		{"setup while playing", 0,
		 {setup_v, "SETUP streamid=audio RTSP/1.0\r\nSession: {S}\r\nTransport: RTP/AVP/TCP\r\n\r\n",
		  "PLAY streamid=video RTSP/1.0\r\nSession: {S}\r\n\r\n",
		  "PLAY streamid=audio RTSP/1.0\r\nSession: {S}\r\n\r\n", setup_v},
		 455, 0},
		{"pause when not playing", 0,
		 {setup_v, "PAUSE streamid=video RTSP/1.0\r\nSession: {S}\r\n\r\n"}, 455, 0},
		{"unknown method", 0, {"GET_PARAMETER * RTSP/1.0\r\n\r\n"}, 405, 0},
		{"lower-case method", 0, {"options * RTSP/1.0\r\n\r\n"}, 405, 0},
		{"announce", 0, {"ANNOUNCE * RTSP/1.0\r\n\r\n"}, 200, 0},
		{"too long", 0, {std::string("OPTIONS * RTSP/1.0\r\nX: ") + std::string(4100, 'a')}, 400, -1},
	};
	for (const status_case &tc : cases) {
		SCOPED_TRACE(tc.name);
		rtsp_client *c = add(tc.kind);
		ASSERT_NE(c, nullptr);
		reply r{};
		std::string session;
		// Taken by value so the placeholder can be replaced in the copy.
		for (std::string text : tc.requests) {
			size_t p = text.find("{S}");
			if (p != std::string::npos)
				text.replace(p, 3, session);
			r = request(c, text);
			// Only the first reply with a Session header sets session, so "{S}" keeps naming that
			// first session.
			if (session.empty())
				session = header_value(r.text, "Session");
		}
		EXPECT_EQ(r.status, tc.status) << r.text;
		EXPECT_EQ(r.result, tc.result);
	}
}

TEST_F(RtspRequest, RepliesCarryCSeqDateAndTransport)
{
	rtsp_client *c = add(0);
	// The exact bytes: an OPTIONS reply holds only CSeq and Public, with no Date.
	reply r = request(c, "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
	EXPECT_EQ(r.text, "RTSP/1.0 200 OK\r\nCSeq: 7\r\n"
			  "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n\r\n");

	setlocale(LC_ALL, "de_DE.UTF-8"); // English names whatever the locale
	// The header is sent as lower-case cseq, yet the reply must echo its value under CSeq.
	r = request(c, "DESCRIBE rtsp://host/ RTSP/1.0\r\ncseq: 8\r\n\r\n");
	setlocale(LC_ALL, "C");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(header_value(r.text, "CSeq"), "8");
	std::string date = header_value(r.text, "Date");
	// The Date value is 29 characters, with GMT from offset 26 and an English day name in its
	// first three.
	EXPECT_TRUE(date.size() == 29 && date.substr(26) == "GMT") << date;
	EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(date.substr(0, 3)), std::string::npos);
	EXPECT_EQ(header_value(r.text, "Content-Base"), "rtsp://host//");
	std::string sdp = r.text.substr(r.text.find("\r\n\r\n") + 4);
	// Content-Length counts exactly the SDP body after the blank line.
	EXPECT_EQ(header_value(r.text, "Content-Length"), std::to_string(sdp.size()));
	EXPECT_NE(sdp.find("v=0\r\n"), std::string::npos);
	EXPECT_NE(sdp.find("s=rtsp\r\n"), std::string::npos);
	EXPECT_EQ(sdp.find("m="), std::string::npos); // session lines only

	// UDP wins over interleaved; the server port pair ends in 0.
	r = request(c, "SETUP streamid=audio RTSP/1.0\r\nCSeq: 9\r\n"
		       "Transport: RTP/AVP/TCP;interleaved=0-1,RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
	ASSERT_EQ(r.status, 200) << r.text;
	std::string transport = header_value(r.text, "Transport");
	// The server port in the reply is the audio stream's own media[1].server_port, and
	// lower_transport 0 marks the UDP choice.
	std::string expected = "RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=" +
			       std::to_string(c->media[1].server_port) + "-0";
	EXPECT_EQ(transport, expected);
	EXPECT_NE(c->media[1].server_port, 0);
	EXPECT_EQ(c->media[1].lower_transport, 0u);
	// One port number gives both ends.
	r = request(c, "SETUP streamid=video RTSP/1.0\r\nCSeq: 10\r\nSession: " +
			       header_value(r.text, "Session") +
			       "\r\nTransport: RTP/AVP/UDP;client_port=6000\r\n\r\n");
	EXPECT_NE(header_value(r.text, "Transport").find("client_port=6000-6000;"), std::string::npos);
}

TEST_F(RtspRequest, RegistrationIsIdempotentAndCapped)
{
	// All three are kind 0, served without authorization.
	rtsp_client *a = add(0), *b = add(0), *third = add(0);
	// Audio played twice before video: the state stays 1, so the second
	// audio PLAY is served too, and must not take a second place.
	std::string session;
	for (const char *s : {"video", "audio"}) {
		reply r = request(a, std::string("SETUP streamid=") + s + " RTSP/1.0\r\n" +
					     (session.empty() ? "" : "Session: " + session + "\r\n") +
					     "Transport: RTP/AVP/TCP\r\n\r\n");
		session = header_value(r.text, "Session");
	}
	for (const char *s : {"audio", "audio", "video"}) {
		reply r = request(a, std::string("PLAY streamid=") + s + " RTSP/1.0\r\nSession: " +
					     session + "\r\n\r\n");
		EXPECT_EQ(r.status, 200);
		// The count is 1 from the first audio PLAY on and stays 1 after the second and the video
		// PLAY.
		EXPECT_EQ(rtsp_client_count_get(), 1u);
	}
	EXPECT_EQ(a->state, (uint32_t)RTSP_STATE_PLAYING);
	EXPECT_EQ(rtsp_client_register(a), 2); // creator and list, no second entry
	play_interleaved(b);
	EXPECT_EQ(rtsp_client_count_get(), 2u);
	// A third ENet client is answered 200 but stays unregistered.
	play_interleaved(third);
	EXPECT_EQ(rtsp_client_count_get(), 2u);
	// -1: a and b already hold both places.
	EXPECT_EQ(rtsp_client_register(third), -1);
	// Closing a registered client frees its place.
	rtsp_client_close(a);
	// a was the first client kept, so it leaves the fixture's list and TearDown does not close it
	// a second time.
	carriers->clients.erase(carriers->clients.begin());
	EXPECT_EQ(rtsp_client_count_get(), 1u);
	// The place a freed goes to third, with the same return value as for a.
	EXPECT_EQ(rtsp_client_register(third), 2);
}

TEST_F(RtspRequest, ThirdAuthorizedClientGets500)
{
	paired_host entry = {};
	snprintf(entry.uuid, sizeof(entry.uuid), "%s", "11111111-2222-3333-4444-555555555555");
	snprintf(entry.name, sizeof(entry.name), "%s", "test");
	entry.duration = -1;
	entry.membership = 2;
	paired_host_add(&entry, false);
	// The entry is permanent (duration -1) and find must give its membership 2.
	ASSERT_EQ(paired_host_find(entry.uuid, nullptr), 2) << "the paired-clients table took no entry";
	const std::string auth = std::string("Authorization: ") + entry.uuid + "\r\n";
	// a and b fill the two places; c is a TCP client naming the paired id in every request.
	rtsp_client *a = add(0), *b = add(0), *c = add(RTSP_KIND_TCP);
	play_interleaved(a);
	play_interleaved(b);
	std::string session;
	for (const char *s : {"video", "audio"}) {
		reply r = request(c, std::string("SETUP streamid=") + s + " RTSP/1.0\r\n" + auth +
					     (session.empty() ? "" : "Session: " + session + "\r\n") +
					     "Transport: RTP/AVP/TCP\r\n\r\n");
		ASSERT_EQ(r.status, 200);
		session = header_value(r.text, "Session");
	}
	// c takes the entry's membership 2 from its authorized SETUPs.
	EXPECT_EQ(c->membership, 2u);
	reply r = request(c, "PLAY streamid=audio RTSP/1.0\r\n" + auth + "Session: " + session + "\r\n\r\n");
	// Unlike the unauthorized third client of RegistrationIsIdempotentAndCapped, which gets 200
	// and stays unregistered, this PLAY is answered 500.
	EXPECT_EQ(r.status, 500);
}

// A client of a time-limited session is a guest's client on every carrier,
// whatever its requests carry: the carrier's session says so when the client
// is made, and an Authorization value can only confirm it. A client of a
// permanent session becomes a guest's only by naming a time-limited entry.
// A stranger's session (its id paired to nothing, or to a guest whose time
// is over) gets nothing more than before: no guest's client, no membership,
// and on TCP and ICE streams the usual 401; naming a live guest's id is
// presenting that guest's credential.
TEST_F(RtspRequest, AClientOfATimeLimitedSessionIsAGuests)
{
	paired_host device = {}, guest = {}, stranger = {}, gone = {};
	snprintf(device.uuid, sizeof(device.uuid), "%s", "device-aaaa-0001");
	device.duration = -1;
	device.membership = 2;
	snprintf(guest.uuid, sizeof(guest.uuid), "%s", "guest-bbbb-0002");
	guest.add_time = paired_hosts_now();
	guest.duration = 3600;
	guest.membership = 1;
	snprintf(stranger.uuid, sizeof(stranger.uuid), "%s", "stranger-cccc-0003");
	snprintf(gone.uuid, sizeof(gone.uuid), "%s", "gone-dddd-0004");
	// Added two hours ago with an hour's time, so find must not report it as live; the stranger is
	// never added.
	gone.add_time = paired_hosts_now() - 7200;
	gone.duration = 3600;
	gone.membership = 1;
	paired_host_add(&device, false);
	paired_host_add(&guest, false);
	paired_host_add(&gone, false);
	// A session as the commands leave it: paired and time-limited only for
	// an id of a live entry.
	auto session_of = [](const paired_host &e) {
		auto s = std::make_unique<client_session>();
		// Every other field is zeroed; device gives a paired, permanent session, guest a paired,
		// time-limited one, stranger and gone neither.
		memset(s.get(), 0, sizeof(*s));
		snprintf(s->uniqueid, sizeof(s->uniqueid), "%s", e.uuid);
		s->paired = paired_host_find(e.uuid, nullptr) > 0;
		s->time_limited = s->paired && e.duration >= 0;
		return s;
	};
	// A null uuid, or one with no live entry, is not live.
	auto live = [](const char *uuid) { return uuid && paired_host_find(uuid, nullptr) > 0; };
	const struct {
		const char *name;
		const paired_host &session;
		const char *auth; // the uuid its requests name, or none
		bool guest;
		uint32_t membership;
	} cases[] = {
		{"a guest's session without the header", guest, nullptr, true, 1},
		{"a guest's session with its own header", guest, guest.uuid, true, 1},
		{"a guest's session naming a permanent device", guest, device.uuid, true, 2},
		{"a device's session without the header", device, nullptr, false, 2},
		{"a device's session with its own header", device, device.uuid, false, 2},
		{"a device's session naming a guest", device, guest.uuid, true, 1},
		{"a stranger's session without the header", stranger, nullptr, false, 0},
		{"a stranger's session with its own header", stranger, stranger.uuid, false, 0},
		{"a stranger's session naming a guest whose time is over", stranger, gone.uuid, false, 0},
		{"a session of a guest whose time is over", gone, gone.uuid, false, 0},
		{"a stranger's session naming a live guest", stranger, guest.uuid, true, 1},
	};
	for (int kind : {0, (int)RTSP_KIND_TCP, (int)RTSP_KIND_STREAM}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(kind));
			std::unique_ptr<client_session> session = session_of(c.session);
			rtsp_client *client = add(kind);
			// Called with true once when the client is made, then with false before each request.
			rtsp_client_follow_session(client, session.get(), true);
			std::string auth = c.auth ? std::string("Authorization: ") + c.auth + "\r\n" : "";
			for (const char *method : {"OPTIONS", "DESCRIBE"}) {
				rtsp_client_follow_session(client, session.get(), false);
				reply r = request(client, std::string(method) + " rtsp://h RTSP/1.0\r\nCSeq: 1\r\n" +
								  auth + "\r\n");
				// Loopback clients always get 200; TCP and stream clients get 200 only when
				// Authorization names a live entry, e.g. the stranger naming guest, and 401
				// otherwise, e.g. a device's session without the header.
				EXPECT_EQ(r.status, kind == 0 || live(c.auth) ? 200 : 401) << r.text;
			}
			// A time-limited session stays a guest's even when naming a device, whose membership 2
			// it then takes; a named live guest makes any session a guest's with membership 1.
			EXPECT_EQ(rtsp_client_is_guest(client), c.guest);
			EXPECT_EQ(client->membership, c.membership);
		}
	}
}

struct viewport_case {
	const char *sdp;
	uint32_t membership;
	bool wish;
	int width, height, fps;
	bool hevc;
};

TEST(RtspClientSdp, ViewportTable)
{
	// With membership 0, 2560x1440 at maxFPS 58 becomes 1920x1080 at 30, as does 4000x4000; with
	// membership 2, 2560x1440 stays and maxFPS 59 gives 60 with HEVC. A width over 8192, a missing
	// height or a negative width gives no wish; lines may end in CRLF or in LF alone.
	const viewport_case cases[] = {
		{"v=0\r\na=x-nv-video[0].clientViewportWd:1280\r\na=x-nv-video[0].clientViewportHt:720\r\n",
		 0, true, 1280, 720, 30, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:2560\na=x-nv-video[0].clientViewportHt:1440\n"
		 "a=x-nv-video[0].maxFPS:58\n",
		 0, true, 1920, 1080, 30, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:2560\na=x-nv-video[0].clientViewportHt:1440\n"
		 "a=x-nv-video[0].maxFPS:59\na=x-nv-clientSupportHevc:1\n",
		 2, true, 2560, 1440, 60, true},
		// 4000 x 4000 overflows 32 bits nowhere, but is over the cap.
		{"v=0\na=x-nv-video[0].clientViewportWd:4000\na=x-nv-video[0].clientViewportHt:4000\n", 0,
		 true, 1920, 1080, 30, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:70000\na=x-nv-video[0].clientViewportHt:70000\n", 2,
		 false, 0, 0, 0, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:8193\na=x-nv-video[0].clientViewportHt:100\n", 2,
		 false, 0, 0, 0, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:1280\n", 0, false, 0, 0, 0, false},
		{"v=0\na=x-nv-video[0].clientViewportWd:-5\na=x-nv-video[0].clientViewportHt:720\n", 0,
		 false, 0, 0, 0, false},
	};
	for (const viewport_case &tc : cases) {
		SCOPED_TRACE(tc.sdp);
		// Not kept by a fixture, so each case closes its own client.
		rtsp_client *c = new_client(0);
		// Set before reading, since the table's results differ by membership.
		c->membership = tc.membership;
		rtsp_viewport v = {};
		bool wish = rtsp_read_client_sdp(c, (const uint8_t *)tc.sdp, strlen(tc.sdp), &v);
		EXPECT_EQ(wish, tc.wish);
		if (wish) {
			EXPECT_EQ(v.width, tc.width);
			EXPECT_EQ(v.height, tc.height);
			EXPECT_EQ(v.fps, tc.fps);
			EXPECT_EQ(v.prefer_hevc, tc.hevc);
		}
		// Through the request entry: answered 0, nothing written.
		EXPECT_EQ(rtsp_handle_command(c, (const uint8_t *)tc.sdp, strlen(tc.sdp)), 0);
		EXPECT_EQ(c->reply_len, 0u);
		rtsp_client_close(c);
	}
}

TEST(RtspClientSdp, HevcTitleFollowsTheSetting)
{
	// Set before the client is made and switched back off afterwards, so later clients in the
	// program get no HEVC.
	rtsp_set_hevc_enabled(true);
	rtsp_client *c = new_client(0);
	EXPECT_EQ(c->hevc, 1);
	EXPECT_NE(std::string(c->sdp).find("s=rtsp_hevc\r\n"), std::string::npos);
	rtsp_client_close(c);
	rtsp_set_hevc_enabled(false);
}

// The same request flow over a real loopback TCP connection, framed as the
// TCP carrier frames RTSP replies (length, type 5, payload).
int tcp_frame_write(rtsp_client *c, const uint8_t *bytes, size_t n, int)
{
	GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(c->stream));
	// The length counts the type byte, so a 200-byte reply goes out under header 0x00 0xC9 0x05.
	uint8_t head[3] = {(uint8_t)((n + 1) >> 8), (uint8_t)(n + 1), 5};
	gsize done = 0;
	if (!g_output_stream_write_all(out, head, 3, &done, nullptr, nullptr) ||
	    !g_output_stream_write_all(out, bytes, n, &done, nullptr, nullptr))
		return -1;
	return (int)n;
}

// Reads the three-byte header, then length - 1 payload bytes; a failed or short header read gives
// "".
std::string read_frame(GSocketConnection *conn)
{
	GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
	uint8_t head[3];
	gsize got = 0;
	if (!g_input_stream_read_all(in, head, 3, &got, nullptr, nullptr) || got != 3)
		return "";
	std::string payload((head[0] << 8 | head[1]) - 1, '\0');
	g_input_stream_read_all(in, payload.data(), payload.size(), &got, nullptr, nullptr);
	return payload;
}

TEST(RtspOverTcp, StatusesOnARealConnection)
{
	GSocketListener *listener = g_socket_listener_new();
	guint16 port = g_socket_listener_add_any_inet_port(listener, nullptr, nullptr);
	ASSERT_NE(port, 0);
	GSocketClient *client = g_socket_client_new();
	// Straight to loopback: asking for a proxy loads GIO's proxy and
	// settings modules, whose threads outlive the test and can abort the
	// program's exit.
	g_socket_client_set_enable_proxy(client, FALSE);
	GSocketConnection *player = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
	ASSERT_NE(player, nullptr);
	// The connect completes against the listener's backlog, so one thread can connect first and
	// accept after.
	GSocketConnection *host_side = g_socket_listener_accept(listener, nullptr, nullptr, nullptr);
	ASSERT_NE(host_side, nullptr);

	// Replies now go through tcp_frame_write onto host_side's stream.
	rtsp_media_set_carrier_write(tcp_frame_write);
	GSocketAddress *remote = g_socket_connection_get_remote_address(host_side, nullptr);
	sockaddr_storage native = {};
	// The peer address, converted to a native sockaddr, is what the TCP client is made with.
	g_socket_address_to_native(remote, &native, sizeof(native), nullptr);
	rtsp_client *c = rtsp_client_new_tcp(host_side, (sockaddr *)&native, sizeof(native));
	ASSERT_NE(c, nullptr);

	// A TCP client without Authorization gets 401, a 1.1 request 505, and X-Authorization does not
	// count as Authorization, so 401 again; each returns -1.
	const std::pair<std::string, int> steps[] = {
		{"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 401},
		{"OPTIONS * RTSP/1.1\r\nCSeq: 2\r\n\r\n", 505},
		{"DESCRIBE streamid=video RTSP/1.0\r\nCSeq: 3\r\nX-Authorization: a\r\n\r\n", 401},
	};
	for (const auto &[text, status] : steps) {
		EXPECT_EQ(rtsp_handle_command(c, (const uint8_t *)text.data(), text.size()), -1);
		rtsp_client_flush(c);
		std::string frame = read_frame(player);
		// The frame holds the reply text, whose status number starts at offset 9, after "RTSP/1.0
		// ".
		EXPECT_EQ(atoi(frame.c_str() + 9), status) << frame;
	}
	// The client is closed and the writer reset before the GIO objects are released.
	rtsp_client_close(c);
	rtsp_media_set_carrier_write(nullptr);
	g_object_unref(remote);
	g_object_unref(host_side);
	g_object_unref(player);
	g_object_unref(client);
	g_object_unref(listener);
}

} // namespace

namespace {

TEST(RtspLog, RequestLogHidesTheAuthorizationValue)
{
	log_capture log;
	rtsp_client *c = new_client(RTSP_KIND_TCP);
	// Two Authorization headers, the second in lower case; neither value may reach the log.
	const std::string text = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nAuthorization: secret-paired-id\r\n"
				 "authorization: second-secret\r\n\r\n";
	rtsp_handle_command(c, (const uint8_t *)text.data(), text.size());
	rtsp_client_close(c);
	EXPECT_TRUE(log.has("rtsp_handle_command OPTIONS"));
	EXPECT_FALSE(log.has("secret")) << log.all();
}

// Control bytes of a request never reach the log raw: a forged line stays
// inside the request's own, escaped.
TEST(RtspLog, RequestTextIsEscaped)
{
	log_capture log;
	rtsp_client *c = new_client(RTSP_KIND_ENET);
	// A newline inside the request line, an ESC sequence, and a newline inside the Session value.
	const std::string text = "SETUP streamid=x\nforged: line\x1b[2J RTSP/1.0\r\nCSeq: 1\r\n"
				 "Session: a\nb\r\n\r\n";
	rtsp_handle_command(c, (const uint8_t *)text.data(), text.size());
	rtsp_client_close(c);
	for (std::string line : log.snapshot()) {
		while (!line.empty() && line.back() == '\n')
			line.pop_back(); // the module's own messages may end in one
		EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
		// No line may begin with the forged text, as one would if the newline passed through raw.
		EXPECT_NE(line.rfind("forged", 0), 0u) << line;
	}
	// The request line is logged with the newline and ESC written out as the text \n and \x1b.
	EXPECT_TRUE(log.has("rtsp_handle_command SETUP streamid=x\\nforged: line\\x1b[2J"))
		<< log.all();
}

} // namespace
