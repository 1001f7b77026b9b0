// The launcher's worker threads against real servers: downloads and text
// requests from a stand-in HTTPS server (Python stdlib, a CA made for the
// run), MKCOL of every path prefix against apache2 with mod_dav over TLS.
#include "../unit/child_process.h"
#include "launcher_app.h"
#include "remote_text_thread.h"
#include "test_ca.h"
#include "webdav_thread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

// gtest looks for PrintTo in the argument's own namespace, so defining it inside Qt's namespace
// makes a failed QString comparison print the text in quotes instead of raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
	*os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// Holds the two strings of a worker's first Result signal; both stay empty when no Result came
// within the wait.
struct outcome {
	QString text, error;
};

// Runs one thread to its Result.
outcome run(QThread *thread, std::function<void()> start)
{
	// The spy is made before start() so that a Result emitted at once is still recorded.
	QSignalSpy spy(thread, SIGNAL(Result(QString, QString)));
	start();
	// The count is checked first because QSignalSpy::wait waits for a further signal; calling it
	// after a Result already arrived would stall for the full 30 s.
	EXPECT_TRUE(spy.count() > 0 || spy.wait(30000));
	if (spy.isEmpty())
		return {};
	// Only the first emission counts: argument 0 is the text, argument 1 the error.
	return {spy[0][0].toString(), spy[0][1].toString()};
}

outcome request(const std::string &url, const std::string &type = "", const std::string &post = "",
		bool file = false, const QString &dir = QString())
{
	// downloadDir is set before the thread starts; with `file` true the Result text is the kept
	// file's path rather than the body.
	auto *t = new RemoteTextThread(url, type, post, file);
	t->downloadDir = dir;
	return run(t, [t] { t->start(QThread::InheritPriority); });
}

// Binding to port 0 lets the kernel choose an unused loopback port, which is read back and
// released. Nothing listens there afterwards, so it serves both as a refused address and as
// apache's Listen port.
int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	bind(fd, (sockaddr *)&a, sizeof a);
	getsockname(fd, (sockaddr *)&a, &len);
	close(fd);
	return ntohs(a.sin_port);
}

// One CA and one stub server serve every test in the suite; the static members live from
// SetUpTestSuite to TearDownTestSuite.
class Downloads : public ::testing::Test {
protected:
	static inline QTemporaryDir *dir;
	static inline test_ca ca;
	static inline child *server;
	static inline std::string base;

	static void SetUpTestSuite()
	{
		// The directory is kept for the whole suite because the CA files and the download cache
		// live under it.
		dir = new QTemporaryDir();
		ASSERT_TRUE(ca.make(dir->path().toStdString()));
		// The worker threads take their trusted CA from CURL_CA_BUNDLE;
		// TransferFailuresCarryTheirReason depends on this by pointing it elsewhere.
		setenv("CURL_CA_BUNDLE", ca.ca_cert.c_str(), 1);
		server = new child();
		ASSERT_TRUE(server->start({"python3", "-u", TOLVA_TESTS_DIR "/fixtures/launcher/https_stub.py",
					   ca.server_cert, ca.server_key},
					  "/", true));
		char line[64] = {0};
		// fgets blocks until the stub prints its first line, so the server is listening before any
		// test runs.
		ASSERT_NE(fgets(line, sizeof line, server->out), nullptr);
		// The port number starts at the line's sixth character; atoi stops at the trailing
		// newline.
		base = "https://127.0.0.1:" + std::to_string(atoi(line + 5));
	}
	static void TearDownTestSuite()
	{
		delete server;
		delete dir;
	}
	// The number of fetches the stub has served, read from the first '|'-separated field of
	// /count.
	int requests() { return request(base + "/count").text.section('|', 0, 0).toInt(); }
};

TEST_F(Downloads, TextRequests)
{
	struct Case {
		const char *path, *type, *post, *text, *error;
	} cases[] = {
		{"/text", "", "", "hello", ""},
		{"/nul", "", "", "before", ""}, // the text ends at the zero byte
		{"/missing", "", "", "", "HTTP status 404"},
		{"/echo", "application/json", "{\"a\":1}", "application/json|{\"a\":1}", ""},
	};
	for (const Case &c : cases) {
		outcome o = request(base + c.path, c.type, c.post);
		EXPECT_EQ(o.text, QString(c.text)) << c.path;
		EXPECT_EQ(o.error, QString(c.error)) << c.path;
	}
	// The second field of /count is the string the stub saw from the launcher, expected to be
	// "obs-basic " followed by the launcher's version.
	EXPECT_EQ(request(base + "/count").text.section('|', 1),
		  QString::fromStdString("obs-basic " + BrivakLauncherApp::GetVersionString()));
}

