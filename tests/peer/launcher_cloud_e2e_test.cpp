// A cloud-save game through the real launcher program, as a player meets it:
// the launch file names a cloud folder, the service's sharing check gives the
// account, "Load Cloud Save " loads the save from the store before the game,
// and after the game the launcher uploads it and quits. The service and the
// store are the stand-in store on port 443 of a network namespace of this
// test, under the build's host names (its own /etc/hosts and CA folder).
#include "../unit/missing_environment.h"
#include "../gui/launcher_driver.h"
#include "../unit/child_process.h"
#include "../unit/launcher_qt_main.h"
#include "launch_file.h"
#include "proc.h"
#include "test_ca.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ld = launcher_driver;

namespace {

bool isolated = false; // mounts and network of our own

bool bind(const QString &from, const char *to)
{
	return mount(from.toLocal8Bit().constData(), to, nullptr, MS_BIND, nullptr) == 0;
}

uint32_t running(const std::string &path)
{
	for (const plat::proc_entry &e : plat::proc_snapshot())
		if (e.image_path == path && !e.zombie)
			return e.pid;
	return 0;
}

TEST(LauncherCloudSave, LoadsBeforeTheGameAndUploadsAfterIt)
{
	if (!isolated)
		TOLVA_MISSING_ENVIRONMENT("mount and network namespaces of its own");
	QTemporaryDir tmp;
	QString root = tmp.path();
	test_ca ca;
	ASSERT_TRUE(ca.make(root.toStdString(), TOLVA_WEB_HOST "," TOLVA_GLOBAL_WEB_HOST "," TOLVA_WEBDAV_HOST));
	setenv("CURL_CA_BUNDLE", ca.ca_cert.c_str(), 1);
	QProcess hash;
	hash.start("openssl", {"x509", "-hash", "-noout", "-in", QString::fromStdString(ca.ca_cert)});
	hash.waitForFinished();
	write(root + "/certs/" + QString::fromLatin1(hash.readAll().trimmed()) + ".0", read(QString::fromStdString(ca.ca_cert)));
	ASSERT_TRUE(bind(root + "/certs", "/etc/ssl/certs"));
	write(root + "/hosts", "127.0.0.1 localhost " TOLVA_WEB_HOST " " TOLVA_GLOBAL_WEB_HOST " " TOLVA_WEBDAV_HOST "\n");
	ASSERT_TRUE(bind(root + "/hosts", "/etc/hosts"));

	QString store = root + "/store";
	write(store + "/games/e2e/slot1.sav", "from the cloud");
	setenv("STORE_PASSWORD", "pw-e2e", 1);
	// The player's token reads like one of Qt's options: it is the
	// launcher's argument all the same.
	setenv("STORE_TOKEN", "-reverse", 1);
	setenv("STORE_PORT", "443", 1);
	child server;
	ASSERT_TRUE(server.start({"python3", "-u", TOLVA_SOURCE_DIR "/tools/dav-store/dav_store.py",
				  store.toStdString(), "alice", ca.server_cert, ca.server_key},
				 "/", true));
	char line[64] = {0};
	ASSERT_NE(fgets(line, sizeof line, server.out), nullptr);
	// A web host given with its own port (as the build's loopback set is)
	// gets the same store on that port too: it answers the sharing check.
	child web_server;
	std::string web_host = TOLVA_WEB_HOST;
	size_t colon = web_host.rfind(':');
	if (colon != std::string::npos) {
		setenv("STORE_PORT", web_host.substr(colon + 1).c_str(), 1);
		ASSERT_TRUE(web_server.start({"python3", "-u", TOLVA_SOURCE_DIR "/tools/dav-store/dav_store.py",
					      store.toStdString(), "alice", ca.server_cert, ca.server_key},
					     "/", true));
		ASSERT_NE(fgets(line, sizeof line, web_server.out), nullptr);
	}
	unsetenv("STORE_PASSWORD");

	// The game, its save folder, the launch file.
	std::string game = (root + "/game/Game.exe").toStdString();
	QDir().mkpath(root + "/game");
	ASSERT_TRUE(QFile::copy(TOLVA_FAKE_GAME, QString::fromStdString(game)));
	chmod(game.c_str(), 0755);
	QString saves = root + "/saves";
	write(saves + "/slot1.sav", "this machine's");
	std::string ini = (root + "/game.ini").toStdString();
	launch_file *f = launch_file_open(ini.c_str());
	launch_file_set_string(f, "info", "name", "Fixture ");
	launch_file_set_string(f, "info", "appid", "8");
	launch_file_set_string(f, "info", "exe_path", game.c_str());
	launch_file_set_string(f, "info", "launcher_cmd", "");
	launch_file_set_bool(f, "cloud_save", "supported", true);
	launch_file_set_string(f, "cloud_save", "cloud_dir", "games/e2e");
	launch_file_set_string(f, "cloud_save", "local_dir", saves.toUtf8().constData());
	launch_file_set_string(f, "cloud_save", "file_pattern", ".*[.]sav");
	ASSERT_TRUE(launch_file_save(f));
	launch_file_close(f);

	child launcher;
	QString launcher_log = root + "/launcher.log";
	launcher.error_file = launcher_log.toStdString();
	ASSERT_TRUE(launcher.start({BRIVAK_LAUNCHER_EXE, ini, "-reverse"}, BRIVAK_LAUNCHER_DIR, false));
	ld::rect r;
	ASSERT_TRUE(eventually([&] { return ld::main_window("Brivak Launcher", &r) != 0; }));
	QPoint at = ld::button_offset(r.w, r.h, &WelcomePage::getCloudSaveButton);
	// The button is enabled once the sharing check has answered: its text
	// turns from gray to white. A click before then would reach the page,
	// which shortens the count-down to Launch Now.
	ld::rect label{r.x + at.x() - 80, r.y + at.y() - 12, 160, 24};
	ASSERT_TRUE(eventually([&] { return ld::count_colour(ld::grab(label), 255, 255, 255) > 50; }, 25))
		<< "the sharing check answers";
	ld::click(r.x + at.x(), r.y + at.y());
	ASSERT_TRUE(eventually([&] { return running(game) != 0; }, 25)) << "the cloud save loads and the game starts";
	EXPECT_EQ(read(saves + "/slot1.sav"), "from the cloud");

	// The game plays past the launcher's first look at it (every 5 s): a
	// game that ends before the launcher has seen it run is waited for
	// as one still starting.
	write(saves + "/slot1.sav", "played");
	uint32_t game_pid = running(game);
	std::string seen = "the game runs as process " + std::to_string(game_pid) + "\n";
	ASSERT_TRUE(eventually([&] { return read(launcher_log).toStdString().find(seen) != std::string::npos; }, 30))
		<< read(launcher_log).toStdString();
	kill((pid_t)game_pid, SIGKILL);
	EXPECT_EQ(launcher.wait_exit(60), 0) << "uploaded, then quit\n" << read(launcher_log).toStdString();
	EXPECT_EQ(read(store + "/games/e2e/slot1.sav"), "played");
	EXPECT_EQ(read(saves + "/slot1.sav"), "played") << "the game's save stays on this machine";
}

} // namespace

int main(int argc, char **argv)
{
	// Before any thread: mounts and a network of our own, loopback up.
	isolated = unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
		   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		   system("ip link set lo up") == 0;
	QTemporaryDir home;
	setenv("HOME", home.path().toLocal8Bit().constData(), 1);
	setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toLocal8Bit().constData(), 1);
	setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
	QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
	QApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
