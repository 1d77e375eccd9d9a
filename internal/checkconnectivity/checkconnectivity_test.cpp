#include "internal/checkconnectivity/checkconnectivity.h"

#include <gtest/gtest.h>

namespace fenwarde::checkconnectivity {
namespace {

TEST(Registry, ConnectivityFamilyRegistered) {
  ASSERT_FALSE(Init());
  GaugeFamily* f = Connectivity();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name(), "runPuppet_connectivity");
  EXPECT_EQ(f->Help(), "Api connectivity status");
  EXPECT_EQ(f->Labels(), (std::vector<std::string>{"host", "port"}));
  EXPECT_FALSE(f->Set({"api.example", "443"}, 1));
  EXPECT_TRUE(f->Set({"api.example"}, 1));
}

TEST(Registry, RefusesBadNamesAndDuplicates) {
  Registry r;
  EXPECT_TRUE(r.RegisterGauge("ok_name", "h", {"host"}).has_value());
  EXPECT_EQ(r.RegisterGauge("ok_name", "h", {}).error().Message(), "duplicate metrics collector registration attempted");
  EXPECT_FALSE(r.RegisterGauge("1bad", "h", {}).has_value());
  EXPECT_FALSE(r.RegisterGauge("good", "h", {"__reserved"}).has_value());
}

}  // namespace
}  // namespace fenwarde::checkconnectivity
