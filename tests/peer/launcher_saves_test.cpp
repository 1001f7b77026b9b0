#include <gtest/gtest.h>
TEST(Saves, Later) {}
