<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Brivak Importer</source>
        <translation>Brivak 导入器</translation>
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
        <source>Select Platform to import:</source>
        <translation>选择要导入的平台：</translation>
    </message>
    <message>
        <source>Reading Game Database, please wait for a while...</source>
        <translation>正在读取游戏数据库，请稍候...</translation>
    </message>
</context>
<context>
    <name>SteamPage</name>
    <message>
        <source>Icon</source>
        <translation>图标</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>导入</translation>
    </message>
    <message>
        <source>Start Import</source>
        <translation>开始导入</translation>
    </message>
    <message>
        <source>Go Back</source>
        <translation>返回</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>全选</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>选择</translation>
    </message>
    <message>
        <source>UnSelect</source>
        <translation>反选</translation>
    </message>
    <message>
        <source>Select Games or Apps to import:</source>
        <translation>选择要导入的游戏或应用：</translation>
    </message>
    <message>
        <source>Now Importing</source>
        <translation>正在导入</translation>
    </message>
</context>
<context>
    <name>BrivakImporterBasic</name>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>Only Win10 App Store are supported</source>
        <translation>仅支持 Win10 应用商店</translation>
    </message>
    <message>
        <source>Steam Username</source>
        <translation>Steam 用户名</translation>
    </message>
    <message>
        <source>Input Steam Username</source>
        <translation>输入 Steam 用户名</translation>
    </message>
    <message>
        <source>Steam Password</source>
        <translation>Steam 密码</translation>
    </message>
    <message>
        <source>Input Steam Password</source>
        <translation>输入 Steam 密码</translation>
    </message>
    <message>
        <source>No Game was found, please launch brivak as administrator</source>
        <translation>未找到游戏，请以管理员身份运行 brivak</translation>
    </message>
    <message>
        <source>Please select which game to import</source>
        <translation>请选择要导入的游戏</translation>
    </message>
    <message>
        <source>The game list could not be read: %1</source>
        <translation>无法读取游戏列表：%1</translation>
    </message>
    <message>
        <source>No import file was named: start the importer with the path of the INI file to write.</source>
        <translation>未指定导入文件：请以要写入的 INI 文件路径启动导入器。</translation>
    </message>
    <message>
        <source>The import file %1 could not be written: %2</source>
        <translation>无法写入导入文件 %1：%2</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>No import file was named.</source>
        <translation>未指定导入文件。</translation>
    </message>
    <message>
        <source>The settings could not be written.</source>
        <translation>无法写入设置。</translation>
    </message>
</context>
</TS>