TEST_F(Downloads, FilesAreKeptWholeAndFetchedOnce)
{
	QString folder = dir->path() + "/cache";
	std::string url = base + "/file/save.zip";
	int before = requests();
	outcome first = request(url, "", "", true, folder);
	EXPECT_EQ(first.error, "");
	// The Result text for a file download is the target path, whose name ends with the hex MD5 of
	// the URL. The same URL therefore always maps to the same file, which is what lets a second
	// request find it.
	EXPECT_EQ(first.text, RemoteTextThread::downloadTarget(url, folder));
	EXPECT_TRUE(first.text.endsWith(QString::fromLatin1(
		QCryptographicHash::hash(QByteArray(url.c_str()), QCryptographicHash::Md5).toHex())));
	QFile f(first.text);
	ASSERT_TRUE(f.open(QIODevice::ReadOnly));
	EXPECT_EQ(f.readAll(), QByteArray("file:/file/save.zip"));
	// Exactly one file in the folder: the download left no partial or temporary file beside the
	// kept one.
	EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << "no temporary file left";

	// The same URL into the same folder: the kept file, no request.
	outcome second = request(url, "", "", true, folder);
	EXPECT_EQ(second.text, first.text);
	// before + 1: only the first download reached the server; the second was answered from the
	// folder.
	EXPECT_EQ(requests(), before + 1);

	// An error page is no download: nothing is kept.
	outcome missing = request(base + "/missing", "", "", true, folder);
	EXPECT_EQ(missing.text, "");
	EXPECT_EQ(missing.error, "HTTP status 404");
	EXPECT_FALSE(QFile::exists(RemoteTextThread::downloadTarget(base + "/missing", folder)));

	// A folder that cannot be made: the write failure is reported.
	std::ofstream((dir->path() + "/plain").toStdString()) << "x";
	// "plain" is a regular file, so "plain/sub" can never be created as a folder.
	outcome unwritable = request(base + "/file/x", "", "", true, dir->path() + "/plain/sub");
	EXPECT_EQ(unwritable.text, "");
	EXPECT_TRUE(unwritable.error.startsWith("cannot write the download")) << unwritable.error.toStdString();
}

TEST_F(Downloads, TransferFailuresCarryTheirReason)
{
	// Only a non-empty error is required here; its wording is not checked.
	outcome refused = request("https://127.0.0.1:" + std::to_string(free_port()) + "/text");
	EXPECT_EQ(refused.text, "");
	EXPECT_FALSE(refused.error.isEmpty());

	// A server the CA in use did not sign.
	setenv("CURL_CA_BUNDLE", "/nonexistent-ca.pem", 1);
	outcome untrusted = request(base + "/text");
	// The bundle is restored at once because the suite's later tests share this process
	// environment.
	setenv("CURL_CA_BUNDLE", ca.ca_cert.c_str(), 1);
	EXPECT_EQ(untrusted.text, "");
	EXPECT_FALSE(untrusted.error.isEmpty());
}

// apache2 as this test's own instance: its own configuration, TLS with the
// test CA, mod_dav with Basic authentication.
class WebDav : public ::testing::Test {
protected:
	static inline QTemporaryDir *dir;
	static inline test_ca ca;
	static inline child *apache;
	static inline std::string base;
	static inline QString store;

