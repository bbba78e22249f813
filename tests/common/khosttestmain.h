// main() for tests that need a host runtime: the test runs inside a KCoreApplication
// opened on a fresh temporary host home. Tests that need another home reopen the
// runtime with khosttest::runtime().open() (khosttestruntime.h).
#pragma once

#include <applib/kcoreapplication.h>

#include <QTemporaryDir>
#include <QtTest>

#define KPELLIX_HOST_TEST_MAIN(TestObject)                                \
    int main(int argc, char** argv)                                       \
    {                                                                     \
        QTemporaryDir kpellixTestHome;                                    \
        applib::KCoreApplication app(argc, argv, kpellixTestHome.path()); \
        TestObject tc;                                                    \
        QTEST_SET_MAIN_SOURCE_PATH                                        \
        return QTest::qExec(&tc, argc, argv);                             \
    }
