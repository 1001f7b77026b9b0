// The seal the suite runs in (tests/sealed.sh), seen from a test: none of
// the machine's shared places is reachable where a test looks for it (its
// /tmp, /var/tmp, /dev/shm, the system bus's folder, the user's HOME), the
// System V shared memory is the suite's own, and MIT-SHM, which the screen
// capture uses, still works between this process and its X server there.
#include "missing_environment.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <errno.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <sstream>
#include <string>

namespace {

std::string env(const char *name)
{
	const char *v = getenv(name);
	return v ? v : "";
}

std::string identity(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "";
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

#define TOLVA_NEEDS_SEAL()                                                                  \
	do {                                                                                \
		if (!tolva_processes_sealed() || env("TOLVA_MACHINE_IPCNS").empty())        \
			TOLVA_MISSING_ENVIRONMENT("the suite's seal (tests/sealed.sh)");    \
	} while (0)

// Each place the seal replaces, as the machine had it ("path=device:inode";
// HOME stands for the user's home), is another one here, or none.
TEST(Seal, TheMachinesPlacesAreOutOfReach)
{
	TOLVA_NEEDS_SEAL();
	std::istringstream places(env("TOLVA_MACHINE_PLACES"));
	int seen = 0;
	for (std::string entry; places >> entry; seen++) {
		size_t eq = entry.find('=');
		ASSERT_NE(eq, std::string::npos) << entry;
		std::string name = entry.substr(0, eq);
		std::string path = name == "HOME" ? env("HOME") : name;
		EXPECT_NE(identity(path), entry.substr(eq + 1)) << path << " is the machine's " << name;
	}
	EXPECT_GE(seen, 4) << "the machine's places: " << env("TOLVA_MACHINE_PLACES");

	EXPECT_EQ(env("HOME").rfind("/tmp/", 0), 0u) << "HOME=" << env("HOME");
	for (const char *xdg : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
		EXPECT_EQ(env(xdg), "") << xdg << " points at the user's folders";
}

// Nothing answers at the system bus's socket, by its path: the folder that
// held it is empty, and a test that ignores DBUS_SYSTEM_BUS_ADDRESS finds
// nothing to connect to.
TEST(Seal, TheSystemBusIsHidden)
{
	TOLVA_NEEDS_SEAL();
	if (DIR *d = opendir("/run/dbus")) {
		int entries = 0;
		while (struct dirent *e = readdir(d))
			entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
		closedir(d);
		EXPECT_EQ(entries, 0) << "/run/dbus shows the machine's";
	}
	for (const char *path : {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"}) {
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(fd, 0);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
		EXPECT_NE(connect(fd, (sockaddr *)&a, sizeof a), 0) << path;
		close(fd);
	}
}

TEST(Seal, NamespacesOfItsOwn)
{
	TOLVA_NEEDS_SEAL();
	char ipc[64] = {0};
	ASSERT_GT(readlink("/proc/self/ns/ipc", ipc, sizeof ipc - 1), 0);
	EXPECT_NE(std::string(ipc), env("TOLVA_MACHINE_IPCNS")) << "the machine's System V IPC";
	struct if_nameindex *links = if_nameindex();
	ASSERT_NE(links, nullptr);
	std::string names;
	for (struct if_nameindex *l = links; l->if_index; l++)
		names += std::string(l->if_name) + " ";
	if_freenameindex(links);
	EXPECT_EQ(names, "lo ") << "the network holds only loopback";
}

int x_error_code;
int note_x_error(Display *, XErrorEvent *e)
{
	x_error_code = e->error_code;
	return 0;
}

// A segment made here is attached by the test's X server and receives the
// screen: X server and client share the suite's IPC namespace.
TEST(Seal, MitShmWorksInside)
{
	Display *d = XOpenDisplay(nullptr);
	ASSERT_NE(d, nullptr) << "no display";
	ASSERT_TRUE(XShmQueryExtension(d)) << "no MIT-SHM on the test's X server";
	int screen = DefaultScreen(d);
	XShmSegmentInfo seg = {};
	XImage *img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
				      &seg, 64, 64);
	ASSERT_NE(img, nullptr);
	seg.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
	ASSERT_GE(seg.shmid, 0) << strerror(errno);
	seg.shmaddr = img->data = (char *)shmat(seg.shmid, nullptr, 0);
	ASSERT_NE(seg.shmaddr, (char *)-1);
	seg.readOnly = False;
	memset(img->data, 0x5a, (size_t)img->bytes_per_line * img->height);

	XErrorHandler old = XSetErrorHandler(note_x_error);
	x_error_code = 0;
	EXPECT_TRUE(XShmAttach(d, &seg));
	XSync(d, False);
	EXPECT_EQ(x_error_code, 0) << "the X server could not attach the segment";
	shmctl(seg.shmid, IPC_RMID, nullptr);
	// The screen's top left corner comes into the segment.
	XSetForeground(d, DefaultGC(d, screen), 0x123456);
	XSetSubwindowMode(d, DefaultGC(d, screen), IncludeInferiors);
	XFillRectangle(d, DefaultRootWindow(d), DefaultGC(d, screen), 0, 0, 64, 64);
	EXPECT_TRUE(XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes));
	XSync(d, False);
	EXPECT_EQ(x_error_code, 0);
	EXPECT_EQ(XGetPixel(img, 10, 10) & 0xffffff, 0x123456u);
	XShmDetach(d, &seg);
	XSync(d, False);
	XSetErrorHandler(old);
	shmdt(seg.shmaddr);
	img->data = nullptr;
	XDestroyImage(img);
	XCloseDisplay(d);
}

} // namespace
