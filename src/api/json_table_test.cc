#include "api/json_table.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(JsonTableTest, WritesMembersInAscendingByteOrderWithTheirTypes) {
  JsonTable t;
  t.SetString("z", "a<b&c>");
  t.SetDouble("b", 100.0);
  t.SetDouble("a_frac", 12.3);
  t.SetUint("big", 18446744073709551615u);
  t.SetInt("B", -1);
  t.SetBool("\xC3\xA9", true);  // non-ASCII keys sort after ASCII ones
  t.SetBool("c", false);
  EXPECT_EQ(t.Encode(),
            "{\"B\":-1,\"a_frac\":12.3,\"b\":100,\"big\":18446744073709551615,\"c\":false,"
            "\"z\":\"a\\u003cb\\u0026c\\u003e\",\"\xC3\xA9\":true}");
}

TEST(JsonTableTest, ALaterValueReplacesAnEarlierOne) {
  JsonTable t;
  t.SetInt("k", 1);
  t.SetString("k", "two");
  EXPECT_EQ(t.Encode(), "{\"k\":\"two\"}");
  EXPECT_EQ(JsonTable().Encode(), "{}");
}

}  // namespace
}  // namespace qb
