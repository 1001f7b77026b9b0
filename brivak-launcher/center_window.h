/* CenterWindow: the launcher's page stack: page 0 blank, 1 welcome,
 * 2 Steam. Only the page shown counts down. */
#pragma once

#include "kit/fcenter_window.h"

class BlankPage;
class SteamPage;
class WelcomePage;

class CenterWindow : public FCenterWindow {
	Q_OBJECT
public:
	explicit CenterWindow(QWidget *parent = nullptr);
	~CenterWindow() override;

	void showWelcomePage();
	void showSteamPage(bool localAccountEnabled);
	void setStatusText(const QString &text);
	void navigateIntroUrl(const QString &url);
	void setCloudSaveEnabled(bool enabled, const QString &reason);
	void setPerfectSaveEnabled(bool enabled);

	/* The pointers are owned by the page stack; callers must not delete them. */
	WelcomePage *getWelcomePage() const { return welcomePage; }
	SteamPage *getSteamPage() const { return steamPage; }

signals:
	/* initPages connects the pages' own signals to these, so the pages' choices arrive here. */
	void switchToCloudSave();
	void switchToPerfectSave();
	void switchToLaunch();
	void switchToLaunchOwnAccount();

private:
	void initPages();
	BlankPage *currentChoicePage() const;

	/* Set once by initPages from the constructor. */
	WelcomePage *welcomePage = nullptr;
	SteamPage *steamPage = nullptr;
};
