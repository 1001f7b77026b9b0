// The importer in this process: the helper programs' game lists, the
// selection table, the import INI, and the controller's ways through a
// Steam or Store import with fixture helpers, dialogs answered here.
#include "../unit/launcher_qt_main.h"
#include "../unit/test_wait.h"
#include "brivak_importer_basic.h"
#include "helper_output.h"
#include "import_ini.h"
#include "importer_center_window.h"
#include "importer_steam_page.h"
#include "importer_welcome_page.h"
#include "steam_fixture.h"
#include "sys.h"

#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>

// Gives the tests reach into BrivakImporterBasic: its helper folder, its center window, the helper
// output it has buffered so far and the running helper process. It holds a plain pointer, so it is
// only usable while the window still exists.
struct BrivakImporterBasicProbe {
	BrivakImporterBasic *w;
	// Returns a reference, so the importer fixture can assign a temporary folder here before init
	// and later write its own liststeam script into that folder.
	QString &helperDir() { return w->helperDir; }
	CenterWindow *center() { return w->centerWindow; }
	const QByteArray &output() { return w->processOutput; }
	QProcess *helper() { return w->helperProcess; }
};

namespace {

// Copies the four string properties of a game object into a plain value. This lets EXPECT_EQ
// compare whole games and lets the parsed objects be deleted at once.
struct game_values {
	QString name, executable, icon, launcher;
	bool operator==(const game_values &o) const
	{
		return name == o.name && executable == o.executable && icon == o.icon &&
		       launcher == o.launcher;
	}
};

// googletest finds this overload by argument-dependent lookup and uses it to print games when an
// expectation fails.
void PrintTo(const game_values &g, std::ostream *os)
{
	*os << "{" << g.name.toStdString() << " | " << g.executable.toStdString() << " | "
	    << g.icon.toStdString() << " | " << g.launcher.toStdString() << "}";
}

// A property the object lacks comes back as an empty QString, so a missing field reads the same as
// an empty one.
game_values values(const QObject *game)
{
	return {game->property("name").toString(), game->property("executable").toString(),
		game->property("icon").toString(), game->property("launcher").toString()};
}

// Runs the helper output through SplitHelperLines and ParseGameRecords. The callback owns each
// game object it receives, so it copies the values and deletes the object. The count the parser
// returns must equal the number of callbacks made.
std::vector<game_values> parse(const QString &output, const QString &dep, const SteamLogin &login)
{
	std::vector<game_values> games;
	int n = ParseGameRecords(SplitHelperLines(output), dep, login, [&](QObject *game) {
		games.push_back(values(game));
		delete game;
	});
	EXPECT_EQ(n, (int)games.size());
	return games;
}

// Builds a game object with the same four properties the parser sets, for filling the selection
// page directly. The page receives the raw pointer.
QObject *game(const QString &name)
{
	QObject *g = new QObject();
	g->setProperty("name", name);
	g->setProperty("icon", QString());
	g->setProperty("executable", "/games/" + name);
	g->setProperty("launcher", "steam -applaunch " + name);
	return g;
}

// Table of helper outputs. The expectations show that Steam records need exactly three lines
// between the markers (name, executable, launcher) and Store records need four (name, executable,
// icon, app id). A record of the wrong length yields no game.
TEST(ImporterHelperOutput, RecordsBecomeGames)
{
	QTemporaryDir dir;
	QString t = dir.path();
	// Real files are needed because paths that do not exist come out empty: "missing.exe" and
	// "none.png" both become "".
	steam_fixture::write_file((t + "/real/game.exe").toStdString(), "MZ");
	steam_fixture::write_file((t + "/real/icon.png").toStdString(), "png");
	QString dep = t + "/dep/";
	QDir().mkpath(dep);
	QString dep2 = t + "/dep-with-launcher/";
	// dep2 holds the Store launcher program, so a Store game parsed with dep2 gets that file's
	// quoted canonical path before its id. With dep, which lacks the file, the launcher begins
	// with an empty quoted string.
	steam_fixture::write_file((dep2 + "microsoft.windows.softwarelogo.appxlauncher.exe").toStdString(), "MZ");
	QString exe = t + "/real/game.exe";
	// Through ".." and "." this still names game.exe, and the expected executable is exe itself,
	// so the paths are canonicalised.
	QString viaDots = t + "/dep/../real/./game.exe";
	SteamLogin none;
	// A space in the name and a quote in the password show how the login is quoted: -login "pl
	// ayer" "se\"cret".
	SteamLogin login{"pl ayer", "se\"cret"};

	struct parse_case {
		const char *what;
		QString output, dep;
		SteamLogin login;
		std::vector<game_values> games;
	};
	// Reading the expectations: lines split only at CR LF, a second begin marker starts the record
	// over, the end marker rather than the begin marker sets the kind, and markers match
	// case-sensitively.
	const parse_case cases[] = {
		{"bare line feeds make one line", "found steam app begin\nA\n" + exe + "\nsteam\nfound steam app end\n",
		 dep, none, {}},
		{"a repeated begin marker", "found app begin\r\nfound app begin\r\nStore\r\n" + viaDots + "\r\n" +
		 t + "/real/icon.png\r\nApp.Id!x\r\nfound app end\r\n", dep, none,
		 {{"Store", exe, t + "/real/icon.png", "\"\" App.Id!x"}}},
		{"junk outside records is dropped", "junk\r\n\r\nfound steam app begin\r\nA\r\n" + exe +
		 "\r\nsteam -applaunch 1\r\nfound steam app end\r\nafter\r\n", dep, none,
		 {{"A", exe, "", "steam -applaunch 1"}}},
		{"junk inside a record fails its count", "found steam app begin\r\nA\r\njunk\r\n" + exe +
		 "\r\nsteam\r\nfound steam app end\r\n", dep, none, {}},
		{"a Store record of three lines", "found app begin\r\nS\r\n" + exe + "\r\nicon\r\nfound app end\r\n",
		 dep, none, {}},
		{"a Steam record of four lines", "found steam app begin\r\nA\r\n" + exe + "\r\nx\r\nsteam\r\nfound steam app end\r\n",
		 dep, none, {}},
		{"the end marker decides the kind", "found steam app begin\r\nS\r\n" + exe + "\r\nnone.png\r\n9\r\nfound app end\r\n",
		 dep2, none, {{"S", exe, "", "\"" + QFileInfo(dep2 + "microsoft.windows.softwarelogo.appxlauncher.exe").canonicalFilePath() + "\" 9"}}},
		{"markers compare exactly", "found steam app begin\r\nA\r\n" + exe + "\r\nsteam\r\nFound Steam App End\r\n",
		 dep, none, {}},
		{"empty lines are kept", "found steam app begin\r\nA\r\n\r\nsteam\r\nfound steam app end", dep, none,
		 {{"A", "", "", "steam"}}},
		{"two Steam games with the login quoted", "found steam app begin\r\nA\r\nmissing.exe\r\nsteam.exe -applaunch 1\r\n"
		 "found steam app end\r\nfound steam app begin\r\nB\r\n" + exe + "\r\nsteam.exe -applaunch 2\r\nfound steam app end\r\n",
		 dep, login, {{"A", "", "", "steam.exe -applaunch 1 -login \"pl ayer\" \"se\\\"cret\""},
			      {"B", exe, "", "steam.exe -applaunch 2 -login \"pl ayer\" \"se\\\"cret\""}}},
		{"no login without a password", "found steam app begin\r\nA\r\n\r\nsteam.exe -applaunch 1\r\nfound steam app end\r\n",
		 dep, SteamLogin{"player", ""}, {{"A", "", "", "steam.exe -applaunch 1"}}},
		{"an app id is one argument", "found app begin\r\nS\r\n\r\n\r\nid \"x\r\nfound app end\r\n", dep, none,
		 {{"S", "", "", "\"\" \"id \\\"x\""}}},
	};
	// Each failure is labelled with its case's what text.
	for (const parse_case &c : cases)
		EXPECT_EQ(parse(c.output, c.dep, c.login), c.games) << c.what;
}

// The real Steam lister on a user's installation.
TEST(ImporterHelperOutput, SteamListerReadsTheLibraries)
{
	// steam_fixture::make lays out an installation under the temporary folder and returns the
	// exact output the lister should print for it.
	QTemporaryDir dir;
	std::string expected = steam_fixture::make(dir.path().toStdString());
	QProcess lister;
	// A default QProcessEnvironment is empty, so the lister sees only this HOME and a PATH inside
	// the fixture.
	QProcessEnvironment env;
	env.insert("HOME", dir.path());
	env.insert("PATH", dir.path() + "/bin");
	lister.setProcessEnvironment(env);
	lister.start(LISTSTEAM_EXE, QStringList());
	ASSERT_TRUE(lister.waitForFinished(20000));
	EXPECT_EQ(lister.exitCode(), 0);
	EXPECT_EQ(lister.readAllStandardOutput().toStdString(), expected);

	// Without a Steam folder: nothing listed.
	env.insert("HOME", dir.path() + "/nobody");
	// The same QProcess is reused once its first run has finished. HOME now points at a folder
	// with no Steam data, so stdout must be empty.
	lister.setProcessEnvironment(env);
	lister.start(LISTSTEAM_EXE, QStringList());
	ASSERT_TRUE(lister.waitForFinished(20000));
	EXPECT_EQ(lister.readAllStandardOutput(), QByteArray());
}

// Column 2 of the game table holds the check boxes that the three buttons change.
TEST(ImporterSelection, TickButtons)
{
	SteamPage page;
	for (const char *name : {"a", "b", "c"})
		page.addGame(game(name));
	QTableWidget *t = page.getGameTable();
	// Gives one character per row, x for ticked, for example "-x-" when only the middle row is
	// ticked.
	auto ticks = [&] {
		QString s;
		for (int row = 0; row < 3; row++)
			s += t->item(row, 2)->checkState() == Qt::Checked ? 'x' : '-';
		return s;
	};
	EXPECT_EQ(ticks(), "---");
	page.selectClicked();
	EXPECT_EQ(ticks(), "---") << "Select with no highlighted row";
	t->selectRow(1);
	page.selectClicked();
	EXPECT_EQ(ticks(), "-x-");
	t->item(0, 2)->setCheckState(Qt::Checked);
	// Before this step the ticks read "xx-"; reversing the selection flips every row, which gives
	// "--x".
	page.reverseSelectAllClicked();
	EXPECT_EQ(ticks(), "--x");
	page.selectAllClicked();
	EXPECT_EQ(ticks(), "xxx");
}

// Modal dialogs the importer opens are answered from here: input dialogs
// with the next text (or cancelled when none is left), message boxes
// recorded and confirmed.
struct modal_answers {
	// Answers are used front first: the first input dialog gets the first string. Once the list is
	// empty, each input dialog is cancelled.
	QStringList inputs;
	QStringList messages;
	// A modal dialog runs its own event loop inside the importer's call. This timer still fires
	// within that loop every 10 ms, so it can answer the dialog the test itself is blocked on.
	QTimer timer;
	modal_answers()
	{
		QObject::connect(&timer, &QTimer::timeout, [this] {
			QWidget *w = QApplication::activeModalWidget();
			if (auto *d = qobject_cast<QInputDialog *>(w)) {
				if (inputs.isEmpty()) {
					d->reject();
					return;
				}
				d->setTextValue(inputs.takeFirst());
				d->accept();
			} else if (auto *m = qobject_cast<QMessageBox *>(w)) {
				// The texts are kept so tests can check which message was shown, and can print
				// them when a wait times out.
				messages << m->text();
				m->accept();
			}
		});
		timer.start(10);
	}
};

// Passes eventually a check that first runs pending events, so clicks, helper output and timers
// advance between tries.
bool settle(const std::function<bool()> &pred, int seconds = 20)
{
	return eventually([&] {
		QApplication::processEvents();
		// Deferred deletes are sent explicitly so that objects released with deleteLater are
		// really destroyed here. Only then can a QPointer such as importer::w turn null.
		QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		return pred();
	}, seconds);
}

// Members are built in declaration order, so dir exists before ini is formed from it, and w exists
// before probe copies it.
struct importer {
	QTemporaryDir dir;
	// A QPointer turns null when the window deletes itself, which is how tests see that a finished
	// import closed it.
	QPointer<BrivakImporterBasic> w = new BrivakImporterBasic();
	BrivakImporterBasicProbe probe{w};
	QString ini = dir.path() + "/out.ini";

