/*
 * Checks the RTP parser on hand-made packets: the header fields, the optional parts that must be
 * stepped over to find the payload, and malformed packets that must throw RtpParseError. Payload
 * numbers are looked up in kMap, so a number that is not listed there is refused too. The last
 * test tells RTCP from RTP by the second byte.
 */
#include "telephony/rtp_message.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace orvane::telephony {
namespace {

const PayloadMap kMap{{9, PayloadType::G722}, {8, PayloadType::PCMA}, {101, PayloadType::EVENT}};

TEST(RtpMessage, ReadsHeaderFieldsAndPayload) {
    const Bytes p = testing::rtp_packet(9, 65535, 0xFFFFFFF0u, Bytes(160, 7), 0xABCDEF01u);
    const RtpMessage m = RtpMessage::parse(p, kMap);
    EXPECT_EQ(m.payload_type, PayloadType::G722);
    EXPECT_EQ(m.sequence, 65535);
    EXPECT_EQ(m.timestamp, 0xFFFFFFF0u);
    EXPECT_EQ(m.ssrc, 0xABCDEF01u);
    EXPECT_EQ(m.payload, Bytes(160, 7));
}

TEST(RtpMessage, SkipsCsrcsExtensionAndPadding) {
    Bytes p = testing::rtp_packet(8, 1, 2, Bytes{});
    p[0] = 0x80 | 0x20 | 0x10 | 0x01;        // padding, extension, one CSRC
    p.insert(p.end(), {0, 0, 0, 1});          // CSRC
    // The length field counts 32-bit words after the four-byte extension header, so 1 means the
    // four nines.
    p.insert(p.end(), {0xBE, 0xDE, 0, 1, 9, 9, 9, 9});  // extension of one word
    p.insert(p.end(), {5, 6, 7});             // payload
    // The last byte gives the padding length and counts itself.
    p.insert(p.end(), {0, 0, 3});             // three bytes of padding
    EXPECT_EQ(RtpMessage::parse(p, kMap).payload, (Bytes{5, 6, 7}));
}

TEST(RtpMessage, RefusesWhatItCannotRead) {
    Bytes wrong_version = testing::rtp_packet(8, 1, 2, Bytes(4, 0));
    wrong_version[0] = 0x40;
    // The final 9 claims more padding than the three payload bytes.
    Bytes long_padding = testing::rtp_packet(8, 1, 2, Bytes{1, 2, 9});
    long_padding[0] |= 0x20;
    // The extension claims five words, but nothing follows its header.
    Bytes long_extension = testing::rtp_packet(8, 1, 2, Bytes{0, 0, 0, 5});
    long_extension[0] |= 0x10;
    // Three CSRCs would need 12 more bytes.
    Bytes long_csrc = testing::rtp_packet(8, 1, 2, Bytes{});
    long_csrc[0] |= 0x03;
    // Eleven bytes are one short of the fixed header, and the last packet uses number 0, which
    // kMap lacks.
    for (const Bytes& p : {Bytes(11, 0x80), wrong_version, long_padding, long_extension, long_csrc,
                           testing::rtp_packet(0, 1, 2, Bytes(160, 0))}) {
        EXPECT_THROW(RtpMessage::parse(p, kMap), RtpParseError);
    }
}

TEST(RtpMessage, RtcpIsRecognisedByItsPacketType) {
    EXPECT_TRUE(is_rtcp(Bytes{0x80, 200}));
    EXPECT_TRUE(is_rtcp(Bytes{0x80, 223}));
    EXPECT_FALSE(is_rtcp(Bytes{0x80, 224}));  // marker bit with payload type 96
    EXPECT_FALSE(is_rtcp(Bytes{0x80, 191}));
}

}  // namespace
}  // namespace orvane::telephony