	static void SetUpTestSuite()
	{
		dir = new QTemporaryDir();
		std::string root = dir->path().toStdString();
		// QTemporaryDir creates its folder as 0700, so apache's workers running as nobody could
		// not otherwise reach the store or the users file.
		chmod(root.c_str(), 0755);
		ASSERT_TRUE(ca.make(root));
		setenv("CURL_CA_BUNDLE", ca.ca_cert.c_str(), 1);
		store = dir->path() + "/dav";
		QDir().mkpath(store);
		QDir().mkpath(dir->path() + "/lock");
		// The store and lock folders belong to nobody so the workers can create collections and
		// the lock database. htpasswd -c creates the users file, and -b takes the password from
		// the command line.
		ASSERT_EQ(system(("chown nobody '" + store.toStdString() + "' '" + root + "/lock' && htpasswd -cb '" +
				  root + "/users' alice s3cret 2>/dev/null").c_str()),
			  0);
		chmod((root + "/users").c_str(), 0644);
		chmod(ca.server_key.c_str(), 0600);
		int port = free_port();
		const char *mods = "/usr/lib/apache2/modules/";
		std::ofstream conf(root + "/apache.conf");
		conf << "ServerRoot " << root << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\n";
		for (const char *m : {"mpm_event", "authn_core", "authz_core", "auth_basic",
				      "authn_file", "authz_user", "dav", "dav_fs", "ssl"})
			conf << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
		conf << "User nobody\nGroup nogroup\nPidFile " << root << "/apache.pid\nErrorLog " << root
		     << "/error.log\nMutex file:" << root << "/lock default\nDavLockDB " << root
		     << "/lock/davlock\nDocumentRoot " << store.toStdString()
		     << "\nSSLEngine on\nSSLCertificateFile " << ca.server_cert << "\nSSLCertificateKeyFile "
		     << ca.server_key << "\n<Directory " << store.toStdString()
		     << ">\n Dav On\n AuthType Basic\n AuthName dav\n AuthUserFile " << root
		     << "/users\n Require valid-user\n</Directory>\n";
		conf.close();
		apache = new child();
		// -DFOREGROUND keeps apache as this child process, so terminate() reaches the parent that
		// ends the workers.
		ASSERT_TRUE(apache->start({"/usr/sbin/apache2", "-f", root + "/apache.conf", "-DFOREGROUND"}, root,
					  false));
		base = "https://127.0.0.1:" + std::to_string(port);
		// An unauthenticated GET of / answers 401 only once apache serves TLS with Basic
		// authentication; before that the request fails with a connection error.
		ASSERT_TRUE(eventually([] {
			auto *t = new RemoteTextThread(base + "/", "", "", false);
			outcome o = run(t, [t] { t->start(); });
			return o.error == "HTTP status 401";
		})) << "apache2 did not come up";
	}
	static void TearDownTestSuite()
	{
		apache->terminate(20); // the parent ends its workers
		delete apache;
		delete dir;
	}

	// Returns every Result the thread emitted, one per path prefix: "games/42/alice" gives games,
	// games/42 and games/42/alice, which is 3.
	std::vector<outcome> mkcol(const std::string &baseUrl, const char *user, const char *password,
				   const char *path, int expected)
	{
		auto *t = new WebDavThread(QString::fromStdString(baseUrl));
		QSignalSpy spy(t, SIGNAL(Result(QString, QString)));
		QSignalSpy gone(t, SIGNAL(destroyed()));
		t->setCredentials(user, password);
		t->startMkcol(path);
		EXPECT_TRUE(eventually([&] {
			QCoreApplication::processEvents();
			// processEvents alone does not run deleteLater outside an event loop, so deferred
			// deletes are sent explicitly; otherwise destroyed() would never fire.
			QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
			return gone.count() == 1;
		}, 30)) << "the thread deletes itself";
		std::vector<outcome> out;
		for (const auto &args : spy)
			out.push_back({args[0].toString(), args[1].toString()});
		// The count is checked here because callers index the results directly.
		EXPECT_EQ((int)out.size(), expected) << path;
		return out;
	}
};

TEST_F(WebDav, MkcolOfEveryPrefix)
{
	for (const outcome &o : mkcol(base, "alice", "s3cret", "games/42/alice", 3))
		EXPECT_EQ(o.error, "");
	EXPECT_TRUE(QDir(store + "/games/42/alice").exists());

	// Folders that exist answer 405; the rest is still made.
	std::vector<outcome> again = mkcol(base, "alice", "s3cret", "games/42/bob", 3);
	// Index 0 is "games", made by the previous test. Index 1, "games/42", also exists but is not
	// checked.
	EXPECT_EQ(again[0].error, "HTTP status 405");
	EXPECT_EQ(again[2].error, "");
	EXPECT_TRUE(QDir(store + "/games/42/bob").exists());
}

TEST_F(WebDav, WrongCredentialsAndPlainHttpMakeNothing)
{
	// Two results, both 401: the thread still tries "other/x" after "other" is refused.
	for (const outcome &o : mkcol(base, "alice", "wrong", "other/x", 2))
		EXPECT_EQ(o.error, "HTTP status 401");
	EXPECT_FALSE(QDir(store + "/other").exists());

	// Credentials never travel over plain http: no request at all.
	std::string plain = "http" + base.substr(5);
	// A single Result: the thread refuses before sending any request.
	std::vector<outcome> refused = mkcol(plain, "alice", "s3cret", "plain/x", 1);
	EXPECT_EQ(refused[0].error, "the WebDAV store must be reached over https");
	EXPECT_FALSE(QDir(store + "/plain").exists());
}

} // namespace

int main(int argc, char **argv)
{
	// libcurl is initialised once, before any worker thread uses it.
	curl_global_init(CURL_GLOBAL_ALL);
	// The application object supplies the event loop that QSignalSpy::wait and the queued signals
	// depend on.
	QCoreApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
