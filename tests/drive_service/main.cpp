#include <gtest/gtest.h>

#include <QCoreApplication>

// The browser wait of authenticate and the fake server's thread need an application object.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
