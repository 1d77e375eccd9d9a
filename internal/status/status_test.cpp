#include "internal/status/status.h"

#include <gtest/gtest.h>

namespace fenwarde::status {
namespace {

TEST(StateName, Names) { EXPECT_EQ(StateName(State::Enrolled), "enrolled"); }

}  // namespace
}  // namespace fenwarde::status
