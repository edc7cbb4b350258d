#include <gtest/gtest.h>
#include <Eigen/Dense>

// The toolchain compiles and links Eigen with the project's flags.
TEST(Build, EigenProductRuns) {
    Eigen::MatrixXf a = Eigen::MatrixXf::Identity(3, 3);
    EXPECT_FLOAT_EQ((a * a).trace(), 3.0f);
}
