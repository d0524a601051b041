// The JPEG 2000 encoder read back by independent decoders.
#include "EncoderTestUtil.h"

using namespace enc_test;

TEST(EncoderTest, LosslessGreyDecodesExactly) {
  Env e;
  Photo camera = load_png(skimage("camera.png"), 1);
  ASSERT_EQ(512u, camera.width);
  Photo small = crop(camera, 96, 80);
  Record r(e, small, 8);
  r.lossless();
  r.o().levels = 2;
  int status = -1;
  std::vector<uint8_t> cs = r.encode(&status);
  ASSERT_EQ(0, status);
  ASSERT_FALSE(cs.empty());
  write_bytes("/tmp/j2kenc_first.j2k", cs);
  Photo back = decode_with("opj_decompress", cs, 1);
  ASSERT_EQ(small.width, back.width);
  EXPECT_TRUE(same(small, back));
}
