// The main of every test binary: the private environment first, then the tests.
#include <gtest/gtest.h>

#include "testing/environment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    keystead::testing::TestEnvironment::instance();
    return RUN_ALL_TESTS();
}
