// The real importer under Xvfb, driven as an operator would: the Steam
// platform, the login dialogs, the selection table (sorted by name) and
// the import; the ticked games land in the INI named on the command line.
// Once with a fixture lister, once with our Steam lister on a fixture
// Steam installation.
#include "../unit/launcher_qt_main.h"
#include "../unit/steam_fixture.h"
#include "brivak_importer_basic.h"
#include "helper_output.h"
#include "importer_center_window.h"
#include "importer_steam_page.h"
#include "importer_welcome_page.h"
#include "kit/ftitle_bar.h"
#include "x_driver.h"

#include <QAbstractAnimation>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>

#include <sys/stat.h>

namespace {

namespace xd = x_driver;

// The importer's window laid out in this process (never mapped) at the
// size of the real one, to tell where its widgets are.
struct layout_copy {
	BrivakImporterBasic w;
	CenterWindow *center = w.getCenterWindow();
	layout_copy(int width, int height)
	{
		w.setAttribute(Qt::WA_DontShowOnScreen);
		w.show();
		w.resize(width, height);
		QApplication::processEvents();
	}
	QPoint centre(QWidget *widget) { return widget->mapTo(&w, widget->rect().center()); }
	// The selection page holding these games.
	void select(const QString &listerOutput)
	{
		ParseGameRecords(SplitHelperLines(listerOutput), QString(), {},
				 [&](QObject *game) { center->addGame(game); });
		// As the real one: the window grows to the page's row. The page
		// change's slide is over at once here.
		center->switchToImport();
		for (QAbstractAnimation *slide : w.findChildren<QAbstractAnimation *>())
			slide->setCurrentTime(slide->totalDuration());
		QApplication::processEvents();
	}
	QRect rect(QWidget *widget) { return QRect(widget->mapTo(&w, QPoint(0, 0)), widget->size()); }
	QTableWidget *table() { return center->getSteamPage()->getGameTable(); }
	QRect cell(int row, int column = 1)
	{
		QRect r = table()->visualItemRect(table()->item(row, column));
		return QRect(table()->viewport()->mapTo(&w, r.topLeft()), r.size());
	}
	QPoint row(int row) { return cell(row).center(); }
	QPoint nameHeader()
	{
		QHeaderView *h = table()->horizontalHeader();
		return h->viewport()->mapTo(
			&w, QPoint(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, h->height() / 2));
	}
};

struct session {
	xd::rect r;
	// The real window has grown from `before` to its page's row, as the
	// copy did. The fonts of its language may lay the row out a few pixels
	// apart from the copy's, which no one would see: the copy then takes the
	// real size, so that it tells where the widgets are on screen (the
	// buttons' own checks tell whether the row shows whole).
	bool grown(const xd::rect &before, layout_copy &copy)
	{
		xd::main_window("Brivak Importer", &r);
		bool wider = copy.w.width() > before.w, taller = copy.w.height() > before.h;
		if (r.w < before.w || r.h < before.h || (wider && r.w == before.w) ||
		    (taller && r.h == before.h))
			return false;
		copy.w.resize(r.w, r.h);
		QApplication::processEvents();
		return true;
	}
	std::vector<uint8_t> grab(QRect at) { return xd::grab({r.x + at.x(), r.y + at.y(), at.width(), at.height()}); }
	void click(QPoint at, const std::string &modifier = "") { xd::click(r.x + at.x(), r.y + at.y(), modifier); }
	// What differed at the last look at the whole window, for the report.
	std::string differs;
	// Whether this part of the window shows as the copy draws it.
	bool asDrawn(layout_copy &copy, QRect at)
	{
		QImage drawn = copy.w.grab(at).toImage().convertToFormat(QImage::Format_RGB888);
		std::vector<uint8_t> seen = grab(at);
		if (seen.size() != (size_t)drawn.width() * drawn.height() * 3) {
			differs = "no picture of the window";
			return false;
		}
		// A pixel is as drawn when each colour is within 2 of the copy's. A
		// window that grew in steps can keep the seam of its two paints in
		// its borders (a line's end one unit paler in one colour, seen on a
		// loaded machine), which no one can see; anything out of place
		// differs by far more.
		auto near = [](const uint8_t *a, const uint8_t *b) {
			return abs(a[0] - b[0]) <= 2 && abs(a[1] - b[1]) <= 2 && abs(a[2] - b[2]) <= 2;
		};
		QRect off;
		for (int y = 0; y < drawn.height(); y++)
			for (int x = 0; x < drawn.width(); x++)
				if (!near(drawn.constScanLine(y) + x * 3, seen.data() + ((size_t)y * drawn.width() + x) * 3))
					off |= QRect(x, y, 1, 1);
		differs = off.isEmpty() ? "" : "pixels differ within " + std::to_string(off.x()) + "," +
							std::to_string(off.y()) + " " + std::to_string(off.width()) +
							"x" + std::to_string(off.height());
		return off.isEmpty();
	}
	// The selection page is in place. A picture of the platform page
	// slides out over it to the left when the page changes, and takes the
	// clicks until it has gone; the picture is see-through but where that
	// page had something drawn (the Steam button, hovered). So: the first
	// game's name is drawn in its cell, and the whole window shows as the
	// copy draws it, the pointer hovering nothing.
	bool selectionShown(layout_copy &copy)
	{
		std::vector<uint8_t> text = grab(copy.cell(0));
		size_t dark = 0;
		for (size_t i = 0; i + 2 < text.size(); i += 3)
			dark += text[i] + text[i + 1] + text[i + 2] < 240;
		// A name is a few hundred pixels; the platform page puts thousands
		// of dark ones there (its button backgrounds), or none.
		if (dark < 20 || dark > 1000)
			return false;
		// The window may have moved or grown again since: the copy follows.
		xd::rect now;
		if (!xd::main_window("Brivak Importer", &now))
			return false;
		if (now.w != r.w || now.h != r.h) {
			copy.w.resize(now.w, now.h);
			QApplication::processEvents();
		}
		r = now;
		xd::move(r.x + 2, r.y + r.h - 2);
		return asDrawn(copy, QRect(0, 0, r.w, r.h));
	}
	// Answers an input dialog titled `title`: `text` and Return, or Escape.
	bool answer(const std::string &title, const std::string &text, bool confirm)
	{
		xd::rect dr;
		unsigned long dialog = 0;
		if (!eventually([&] { return (dialog = xd::main_window(title, &dr, 50)) != 0; }))
			return false;
		if (!xd::type_into(dialog, text))
			return false;
		xd::key(confirm ? "Return" : "Escape");
		return eventually([&] { return xd::main_window(title, &dr, 50) == 0; });
	}
};

QStringList written(const QString &path, const char *key)
{
	QSettings ini(path, QSettings::IniFormat);
	QStringList values;
	int n = ini.beginReadArray("games");
	for (int i = 0; i < n; i++) {
		ini.setArrayIndex(i);
		values << ini.value(key).toString();
	}
	ini.endArray();
	return values;
}

TEST(ImporterWindow, FixtureListerTickedGamesLandInTheIni)
{
	QTemporaryDir dir;
	std::string root = dir.path().toStdString();
	// The program's own place decides where its helper folder is.
	std::string exe = root + "/bin/64bit/brivak-importer";
	steam_fixture::write_file(exe, "", true);
	ASSERT_TRUE(QFile::remove(QString::fromStdString(exe)));
	ASSERT_TRUE(QFile::copy(BRIVAK_IMPORTER_EXE, QString::fromStdString(exe)));
	const std::string listed =
		"found steam app begin\r\nCharlie\r\n/bin/sh\r\nC:\\\\Steam\\\\steam.exe -applaunch 3\r\nfound steam app end\r\n"
		"junk\r\nfound steam app begin\r\nAlpha\r\n\r\nC:\\\\Steam\\\\steam.exe -applaunch 1\r\nfound steam app end\r\n"
		"found steam app begin\r\nBravo\r\n\r\nC:\\\\Steam\\\\steam.exe -applaunch 2\r\nfound steam app end\r\n";
	std::string printed;
	for (char c : listed)
		printed += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
	steam_fixture::write_file(root + "/data/brivak-importer/dep/liststeam",
				  "#!/bin/sh\nprintf '" + printed + "'\n", true);
	QString ini = dir.path() + "/out.ini";

	// Chinese asked for, but this copy has no translation file: English.
	xd::child importer;
	ASSERT_TRUE(importer.start({exe, ini.toStdString()}, root + "/bin/64bit", false,
				   {"LC_ALL=zh_CN.UTF-8", "LANG=zh_CN.UTF-8"}));
	session s;
	ASSERT_TRUE(eventually([&] { return xd::main_window("Brivak Importer", &s.r) != 0; }));
	layout_copy copy(s.r.w, s.r.h);

	// The tool buttons (platforms, title bar, logo) show the page's blue
	// around their icons, not black.
	FTitleBar *bar = copy.w.getTitleBar();
	for (QWidget *button : {(QWidget *)copy.center->getWelcomePage()->getWindowStoreButton(),
				(QWidget *)copy.center->getWelcomePage()->getSteamButton(),
				(QWidget *)bar->getLogoButton(), (QWidget *)bar->getMinButton(),
				(QWidget *)bar->getMaxButton(), (QWidget *)bar->getCloseButton()}) {
		std::vector<uint8_t> shot;
		ASSERT_TRUE(eventually([&] {
			xd::move(s.r.x + s.r.w / 2, s.r.y + s.r.h - 5);
			shot = s.grab(copy.rect(button));
			return !shot.empty() && xd::count_colour(shot, 29, 130, 188) * 3 > shot.size() / 3;
		})) << "blue pixels: " << xd::count_colour(shot, 29, 130, 188) << " of " << shot.size() / 3;
		EXPECT_EQ(xd::count_colour(shot, 0, 0, 0), 0u);
	}

	s.click(copy.centre(copy.center->getWelcomePage()->getSteamButton()));
	ASSERT_TRUE(s.answer("Steam Username", "player", true));
	ASSERT_TRUE(s.answer("Steam Password", "pw", true));
	const xd::rect start = s.r;
	copy.select(QString::fromStdString(listed));
	ASSERT_TRUE(eventually([&] { return s.grown(start, copy); }))
		<< "the window grows to the row: " << s.r.w << "x" << s.r.h << ", the page needs "
		<< copy.w.width() << "x" << copy.w.height();
	ASSERT_TRUE(eventually([&] { return s.selectionShown(copy); })) << "the selection page follows: " << s.differs;

	// The row's five buttons side by side, inside the window, each with its
	// white text on screen.
	SteamPage *page = copy.center->getSteamPage();
	QList<QPushButton *> row = {page->getGoBackButton(), page->getSelectAllButton(), page->getSelectButton(),
				    page->getUnSelectButton(), page->getStartImportButton()};
	for (int i = 0; i < row.size(); i++) {
		QRect at = copy.rect(row[i]);
		EXPECT_TRUE(QRect(0, 0, s.r.w, s.r.h).contains(at)) << i;
		if (i > 0)
			EXPECT_LT(copy.rect(row[i - 1]).right(), at.left()) << i;
		EXPECT_GT(xd::count_colour(s.grab(at), 255, 255, 255), 100u) << i;
	}

	// Sorted by name: Alpha, Bravo, Charlie. Rows 1 and 3 highlighted, Select, Start Import.
	s.click(copy.nameHeader());
	copy.table()->sortItems(1, Qt::AscendingOrder);
	s.click(copy.row(0));
	s.click(copy.row(2), "ctrl");
	// The Import boxes of the highlighted rows change on screen with Select;
	// the other one stays.
	auto box = [&](int row) {
		QTableWidgetItem *item = copy.table()->item(row, 2);
		QRect r = copy.table()->visualItemRect(item);
		return s.grab(QRect(copy.table()->viewport()->mapTo(&copy.w, r.topLeft()), r.size()));
	};
	xd::move(s.r.x + 2, s.r.y + s.r.h - 2);
	std::vector<uint8_t> before[3] = {box(0), box(1), box(2)};
	s.click(copy.centre(copy.center->getSteamPage()->getSelectButton()));
	xd::move(s.r.x + 2, s.r.y + s.r.h - 2);
	for (int row : {0, 2})
		EXPECT_TRUE(eventually([&] {
			return xd::count_colour(box(row), 255, 255, 255) >
			       xd::count_colour(before[row], 255, 255, 255) + 100;
		})) << "row " << row << " shows its tick";
	EXPECT_TRUE(box(1) == before[1]) << "row 2 was not ticked";
	s.click(copy.centre(copy.center->getSteamPage()->getStartImportButton()));
	EXPECT_EQ(importer.wait_exit(20), 0) << "the import ends the importer";

	EXPECT_EQ(written(ini, "name"), (QStringList{"Alpha", "Charlie"}));
	EXPECT_EQ(written(ini, "launcher"),
		  (QStringList{"C:\\Steam\\steam.exe -applaunch 1 -login player pw",
			       "C:\\Steam\\steam.exe -applaunch 3 -login player pw"}));
	EXPECT_EQ(written(ini, "executable"), (QStringList{"", "/usr/bin/dash"}));
	struct stat st;
	ASSERT_EQ(stat(ini.toUtf8().constData(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ImporterWindow, SteamListerOnAFixtureInstallation)
{
	QTemporaryDir dir;
	std::string home = dir.path().toStdString();
	std::string listed = steam_fixture::make(home);
	QString ini = dir.path() + "/out.ini";

	xd::child importer;
	ASSERT_TRUE(importer.start({BRIVAK_IMPORTER_EXE, ini.toStdString()}, BRIVAK_IMPORTER_DIR, false,
				   {"HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin"}));
	session s;
	ASSERT_TRUE(eventually([&] { return xd::main_window("Brivak Importer", &s.r) != 0; }));
	layout_copy copy(s.r.w, s.r.h);
	s.click(copy.centre(copy.center->getWelcomePage()->getSteamButton()));
	ASSERT_TRUE(s.answer("Steam Username", "", false)) << "no login";
	const xd::rect start = s.r;
	copy.select(QString::fromStdString(listed));
	ASSERT_TRUE(eventually([&] { return s.grown(start, copy); }));
	ASSERT_TRUE(eventually([&] { return s.selectionShown(copy); })) << "the selection page follows: " << s.differs;

	s.click(copy.centre(copy.center->getSteamPage()->getSelectAllButton()));
	s.click(copy.centre(copy.center->getSteamPage()->getStartImportButton()));
	EXPECT_EQ(importer.wait_exit(20), 0);

	std::string steam = home + "/.local/share/Steam/steamapps/common/";
	EXPECT_EQ(written(ini, "name"), (QStringList{"Portal", "Tool", "Half \"Life\""}));
	EXPECT_EQ(written(ini, "executable"),
		  (QStringList{QString::fromStdString(steam + "Portal/portal"), "",
			       QString::fromStdString(home + "/Games/Second Library/steamapps/common/HL/hl2.exe")}));
	QString launch = QString::fromStdString(home + "/bin/steam -applaunch ");
	EXPECT_EQ(written(ini, "launcher"), (QStringList{launch + "400", launch + "620", launch + "70"}));
}

// With a Chinese system language the translation beside the program is
// used; Escape closes the window, which ends the importer.
TEST(ImporterWindow, ChineseTranslationAndEscapeEnds)
{
	xd::child importer;
	ASSERT_TRUE(importer.start({BRIVAK_IMPORTER_EXE}, BRIVAK_IMPORTER_DIR, false,
				   {"LC_ALL=zh_CN.UTF-8", "LANG=zh_CN.UTF-8"}));
	unsigned long window = 0;
	ASSERT_TRUE(eventually([&] { return (window = xd::main_window("Brivak")) != 0; }));
	EXPECT_EQ(xd::title(window), "Brivak 导入器");
	ASSERT_TRUE(xd::focus(window));
	xd::key("Escape");
	EXPECT_EQ(importer.wait_exit(20), 0);
}

} // namespace

LAUNCHER_QT_TEST_MAIN
