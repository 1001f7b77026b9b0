/*
 * Controls one launch of a game from the launcher's main window. The constructor connects the
 * centre pages' launch choices to the launch slots, reads launcher.ini, opens the window-message
 * channel and sets a wait cursor with a two-second timer. init reads the game's INI into paths and
 * commands. With cloud save supported and a token given, it also makes private save folders and
 * starts a sharing check on a thread. The check's answer reaches tokenLoadFinished, which turns
 * cloud save on or off.
 */
#include "brivak_launcher_basic.h"

#include "center_window.h"
#include "cmdline.h"
#include "kit/ftitle_bar.h"
#include "remote_text_thread.h"
#include "server_host_config.h"
#include "win.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <sys/random.h>

namespace {

/* Replacements of one expansion: enough for nested references, finite for
 * a variable that names itself. */
const int kMaxExpansions = 32;

} // namespace

BrivakLauncherBasic::BrivakLauncherBasic(QWidget *parent) : BrivakMainWindow(parent)
{
	centerWindow->showWelcomePage();
	connect(centerWindow, SIGNAL(switchToLaunch()), this, SLOT(launchGame()));
	connect(centerWindow, SIGNAL(switchToLaunchOwnAccount()), this, SLOT(launchGameOwnAccount()));
	connect(centerWindow, SIGNAL(switchToCloudSave()), this, SLOT(syncAndlaunchGame()));
	connect(centerWindow, SIGNAL(switchToPerfectSave()), this, SLOT(downloadAndlaunchGame()));
	// Missing keys fall back to the built-in host and word.
	QSettings settings(dataDir() + "launcher.ini", QSettings::IniFormat);
	webdavHost = settings.value("webdav_host", BRIVAK_WEBDAV_HOST).toString();
	ownAccountWord = settings.value("own_account_word", "tolva").toString();
	listenForWindowMessages();
	QGuiApplication::setOverrideCursor(Qt::WaitCursor);
	swapCursorTimer = new QTimer();
	swapCursorTimer->setTimerType(Qt::VeryCoarseTimer);
	connect(swapCursorTimer, SIGNAL(timeout()), this, SLOT(onSwapCursorTimer()));
	swapCursorTimer->start(2000);
}

BrivakLauncherBasic::~BrivakLauncherBasic()
{
	// Delivers events still queued for this window before its members are torn down.
	QCoreApplication::sendPostedEvents(this, 0);
	removeNetrc();
	if (messageFd >= 0)
		plat::win_msg_close(messageFd);
	delete swapCursorTimer;
	// Both timers were made without a parent, so the window deletes them here.
	delete gameCheckTimer;
}

bool BrivakLauncherBasic::isSafeSegment(const QString &text)
{
	return !text.isEmpty() && text != "." && text != ".." && !text.contains('/') &&
	       !text.contains('\\') && !text.contains(QChar(0));
}

bool BrivakLauncherBasic::init(const QStringList &arguments)
{
	// arguments[0] is the program itself.
	if (arguments.size() < 2)
		return false;
	QSettings ini(arguments[1], QSettings::IniFormat);

	getTitleBar()->setTitleLabel(ini.value("/info/name").toString() + tr("Brivak launcher"));
	appId = ini.value("/info/appid").toString();
	iniDir = QFileInfo(arguments[1]).dir().path();
	exePath = ini.value("/info/exe_path").toString();
	launcherCmd = ini.value("/info/launcher_cmd").toString();
	if (launcherCmd.contains("Steam.exe", Qt::CaseInsensitive)) {
		std::vector<std::string> args = plat::cmdline_split(launcherCmd.toStdString());
		if (!args.empty()) {
			bool available = false;
			// Login counts only when -login has at least two arguments after it. "Steam.exe -login
			// a b" gives i 1 of 4, so it counts; "Steam.exe -login a" does not.
			for (size_t i = 0; i < args.size(); i++)
				if (QString::fromStdString(args[i]).compare("-login", Qt::CaseInsensitive) == 0 &&
				    args.size() - i >= 3)
					available = true;
			centerWindow->showSteamPage(available);
		}
	}
	QString iconPath = ini.value("/info/icon_path").toString();
	if (!iconPath.isEmpty())
		getTitleBar()->setLogoButton(iconPath.toUtf8().constData());
	QString introUrl = ini.value("/cloud_save/intro_url").toString();
	if (!introUrl.isEmpty())
		centerWindow->navigateIntroUrl(introUrl);

	// Without cloud support or a token, only the basic fields are set, and the cloud fields stay
	// empty.
	if (!ini.value("/cloud_save/supported").toBool() || arguments.size() < 3)
		return true;
	token = arguments[2];
	perfectSaveUrl = ini.value("/cloud_save/perfect_save_url").toString();
	patchUrl = ini.value("/cloud_save/patch_url").toString();
	launcherCmdOverride = ini.value("/cloud_save/launcher_cmd_overide").toString();
	extraExeName = ini.value("/cloud_save/extra_exe_name").toString();
	filePattern = ini.value("/cloud_save/file_pattern").toString();
	cloudDir = ini.value("/cloud_save/cloud_dir").toString();
	localDir = expandPathVariables(ini.value("/cloud_save/local_dir").toString());

	/* appid names folders: only as one plain folder name, else no save
	 * folders at all. */
	QString temp = PrivateTempDir();
	if (isSafeSegment(appId) && !temp.isEmpty()) {
		// E.g. appid 570 gives <temp>/brivak_cloud_save/backup/570/.
		cloudBackupDir = temp + "/brivak_cloud_save/backup/" + appId + "/";
		localBackupDir = temp + "/brivak_local_save/backup/" + appId + "/";
		localSaveArchive = temp + "/brivak_local_save/backup/" + appId + ".zip";
		localCacheDir = temp + "/brivak_local_save/cache/" + appId + "/";
	} else {
		qWarning("init: no private folder, or the game's appid cannot name a folder; no save folders");
	}

	if (!cloudDir.isEmpty())
		startSharingCheck();
	if (!perfectSaveUrl.isEmpty())
		centerWindow->setPerfectSaveEnabled(true);
	// buildLauncerCmd changes launcherCmd only when the INI left it empty.
	if (!launcherCmdOverride.isEmpty())
		buildLauncerCmd();
	return true;
}

