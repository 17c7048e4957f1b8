// OSC bytes: strings, messages, bundles and the greedy packing into
// datagram-sized bundles, with the sizes the wire format fixes.
#include "edge/output/osc_encoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "edge/core/errors.h"

namespace edge {
namespace {

using namespace std::string_literals;

TEST(OscEncoding, StringsArePaddedToFourBytesWithAtLeastOneNul) {
  // A length of zero is already a multiple of four, so _pad4 adds nothing here.
  EXPECT_EQ(_pad4(""), "");
  EXPECT_EQ(_pad4("abcd"), "abcd");
  EXPECT_EQ(_pad4("abcde"), "abcde\0\0\0"s);
  EXPECT_EQ(_osc_str("abc"), "abc\0"s);
  // The NUL is appended before padding, so four characters become five bytes and then eight, while
  // three characters fit in four.
  EXPECT_EQ(_osc_str("abcd"), "abcd\0\0\0\0"s);
  EXPECT_EQ(_osc_str(""), "\0\0\0\0"s);
  // Non-ASCII text goes out as its UTF-8 bytes.
  EXPECT_EQ(_osc_str("\xc3\xa9"), "\xc3\xa9\0\0"s);
  EXPECT_EQ(osc_str_size("#bundle"), 8u);
  // Eight bytes for "#bundle" with its NUL, and eight more for the time tag.
  EXPECT_EQ(BUNDLE_OVERHEAD, 16u);
}

TEST(OscEncoding, MessagesHaveTheSizesAndBytesOfTheWireFormat) {
  // Without arguments the type tag string is still written, as a lone comma padded to four bytes.
  EXPECT_EQ(osc_message("/a"), "/a\0\0,\0\0\0"s);
  EXPECT_EQ(osc_message("/a", {"abc"}), "/a\0\0,s\0\0abc\0"s);
  // Eleven address characters and a NUL make 12 bytes, ",iiii" pads to 8 and four integers take
  // 16, which gives 36.
  const std::string ints = osc_message("/VMC/Ext/OK", {1, 3, 0, 1});
  EXPECT_EQ(ints.size(), 36u);
  EXPECT_EQ(ints.substr(12, 8), ",iiii\0\0\0"s);
  EXPECT_EQ(ints.substr(20), "\0\0\0\x01\0\0\0\x03\0\0\0\0\0\0\0\x01"s);
  // Big-endian single precision; a double goes to the nearest float.
  EXPECT_EQ(osc_message("/f", {0.5}), "/f\0\0,f\0\0\x3f\0\0\0"s);
  EXPECT_EQ(osc_message("/f", {-2.0}).substr(8), "\xc0\0\0\0"s);
  EXPECT_EQ(osc_message("/f", {0.1}).substr(8), "\x3d\xcc\xcc\xcd"s);
  EXPECT_EQ(osc_message("/i", {-2}).substr(8), "\xff\xff\xff\xfe"s);
  EXPECT_EQ(osc_message_f("/quillmote/2d/nose/x", 0.5), osc_message("/quillmote/2d/nose/x", {0.5}));
  EXPECT_EQ(osc_message_f("/quillmote/2d/nose/x", 0.5).size(), 32u);
  // Infinities and NaN are encoded as they are.
  EXPECT_EQ(osc_message_f("/f", std::numeric_limits<double>::infinity()).substr(8),
            "\x7f\x80\0\0"s);
  // Just the top two bytes are compared, so the lower bits of the NaN are left open.
  EXPECT_EQ(osc_message_f("/f", std::numeric_limits<double>::quiet_NaN()).substr(8, 2),
            "\x7f\xc0"s);
}

TEST(OscEncoding, RefusesBooleansOtherKindsAndValuesThatDoNotFit) {
  // Returns the text of the TypeError. The "no error" result makes a missing throw show up as a
  // readable mismatch.
  const auto type_error = [](const ojson& v) {
    try {
      OscArg::from_json(v);
    } catch (const TypeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(type_error(true), "pass ints, not bools, to osc_message");
  EXPECT_EQ(type_error(false), "pass ints, not bools, to osc_message");
  EXPECT_EQ(type_error(ojson::array({1})), "unsupported OSC argument type: array");
  EXPECT_EQ(type_error(nullptr), "unsupported OSC argument type: null");
  EXPECT_EQ(OscArg::from_json(3).kind(), OscArg::Kind::i);
  // The JSON number type picks the tag, not the value: 3 becomes an integer and 3.0 a float.
  EXPECT_EQ(OscArg::from_json(3.0).kind(), OscArg::Kind::f);
  EXPECT_EQ(OscArg::from_json("x").kind(), OscArg::Kind::s);

  // 2147483648 is 2^31, one more than an int32 holds. The lowest value, -2^31, still fits.
  EXPECT_THROW(osc_message("/i", {2147483648LL}), ValueError);
  EXPECT_THROW(osc_message("/i", {-2147483649LL}), ValueError);
  EXPECT_EQ(osc_message("/i", {-2147483648LL}).substr(8), "\x80\0\0\0"s);
  // A finite double beyond the float range, about 3.4e38, is refused rather than turned into
  // infinity.
  EXPECT_THROW(osc_message("/f", {1e39}), ValueError);
  EXPECT_THROW(osc_message_f("/f", -1e39), ValueError);
  EXPECT_EQ(osc_message_f("/f", std::numeric_limits<float>::max()).substr(8), "\x7f\x7f\xff\xff"s);
}

TEST(OscEncoding, BundlesCarryTheImmediateTimeTagAndSizedElements) {
  EXPECT_EQ(osc_bundle({}), "#bundle\0\0\0\0\0\0\0\0\x01"s);
  const std::vector<std::string> two = {osc_message("/a"), osc_message("/a", {"abc"})};
  // Each element follows its own size as a big-endian int32, which doesn't count itself: 8 and 12
  // here.
  EXPECT_EQ(osc_bundle(two),
            "#bundle\0\0\0\0\0\0\0\0\x01"s + "\0\0\0\x08"s + two[0] + "\0\0\0\x0c"s + two[1]);
}

// A message of exactly `size` bytes (a padded address and no arguments).
std::string message_of(std::size_t size) { return osc_message("/" + std::string(size - 6, 'a')); }

// Each message costs its size plus a 4-byte prefix, on top of 16 bytes per bundle. Two of 700 give
// 16 + 2 * 704 = 1424, and the third starts a bundle of 720.
TEST(OscEncoding, PackingIsGreedyInOrderAndNeverSplitsOrDropsAMessage) {
  struct Case {
    std::vector<std::size_t> messages;
    std::vector<std::size_t> bundle_sizes;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{700, 700}, {1424}},
      {{700, 700, 700}, {1424, 720}},
      {{1452}, {1472}},
      {{1456}, {1476}},
      {{1456, 8}, {1476, 28}},
      {{8, 1456, 8}, {28, 1476, 28}},
      // A later small message never moves forward into an earlier bundle.
      {{700, 760, 8}, {720, 792}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> messages;
    for (std::size_t s : c.messages) {
      messages.push_back(message_of(s));
      // message_of is exact for multiples of four from 8 up: for 8, "/aa" and its NUL take 4 bytes
      // and the lone comma 4.
      ASSERT_EQ(messages.back().size(), s);
    }
    std::vector<std::size_t> sizes;
    std::string rejoined;
    for (const std::string& b : osc_bundles_within_mtu(messages)) {
      sizes.push_back(b.size());
      EXPECT_EQ(b.substr(0, 16), osc_bundle({}));
      // Without its header a bundle is just prefixed messages, so joining them must give back the
      // whole input in order.
      rejoined += b.substr(16);
    }
    EXPECT_EQ(sizes, c.bundle_sizes) << c.messages.size() << " messages";
    std::string expected;
    for (const std::string& m : messages) expected += osc_bundle(std::vector{m}).substr(16);
    EXPECT_EQ(rejoined, expected);
  }
  // A smaller limit packs less per bundle.
  const std::vector<std::string> three(3, message_of(100));
  // Each element takes 104 bytes, so a limit of 224 holds exactly two. One byte less leaves room
  // for one, hence three bundles.
  EXPECT_EQ(osc_bundles_within_mtu(three, 16 + 104 * 2).size(), 2u);
  EXPECT_EQ(osc_bundles_within_mtu(three, 16 + 104 * 2 - 1).size(), 3u);
}

}  // namespace
}  // namespace edge