	// Without withPath, init gets only the program name, which the "no import file named" case
	// expects to be refused once a platform is chosen.
	importer(bool withPath = true)
	{
		// The trailing slash matters because helper() appends "liststeam" straight to this folder.
		probe.helperDir() = dir.path() + "/dep/";
		QDir().mkpath(probe.helperDir());
		w->init(withPath ? QStringList{"brivak-importer", ini} : QStringList{"brivak-importer"});
	}
	~importer()
	{
		// When a finished import has already destroyed the window, w is null here and the delete
		// does nothing.
		delete w;
		// A finished import quits the application, which leaves every
		// later event loop (modal dialogs) ending at once until the
		// application's own loop has run.
		QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
		QCoreApplication::exec();
	}
	// The script prints its text through printf inside single quotes, so output must hold printf
	// escapes such as \r\n and must not contain a single quote.
	void helper(const std::string &output)
	{
		steam_fixture::write_file((probe.helperDir() + "liststeam").toStdString(),
					  "#!/bin/sh\nprintf '" + output + "'\n", true);
	}
	WelcomePage *welcome() { return probe.center()->getWelcomePage(); }
	SteamPage *selection() { return probe.center()->getSteamPage(); }
	// Offering the choice again means both platform buttons are enabled and the label is back to
	// its prompt.
	bool choiceOffered()
	{
		return welcome()->getSteamButton()->isEnabled() &&
		       welcome()->getWindowStoreButton()->isEnabled() &&
		       welcome()->getPlatformLabel()->text() == "Select Platform to import:";
	}
};

// The rows are written as printf escapes, as helper() needs. Charlie lists /bin/sh as its program
// and the other two have empty program lines. The order is not alphabetical, so a name sort
// changes it.
const char threeGames[] =
	"found steam app begin\\r\\nCharlie\\r\\n/bin/sh\\r\\nsteam.exe -applaunch 3\\r\\nfound steam app end\\r\\n"
	"found steam app begin\\r\\nAlpha\\r\\n\\r\\nsteam.exe -applaunch 1\\r\\nfound steam app end\\r\\n"
	"found steam app begin\\r\\nBravo\\r\\n\\r\\nsteam.exe -applaunch 2\\r\\nfound steam app end\\r\\n";

// beginReadArray returns the stored size, and entries are read by index, so names come back in the
// order they were written.
QStringList writtenNames(const QString &path)
{
	QSettings ini(path, QSettings::IniFormat);
	QStringList names;
	int n = ini.beginReadArray("games");
	for (int i = 0; i < n; i++) {
		ini.setArrayIndex(i);
		names << ini.value("name").toString();
	}
	ini.endArray();
	return names;
}

TEST(ImporterController, SteamImportListsTheGamesAndWritesTheTickedOnes)
{
	modal_answers answers;
	// The first answer goes to the username dialog and the second to the password dialog, and both
	// reach Charlie's launcher.
	answers.inputs = QStringList{"pl ayer", "se cret"};
	importer imp;
	imp.helper(threeGames);
	// An earlier file with other content: afterwards only the array.
	steam_fixture::write_file(imp.ini.toStdString(),
				  "[other]\nkey=1\n[games]\n1\\name=Old\n5\\name=Older\nsize=5\n");
	imp.welcome()->getSteamButton()->click();
	// Page index 2 is the game selection; the other tests return to index 1, the platform choice.
	ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 2; }))
		<< answers.messages.join("; ").toStdString();
	QTableWidget *t = imp.selection()->getGameTable();
	ASSERT_EQ(t->rowCount(), 3);

	// Rows 1 and 3 of three: entries 1 and 2, in table order.
	t->item(0, 2)->setCheckState(Qt::Checked);
	t->item(2, 2)->setCheckState(Qt::Checked);
	imp.selection()->getStartImportButton()->click();
	// After a successful write the window deletes itself, so the wait is for the QPointer to
	// become null.
	ASSERT_TRUE(settle([&] { return imp.w.isNull(); })) << "a finished import closes the window";
	EXPECT_EQ(writtenNames(imp.ini), (QStringList{"Charlie", "Bravo"}));
	QSettings ini(imp.ini, QSettings::IniFormat);
	// The earlier [other] group and the stale entries 1 and 5 are gone, so the file is rewritten
	// from nothing rather than merged.
	EXPECT_EQ(ini.childGroups(), QStringList{"games"});
	EXPECT_EQ(ini.value("games/size").toInt(), 2);
	EXPECT_EQ(ini.value("games/1/launcher").toString(),
		  "steam.exe -applaunch 3 -login \"pl ayer\" \"se cret\"");
	// The written executable is the canonical path that /bin/sh resolves to on the machine running
	// the test.
	EXPECT_EQ(ini.value("games/1/executable").toString(), "/usr/bin/dash");
	EXPECT_EQ(ini.value("games/1/icon").toString(), "");
	struct stat st;
	ASSERT_EQ(stat(imp.ini.toUtf8().constData(), &st), 0);
	// Only the owner may read or write the file, which matters because it can hold the Steam
	// password inside a launcher.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// No temporary or backup file remains beside out.ini after the write.
	EXPECT_EQ(QDir(imp.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.ini"});
	EXPECT_TRUE(answers.messages.isEmpty()) << answers.messages.join("; ").toStdString();
}

// The operator sorts the table by name; the ticked rows' own games are written.
TEST(ImporterController, ResortedTableWritesTheTickedGames)
{
	// No inputs are set, so the username dialog is cancelled and the launchers get no login.
	modal_answers answers;
	importer imp;
	imp.helper(threeGames);
	imp.welcome()->getSteamButton()->click();
	ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 2; }));
	QTableWidget *t = imp.selection()->getGameTable();
	// Sorting column 1 orders the rows Alpha, Bravo, Charlie. Ticking rows 0 and 2 must therefore
	// write Alpha and Charlie, not the games those rows held before the sort.
	t->sortItems(1, Qt::AscendingOrder);
	ASSERT_EQ(t->item(0, 1)->text(), "Alpha");
	t->item(0, 2)->setCheckState(Qt::Checked);
	t->item(2, 2)->setCheckState(Qt::Checked);
	imp.selection()->getStartImportButton()->click();
	ASSERT_TRUE(settle([&] { return imp.w.isNull(); }));
	EXPECT_EQ(writtenNames(imp.ini), (QStringList{"Alpha", "Charlie"}));
	QSettings ini(imp.ini, QSettings::IniFormat);
	EXPECT_EQ(ini.value("games/1/launcher").toString(), "steam.exe -applaunch 1")
		<< "the username dialog was cancelled: no login";
}

