#include <gtest/gtest.h>

#include "base/msgpack.h"
#include "vmcontrol/drives/drive.h"

namespace vmcontrol {
namespace {

// A drive's free-form metadata travels in the drive record of "drives" replies.
TEST(RecordsTest, DriveMetadataRoundTripsThroughMessagePack) {
  drives::Drive d;
  d.ID = "id-1";
  d.Metadata = base::json::parse(R"({"account":{"id":"u1","n":-3,"big":18446744073709551615,"f":1.5},"tags":["a",true,null]})")
                   .value();
  auto encoded = base::msgpack::encode(d);
  drives::Drive back;
  ASSERT_TRUE(base::msgpack::decode(encoded, back));
  EXPECT_EQ(back.Metadata, d.Metadata);
  // Null metadata is left out, as every empty key from "diskNum" on.
  auto bare = base::msgpack::parse(base::msgpack::encode(drives::Drive{}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find("metadata"), nullptr);
  EXPECT_NE(bare->find("mountOptions"), nullptr);
}

}  // namespace
}  // namespace vmcontrol
