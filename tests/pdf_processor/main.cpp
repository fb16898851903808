#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#ifdef _WIN32
    // Under Wine the end of a process whose network threads still run can hang in the unloading
    // of its libraries, after every test has reported: the outcome is known, end here.
    std::fflush(nullptr);
    std::_Exit(status);
#endif
    return status;
}