// Nothing ticked, or a file that cannot be written: a message, the buttons
// come back and the importer stays open.
TEST(ImporterController, ImportThatCannotHappenKeepsTheSelection)
{
	modal_answers answers;
	importer imp;
	imp.helper(threeGames);
	imp.welcome()->getSteamButton()->click();
	ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 2; }));
	SteamPage *page = imp.selection();
	auto buttonsBack = [&] {
		return page->getStartImportButton()->isEnabled() && page->getGoBackButton()->isEnabled() &&
		       page->getLabel()->text() == "Select Games or Apps to import:";
	};

	page->getStartImportButton()->click();
	ASSERT_TRUE(settle([&] { return !answers.messages.isEmpty(); }));
	EXPECT_EQ(answers.messages.takeFirst(), "Please select which game to import");
	EXPECT_TRUE(buttonsBack());
	// A refused import never creates the INI file.
	EXPECT_FALSE(QFile::exists(imp.ini));

	page->selectAllClicked();
	// One target is an existing folder and the other sits in a folder that does not exist; neither
	// can be written as a file.
	const QString unwritable[] = {imp.dir.path() + "/a-folder", imp.dir.path() + "/missing/out.ini"};
	QDir().mkpath(unwritable[0]);
	for (const QString &target : unwritable) {
		// init can be called again on the live window to change the target without rebuilding the
		// selection.
		imp.w->init({"brivak-importer", target});
		page->getStartImportButton()->click();
		ASSERT_TRUE(settle([&] { return !answers.messages.isEmpty(); }));
		EXPECT_TRUE(answers.messages.takeFirst().startsWith("The import file " + target +
								    " could not be written"));
		EXPECT_FALSE(imp.w.isNull());
		EXPECT_TRUE(buttonsBack());
	}
	EXPECT_TRUE(QFileInfo(unwritable[0]).isDir());
	// Neither failed target left a file behind, and the first target was never written either.
	EXPECT_EQ(QDir(imp.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});

	// Going back offers the platform choice again; a new import rebuilds the table.
	page->getGoBackButton()->click();
	ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 1; }));
	EXPECT_TRUE(imp.choiceOffered());
	imp.helper("found steam app begin\\r\\nOnly\\r\\n\\r\\ncmd\\r\\nfound steam app end\\r\\n");
	imp.welcome()->getSteamButton()->click();
	ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 2; }));
	// A single row shows the table was cleared and refilled from the new output rather than added
	// to.
	EXPECT_EQ(page->getGameTable()->rowCount(), 1);
	EXPECT_EQ(page->getGameTable()->item(0, 1)->text(), "Only");
}

