/*
 * Checks that an Error built from plain text returns it unchanged.
 */
#include <gtest/gtest.h>

#include "util/errors.h"

TEST(Errors, placeholder) { EXPECT_EQ(std::string(tarvio::Error("x").what()), "x"); }
