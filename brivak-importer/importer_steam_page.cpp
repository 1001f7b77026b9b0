/*
 * Provides the selection page: a sortable three-column table of icon, name and an Import check
 * box, with buttons that tick all rows, tick the highlighted rows or invert all ticks. addGame
 * appends a row and keeps the game in gameObjects, and selectedGames uses that list to filter the
 * ticked rows. Go Back deletes those games later and empties the list. Start Import disables
 * itself and Go Back and emits startImport, and resumeSelection enables them again.
 */
#include "importer_steam_page.h"

#include <QBoxLayout>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

namespace {

enum { IconColumn = 0, NameColumn = 1, ImportColumn = 2 };

/* The game a row belongs to rides on its Import item, so the row keeps its
 * game whichever way the table is sorted. */
const int GameRole = Qt::UserRole;

// The icon file comes first. Without one, the system icon of the executable is used, and the icon
// is empty when neither path is set, as for a Steam game, which carries no icon path.
QIcon gameIcon(const QObject *game)
{
	QString icon = game->property("icon").toString();
	if (!icon.isEmpty())
		return QIcon(QPixmap(icon));
	QString executable = game->property("executable").toString();
	if (executable.isEmpty())
		return QIcon();
	return QFileIconProvider().icon(QFileInfo(executable));
}

} // namespace

SteamPage::SteamPage(QWidget *parent) : BlankPage(parent)
{
	initUI();
}

void SteamPage::initUI()
{
	setStyleSheet("QTableWidget {background-color: transparent;}"
		      "QHeaderView::section {background-color: transparent;}"
		      "QHeaderView {background-color: transparent;}"
		      "QTableCornerButton::section {background-color: transparent;}");

	gameTable = new QTableWidget(0, 3, this);
	gameTable->setHorizontalHeaderLabels({tr("Icon"), tr("Name"), tr("Import")});
	gameTable->setShowGrid(false);
	// Clicking a header reorders the rows, which is why each row's game travels on its item and
	// not by its row index.
	gameTable->setSortingEnabled(true);
	gameTable->setSelectionBehavior(QAbstractItemView::SelectRows);
	gameTable->horizontalHeader()->setHighlightSections(false);
	gameTable->horizontalHeader()->setSectionResizeMode(IconColumn, QHeaderView::Fixed);
	gameTable->horizontalHeader()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
	gameTable->setColumnWidth(IconColumn, 100);
	gameTable->setColumnWidth(NameColumn, 400);
	gameTable->setColumnWidth(ImportColumn, 100);
	gameTable->setMinimumHeight(300);

	startImportButton = pageButton(tr("Start Import"));
	goBackButton = pageButton(tr("Go Back"));
	selectAllButton = pageButton(tr("Select All"));
	selectButton = pageButton(tr("Select"));
	unSelectButton = pageButton(tr("UnSelect"));
	label = new QLabel(tr("Select Games or Apps to import:"), this);

	auto *buttons = new QHBoxLayout();
	buttons->addStretch();
	buttons->addWidget(goBackButton);
	buttons->addSpacing(10);
	buttons->addWidget(selectAllButton);
	buttons->addSpacing(10);
	buttons->addWidget(selectButton);
	buttons->addSpacing(10);
	buttons->addWidget(unSelectButton);
	buttons->addSpacing(10);
	buttons->addWidget(startImportButton);
	buttons->addStretch();

	auto *layout = new QVBoxLayout(this);
	layout->setContentsMargins(10, 10, 10, 10);
	layout->addWidget(label);
	layout->addSpacing(10);
	layout->addWidget(gameTable);
	layout->addSpacing(10);
	layout->addLayout(buttons);

	connect(selectAllButton, SIGNAL(clicked()), this, SLOT(selectAllClicked()));
	connect(selectButton, SIGNAL(clicked()), this, SLOT(selectClicked()));
	connect(unSelectButton, SIGNAL(clicked()), this, SLOT(reverseSelectAllClicked()));
	connect(startImportButton, SIGNAL(clicked()), this, SLOT(onStartImport()));
	connect(goBackButton, SIGNAL(clicked()), this, SLOT(onGoBack()));
}

