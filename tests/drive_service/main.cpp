#include <gtest/gtest.h>

#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#endif

#include <QCoreApplication>

// The browser wait of authenticate and the fake server's thread need an application object.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
#ifdef _WIN32
    // Under Wine the end of a process whose network threads still run can hang in the unloading
    // of its libraries (ExitProcess and _Exit both unload them), after every test has reported:
    // the outcome is known, end here.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    return status;
}