// The helper's output comes in two reads, split at every byte of a name and
// of a program path made of two-, three- and four-byte characters: the game
// keeps both whole. The fixture helper prints the first part, waits for a
// line on its input (written once the first part was read), then the rest.
TEST(ImporterController, OutputSplitInsideACharacterStaysWhole)
{
	const QString name = QString::fromUtf8("\xc3\x84rger \xe6\x97\xa5\xf0\x9f\x8e\xae");
	QTemporaryDir games;
	// The game's folder carries the name, so the split test also crosses characters inside the
	// program path. The script is made executable so that its canonical path resolves.
	const QString exe = games.path() + "/" + name + "/game";
	steam_fixture::write_file(exe.toStdString(), "#!/bin/sh\n", true);
	const QByteArray listed = "found steam app begin\r\n" + name.toUtf8() + "\r\n" + exe.toUtf8() +
				  "\r\nsteam -applaunch 7\r\nfound steam app end\r\n";
	// Every split inside the name's bytes and inside the path's folder name.
	std::vector<int> splits;
	// Splits strictly inside each part: a name of N bytes gives N−1 positions and "/name/" gives
	// N+1, so there are 2N in all, which the assertion checks.
	for (const QByteArray &part : {name.toUtf8(), "/" + name.toUtf8() + "/"}) {
		int at = listed.indexOf(part);
		for (int i = 1; i < part.size(); i++)
			splits.push_back(at + i);
	}
	ASSERT_EQ(splits.size(), 2 * name.toUtf8().size());
	// Every split position gets a fresh importer and temporary folder, so no state carries between
	// runs.
	for (int split : splits) {
		modal_answers answers;
		importer imp;
		QString list = imp.dir.path() + "/list.txt";
		QFile f(list);
		ASSERT_TRUE(f.open(QIODevice::WriteOnly));
		f.write(listed);
		f.close();
		// head prints bytes 1 to split, read blocks until a line arrives, then tail prints from
		// byte split+1. For example, split 40 sends bytes 1 to 40 first and byte 41 onward
		// afterwards.
		steam_fixture::write_file((imp.probe.helperDir() + "liststeam").toStdString(),
					  "#!/bin/sh\nhead -c " + std::to_string(split) + " '" + list.toStdString() +
						  "'\nread line\ntail -c +" + std::to_string(split + 1) + " '" +
						  list.toStdString() + "'\n",
					  true);
		imp.welcome()->getSteamButton()->click();
		// Waiting until exactly the first part is buffered guarantees the second part arrives as a
		// separate read.
		ASSERT_TRUE(settle([&] { return imp.probe.output().size() == split; })) << split;
		// This line unblocks the script's read, releasing the rest of the output.
		imp.probe.helper()->write("go\n");
		ASSERT_TRUE(settle([&] { return imp.probe.center()->currentIndex() == 2; }))
			<< split << ": " << answers.messages.join("; ").toStdString();
		QTableWidget *t = imp.selection()->getGameTable();
		ASSERT_EQ(t->rowCount(), 1) << split;
		EXPECT_EQ(t->item(0, 1)->text(), name) << split;
		t->item(0, 2)->setCheckState(Qt::Checked);
		// selectedGames reflects the tick just made. QList::value returns null for an empty list,
		// which the next assertion catches.
		QObject *game = imp.probe.center()->selectedGames().value(0);
		ASSERT_NE(game, nullptr);
		EXPECT_EQ(game->property("executable").toString(), QFileInfo(exe).canonicalFilePath()) << split;
	}
}