QString BrivakLauncherBasic::sharingCheckUrl(const QString &webHost, const QString &token,
					     unsigned long long nonce)
{
	// The token is percent-encoded, so "a b&c" becomes a%20b%26c; the host is put in as it is.
	return QString::asprintf("https://%s/api/sharing/check/?token=%s&nonce=%llu&cloud_auth=1",
				 webHost.toUtf8().constData(),
				 QUrl::toPercentEncoding(token).constData(), nonce);
}

unsigned long long BrivakLauncherBasic::sharingCheckNonce()
{
	uint16_t r[2] = {0, 0};
	if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r)
		r[0] = r[1] = 0;
	// Each value is masked to 0..32767, so the product is at most 32767 * 32767 = 1073676289. A
	// failed getrandom gives 0.
	return (unsigned long long)(r[0] & 0x7FFF) * (r[1] & 0x7FFF);
}

void BrivakLauncherBasic::startSharingCheck()
{
	QString url = sharingCheckUrl(GetServerHostConfig().web_host, token, sharingCheckNonce());
	auto *thread = new RemoteTextThread(url.toStdString(), std::string(), std::string(), false);
	// Connected before start, so an early answer cannot be missed.
	connect(thread, &RemoteTextThread::Result, this, &BrivakLauncherBasic::tokenLoadFinished);
	thread->start(QThread::InheritPriority);
}

bool BrivakLauncherBasic::syncCanUse(const QString &user, const QString &password)
{
	static const QRegularExpression unusable("[\\s\"]");
	return !user.contains(unusable) && !password.contains(unusable);
}

void BrivakLauncherBasic::tokenLoadFinished(QString text, QString)
{
	if (text.isEmpty())
		return;
	if (launchChosen) {
		qWarning("tokenLoadFinished: the answer came after the launch choice; no cloud load is offered");
		return;
	}
	QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
	if (!doc.isObject())
		return;
	QString auth = doc.object().value("cloud_auth").toString();
	if (auth.isEmpty())
		return;
	// KeepEmptyParts makes "user:" two parts with an empty password; "a:b:c" has three parts and
	// is not taken as an account.
	QStringList parts = auth.split(':', Qt::KeepEmptyParts);
	if (parts.size() == 2 && isSafeSegment(parts[0])) {
		if (!syncCanUse(parts[0], parts[1])) {
			qWarning("tokenLoadFinished: the cloud account holds white space or a double quote");
			centerWindow->setCloudSaveEnabled(
				false, tr("Cloud save is not available: the account's name or password "
					  "holds a blank or a double quote"));
			return;
		}
		cloudUser = parts[0];
		cloudPassword = parts[1];
		// The cache folder is set only when appId can name a folder.
		if (isSafeSegment(appId))
			cloudCacheDir = PrivateTempDir() + "/brivak_cloud_save/cache/" + appId + "/" +
					cloudUser + "/";
		centerWindow->setCloudSaveEnabled(true, "");
		return;
	}
	/* A text with a colon may carry a password: it is not shown. */
	if (auth.contains(':'))
		centerWindow->setCloudSaveEnabled(false, tr("Cloud save is not available"));
	else
		centerWindow->setCloudSaveEnabled(false, auth);
}

void BrivakLauncherBasic::buildLauncerCmd()
{
	if (!launcherCmd.isEmpty())
		return;
	std::vector<std::string> args = plat::cmdline_split(launcherCmdOverride.toStdString());
	QString text;
	bool found = false;
	for (size_t i = 0; i < args.size(); i++) {
		QString arg = QString::fromStdString(args[i]);
		if (i == 0) {
			// Only the first argument is expanded, and it is used only if it exists; the rest are
			// appended unchanged, each followed by a space. "%WorkingDir%/g.exe -x" gives
			// "\"/dir/g.exe\" -x ". If the program is missing, launcherCmd keeps its value.
			QString program = expandPathVariables(arg);
			if (!program.isEmpty() && QFileInfo::exists(program)) {
				text += "\"" + program + "\"";
				found = true;
			}
		} else {
			text += arg;
		}
		text += " ";
	}
	if (found)
		launcherCmd = text;
}

QString BrivakLauncherBasic::expandPathVariables(const QString &path)
{
	static const QRegularExpression reference("%([A-Za-z0-9_]+)%");
	QString text = path;
	QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
	for (int replaced = 0; replaced < kMaxExpansions; replaced++) {
		QRegularExpressionMatch match = reference.match(text);
		if (!match.hasMatch())
			break;
		QString name = match.captured(1);
		// WorkingDir, in any case, is answered with the folder of exePath instead of the
		// environment.
		QString value = name.compare("WorkingDir", Qt::CaseInsensitive) == 0
					? QFileInfo(exePath).dir().path()
					: env.value(name);
		// An unknown or empty variable stops the loop and stays in the text as it is.
		if (value.isEmpty())
			break;
		// Each turn searches again from the start, so a value holding %X% is expanded next. A=%A%
		// stops after kMaxExpansions turns.
		text.replace(match.capturedStart(), match.capturedLength(), value);
	}
	// Resolves symlinks and "..", and gives an empty string when nothing exists at the path.
	return QFileInfo(text).canonicalFilePath();
}
