<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Brivak Launcher</source>
        <translation>Brivak 启动器</translation>
    </message>
</context>
<context>
    <name>BrivakLauncherBasic</name>
    <message>
        <source>Brivak launcher</source>
        <translation>Brivak 启动器</translation>
    </message>
    <message>
        <source>Cloud save is not available</source>
        <translation>云存档不可用</translation>
    </message>
    <message>
        <source>Cloud save is not available: the account&apos;s name or password holds a blank or a double quote</source>
        <translation>云存档不可用：账号的用户名或密码含有空白或双引号</translation>
    </message>
    <message>
        <source>Game quitted</source>
        <translation>游戏已退出</translation>
    </message>
    <message>
        <source>Failed to load cloud save</source>
        <translation>云存档加载失败</translation>
    </message>
    <message>
        <source>Cloud save load finish, game is now launching...</source>
        <translation>云存档加载完成，游戏正在启动...</translation>
    </message>
    <message>
        <source>Syncing cloud save:</source>
        <translation>正在同步云存档：</translation>
    </message>
</context>
<context>
    <name>FTitleBar</name>
    <message>
        <source>Title</source>
        <translation>标题</translation>
    </message>
</context>
<context>
    <name>CenterWindow</name>
    <message>
        <source>Blank</source>
        <translation>空白</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>欢迎</translation>
    </message>
    <message>
        <source>Steam</source>
        <translation>Steam</translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <source>Select launch options(cloud save will sync after game quit):</source>
        <translation>选择启动方式（云存档将在游戏退出后同步）：</translation>
    </message>
    <message>
        <source>Launch Now</source>
        <translation>立即启动</translation>
    </message>
    <message>
        <source>Load Cloud Save </source>
        <translation>加载云存档 </translation>
    </message>
    <message>
        <source>Load Perfect Save</source>
        <translation>加载完美存档</translation>
    </message>
    <message>
        <source>Launching</source>
        <translation>正在启动</translation>
    </message>
    <message>
        <source>Now Launching...</source>
        <translation>正在启动...</translation>
    </message>
    <message>
        <source>Launched</source>
        <translation>已启动</translation>
    </message>
    <message>
        <source>Now syncing cloud save...</source>
        <translation>正在同步云存档...</translation>
    </message>
    <message>
        <source>Sync started</source>
        <translation>同步已开始</translation>
    </message>
    <message>
        <source>Now downloading perfect save... </source>
        <translation>正在下载完美存档... </translation>
    </message>
    <message>
        <source>Download started</source>
        <translation>下载已开始</translation>
    </message>
</context>
<context>
    <name>SteamPage</name>
    <message>
        <source>Select stream account to login with:</source>
        <translation>选择要登录的 Steam 账号：</translation>
    </message>
    <message>
        <source>Use local account</source>
        <translation>使用本机账号</translation>
    </message>
    <message>
        <source>Use your own account</source>
        <translation>使用你自己的账号</translation>
    </message>
    <message>
        <source>No local account</source>
        <translation>没有本机账号</translation>
    </message>
    <message>
        <source>Steam is launching, and will login into local account automatically...</source>
        <translation>Steam 正在启动，将自动登录本机账号...</translation>
    </message>
    <message>
        <source>Steam is launching, please use soft keyboard to login into your own account...</source>
        <translation>Steam 正在启动，请使用软键盘登录你自己的账号...</translation>
    </message>
</context>
</TS>