// Where no games can be listed the operator is told and may choose again.
TEST(ImporterController, NoGamesReturnsToThePlatformChoice)
{
	struct case_ {
		const char *what;
		bool withPath, win10, store;
		const char *helper; // nullptr: none in the helper folder
		const char *message;
	};
	// Each case must show a message starting with the given text, then return to the platform
	// choice. A null helper means no liststeam script exists in the helper folder.
	const case_ cases[] = {
		{"records split by bare line feeds", true, false, false,
		 "found steam app begin\\nA\\n\\ncmd\\nfound steam app end\\n",
		 "No Game was found, please launch brivak as administrator"},
		{"a helper that cannot start", true, false, false, nullptr, "The game list could not be read: "},
		{"not Windows 10", true, false, true, nullptr, "Only Win10 App Store are supported"},
		{"no PowerShell here", true, true, true, nullptr, "The game list could not be read: "},
		{"no import file named", false, false, false, threeGames,
		 "No import file was named: start the importer with the path of the INI file to write."},
	};
	for (const case_ &c : cases) {
		modal_answers answers;
		importer imp(c.withPath);
		if (c.helper)
			imp.helper(c.helper);
		// Sets the platform's Windows 10 answer for this case. It is reset after the case so that
		// later cases and tests start from false.
		plat::sys_set_win10(c.win10);
		(c.store ? imp.welcome()->getWindowStoreButton() : imp.welcome()->getSteamButton())->click();
		ASSERT_TRUE(settle([&] { return !answers.messages.isEmpty(); })) << c.what;
		// Only the prefix is compared, because read errors append details after "could not be
		// read: ".
		EXPECT_TRUE(answers.messages[0].startsWith(c.message)) << c.what << ": " << answers.messages[0].toStdString();
		EXPECT_TRUE(settle([&] { return imp.choiceOffered(); })) << c.what;
		EXPECT_EQ(imp.probe.center()->currentIndex(), 1) << c.what;
		plat::sys_set_win10(false);
	}
}

} // namespace

LAUNCHER_QT_TEST_MAIN
