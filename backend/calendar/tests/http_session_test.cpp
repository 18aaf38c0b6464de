#include "calendar/http_session.h"

#include <gtest/gtest.h>

namespace orvane::calendar {
namespace {

TEST(HttpAddresses, UserInformationNeverShows) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"https://praxis:geheim@dav.example.org/kal/", "https://dav.example.org/kal/"},
                          Case{"http://nur-name@127.0.0.1:5232/", "http://127.0.0.1:5232/"},
                          Case{"https://dav.example.org/a@b/", "https://dav.example.org/a@b/"},
                          Case{"xyz://u:geheim@host/p", "xyz://host/p"}})
        EXPECT_EQ(redact_url(c.in), c.out) << c.in;
    EXPECT_EQ(redact_url("://u:geheim@[kaputt"), "://[kaputt");
}

TEST(HttpAddresses, LoopbackAndOrigin) {
    for (const char* url : {"http://127.0.0.1:5232/", "http://127.3.4.5/", "http://localhost/", "http://[::1]:80/"})
        EXPECT_TRUE(is_loopback_url(url)) << url;
    for (const char* url : {"http://192.168.1.10/", "http://dav.example.org/", "http://127.example.org/", "nonsense"})
        EXPECT_FALSE(is_loopback_url(url)) << url;
    EXPECT_EQ(url_origin("HTTPS://Graph.Example.org/v1.0/x?y"), "https://graph.example.org:443");
    EXPECT_EQ(url_origin("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
    EXPECT_EQ(url_origin("ftp://host/"), "");
}

TEST(HttpAddresses, Encoding) {
    EXPECT_EQ(url_encode("praxis+team@example.org"), "praxis%2Bteam%40example.org");
    EXPECT_EQ(url_encode("a/../b c"), "a%2F..%2Fb%20c");
    EXPECT_EQ(form_encode({{"client_id", "id 1"}, {"scope", "https://g/.default"}}),
              "client_id=id%201&scope=https%3A%2F%2Fg%2F.default");
}

}  // namespace
}  // namespace orvane::calendar