QPushButton *SteamPage::pageButton(const QString &text)
{
	auto *button = new QPushButton(text, this);
	// The shared object name lets the style sheet style all five page buttons alike.
	button->setObjectName("PageBtn");
	button->setEnabled(true);
	return button;
}

void SteamPage::addGame(QObject *game)
{
	gameObjects.append(game);
	/* A sorted table would move the row away while it is being filled. */
	gameTable->setSortingEnabled(false);
	// The row count follows gameObjects. After Go Back has emptied the list, the first new game
	// sets the count to 1, which drops the old rows and overwrites row 0.
	gameTable->setRowCount(gameObjects.size());
	int row = gameObjects.size() - 1;

	auto *name = new QTableWidgetItem(game->property("name").toString());
	name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
	gameTable->setItem(row, NameColumn, name);

	auto *icon = new QTableWidgetItem(gameIcon(game), QString());
	icon->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
	icon->setSizeHint(QSize(40, 40));
	gameTable->setIconSize(QSize(40, 40));
	gameTable->setItem(row, IconColumn, icon);

	auto *import = new QTableWidgetItem();
	import->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
	import->setCheckState(Qt::Unchecked);
	import->setData(GameRole, QVariant::fromValue(game));
	gameTable->setItem(row, ImportColumn, import);

	gameTable->setRowHeight(row, 50);
	// Turning sorting back on sorts again by the current sort column, so the finished row can move
	// at this point.
	gameTable->setSortingEnabled(true);
}

QList<QObject *> SteamPage::selectedGames() const
{
	QList<QObject *> games;
	for (int row = 0; row < gameTable->rowCount(); row++) {
		QTableWidgetItem *import = gameTable->item(row, ImportColumn);
		if (!import || import->checkState() != Qt::Checked)
			continue;
		/* Rows left from before Go Back belong to no game any more. */
		QObject *game = import->data(GameRole).value<QObject *>();
		if (gameObjects.contains(game))
			games.append(game);
	}
	return games;
}

void SteamPage::selectAllClicked()
{
	for (int row = 0; row < gameTable->rowCount(); row++)
		if (QTableWidgetItem *import = gameTable->item(row, ImportColumn))
			import->setCheckState(Qt::Checked);
}

void SteamPage::selectClicked()
{
	for (int row = 0; row < gameTable->rowCount(); row++) {
		QTableWidgetItem *import = gameTable->item(row, ImportColumn);
		// With whole-row selection, highlighting any cell of a row also selects its Import item,
		// so Select ticks every highlighted row.
		if (import && import->isSelected())
			import->setCheckState(Qt::Checked);
	}
}

void SteamPage::reverseSelectAllClicked()
{
	for (int row = 0; row < gameTable->rowCount(); row++)
		if (QTableWidgetItem *import = gameTable->item(row, ImportColumn))
			import->setCheckState(import->checkState() == Qt::Unchecked ? Qt::Checked
										   : Qt::Unchecked);
}

void SteamPage::onStartImport()
{
	// Both buttons stay disabled until resumeSelection, so a second click or a Go Back cannot run
	// while the import is under way.
	startImportButton->setEnabled(false);
	goBackButton->setEnabled(false);
	label->setText(tr("Now Importing"));
	emit startImport();
}

void SteamPage::resumeSelection()
{
	startImportButton->setEnabled(true);
	goBackButton->setEnabled(true);
	label->setText(tr("Select Games or Apps to import:"));
}

void SteamPage::onGoBack()
{
	/* Nobody else holds the games. */
	for (QObject *game : gameObjects)
		game->deleteLater();
	gameObjects.clear();
	emit goBack();
}

void SteamPage::setStatusText(const QString &text)
{
	label->setText(text);
}

// Overrides the base page's painting with nothing, so only the child widgets draw.
void SteamPage::paintEvent(QPaintEvent *) {}
