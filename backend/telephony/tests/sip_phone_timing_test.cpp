// The registration refresh against the clock (generous bounds).
#include "phone_fixture.h"

#include <gtest/gtest.h>

namespace orvane::telephony {
namespace {

using testing::FakePbx;
using testing::PhoneTest;
using testing::wait_until;

TEST_F(PhoneTest, RefreshesTheRegistrationBeforeItExpires) {
    pbx.grant = 2;
    start_phone();
    EXPECT_EQ(pbx.registers, 1);
    const auto registered_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
        pbx.next(0.05);
        return pbx.registers >= 2;
    }, 3.0));
    EXPECT_LT(std::chrono::steady_clock::now() - registered_at, std::chrono::seconds(2));
    EXPECT_EQ(phone->registration_state(), RegistrationState::REGISTERED);

    // Stopping deregisters (unanswered here: stop waits only briefly).
    phone->stop();
    auto unregister = pbx.next(0.5, /*answer_register=*/false);
    ASSERT_TRUE(unregister);
    EXPECT_EQ(unregister->first.method, "REGISTER");
    EXPECT_EQ(unregister->first.header("Expires"), "0");
    EXPECT_EQ(phone->registration_state(), RegistrationState::UNREGISTERED);
}

}  // namespace
}  // namespace orvane::telephony
