// Smaller runlib services: module loading by plain name only, directories, crash state.
#include "khosttestmain.h"
#include "khosttestruntime.h"

#include <khost/hostruntime.h>
#include <runlib/runlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

using khost::HostRuntime;

// The plug-in folder can come from a runtime setting or from an environment variable, and both
// outlive a single test. The tests therefore set what they need and rely on cleanup to clear both.
class TestRunlib : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    // Also runs when a test stopped early at a failed check, so no folder or variable is left for
    // the next one.
    void cleanup()
    {
        khosttest::runtime().setPluginDir(QString());
        qunsetenv("KPELLIX_PLUGIN_DIR");
    }

    void loadsModuleByName()
    {
        khosttest::runtime().setPluginDir(QStringLiteral(KHOST_TEST_PLUGIN_DIR));
        QCOMPARE(runlib::dirs::frameworks(QString(), nullptr),
                 QStringLiteral(KHOST_TEST_PLUGIN_DIR));
        QCOMPARE(runlib::dirs::getLibRelativePath(QStringLiteral("khosttestplugin"), QString()),
                 QStringLiteral("libkhosttestplugin.so"));
        void* handle = runlib::loadPluginModule(QStringLiteral("khosttestplugin"), QString());
        QVERIFY(handle);
        // The symbol is looked up by its plain name, so the plug-in has to export the function
        // with C linkage.
        auto answer = reinterpret_cast<int (*)()>(::dlsym(handle, "khostTestPluginAnswer"));
        QVERIFY(answer);
        // Called before dlclose, after which the pointer may no longer be used.
        QCOMPARE(answer(), 42);
        ::dlclose(handle);
        QVERIFY(!runlib::loadPluginModule(QStringLiteral("nosuchmodule"), QString()));
    }

    void rejectsPathLikeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent folder") << "../evil";
        QTest::newRow("nested parent") << "sub/../../evil";
        QTest::newRow("slash") << "sub/evil";
        QTest::newRow("absolute") << "/tmp/evil";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("empty") << "";
        QTest::newRow("space") << "evil mod";
        QTest::newRow("backslash") << "..\\evil";
        // The explicit length of 6 keeps "evil", the null and "x". Without it the text would end
        // at the null and become the acceptable name "evil".
        QTest::newRow("embedded null") << QString::fromUtf8("evil\0x", 6);
    }

    void rejectsPathLikeNames()
    {
        QFETCH(QString, name);
        // Lay out the plug-in folder so that the unchecked path would name a real module:
        // <dir>/plugins/lib../evil.so is then a loadable file.
        const QString plugins = m_dir.filePath(QStringLiteral("plugins"));
        // "../evil" with "lib" in front and ".so" behind is "lib../evil.so", which resolves only
        // if a folder named "lib.." exists.
        QVERIFY(QDir().mkpath(plugins + QStringLiteral("/lib..")));
        const QString source = QStringLiteral(KHOST_TEST_PLUGIN_DIR "/libkhosttestplugin.so");
        // The result is ignored on purpose: the rows share m_dir, and from the second row on the
        // copy fails because the target is already there. The check below covers both cases.
        QFile::copy(source, plugins + QStringLiteral("/lib../evil.so"));
        QVERIFY(QFileInfo::exists(plugins + QStringLiteral("/lib../evil.so")));
        khosttest::runtime().setPluginDir(plugins);
        QVERIFY(!runlib::loadPluginModule(name, QString()));
        QCOMPARE(runlib::dirs::getLibRelativePath(name, QString()), QString());
    }

    void frameworksFallbacks()
    {
        // The order matters: first the variable alone, then the setting while the variable is
        // still there, which shows that the setting wins, and last neither.
        qputenv("KPELLIX_PLUGIN_DIR", "/opt/from-env");
        QCOMPARE(runlib::dirs::frameworks(QString(), nullptr), QStringLiteral("/opt/from-env"));
        khosttest::runtime().setPluginDir(QStringLiteral("/opt/from-config"));
        QCOMPARE(runlib::dirs::frameworks(QString(), nullptr), QStringLiteral("/opt/from-config"));
        khosttest::runtime().setPluginDir(QString());
        qunsetenv("KPELLIX_PLUGIN_DIR");
        // Without either: the folder that holds libkhost.so.
        const QString dir = runlib::dirs::frameworks(QString(), nullptr);
        const QString libDir = qEnvironmentVariable("KPELLIX_LIB_DIR");
        // Compared only where the test environment names the folder. Canonical paths make a
        // symbolic link and its target count as equal.
        if (!libDir.isEmpty())
            QCOMPARE(QFileInfo(dir).canonicalFilePath(), QFileInfo(libDir).canonicalFilePath());
        QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(!QDir(dir)
                     .entryList({QStringLiteral(KPELLIX_TEST_RUNTIME_FILE "*")}, QDir::Files)
                     .isEmpty());
    }

    void crashState()
    {
        QCOMPARE(runlib::crashState("kpellix_crash_Name"), std::string());
        runlib::setCrashState("kpellix_crash_Name", "KOrlixSubscription");
        QCOMPARE(runlib::crashState("kpellix_crash_Name"), std::string("KOrlixSubscription"));
        // Storing an empty text reads back just like a name that was never set.
        runlib::setCrashState("kpellix_crash_Name", "");
        QCOMPARE(runlib::crashState("kpellix_crash_Name"), std::string());
    }
};

KPELLIX_HOST_TEST_MAIN(TestRunlib)
#include "tst_runlib.moc"
