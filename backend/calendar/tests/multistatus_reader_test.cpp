// What the streaming multistatus reader keeps of an answer, as the CalDAV
// client relies on it, and what it refuses.
#include "calendar/multistatus_reader.h"

#include <gtest/gtest.h>

namespace orvane::calendar {
namespace {

const std::string kHead = R"(<?xml version="1.0" encoding="utf-8"?>)";

std::string multistatus(const std::string& responses) {
    return kHead + R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" + responses +
           "</d:multistatus>";
}

TEST(MultistatusReader, KeepsTheWantedPropertiesAsTheClientReadsThem) {
    const std::string xml = multistatus(
        "<d:response>"
        "  <d:href> /cal/a.ics </d:href><d:href>/second</d:href>"
        "  <d:propstat><d:prop>"
        "    <c:calendar-data>\n  <![CDATA[BEGIN:VCALENDAR\r\n]]>  <x>nested</x>END:&#x56;CALENDAR</c:calendar-data>"
        "    <c:calendar-data>second</c:calendar-data>"
        "    <d:getetag>\"1\"</d:getetag>"
        "  </d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "  <d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
        "    <d:current-user-principal><d:href>/p/</d:href><d:href>/q/</d:href></d:current-user-principal>"
        "  </d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
        "</d:response>"
        "<other><d:href>/not-a-response</d:href></other>"
        "<D:response xmlns:D=\"DAV:\"><D:href>/cal/b.ics</D:href><D:propstat><D:prop/></D:propstat></D:response>");
    const auto read = read_multistatus(xml, {"calendar-data", "resourcetype", "current-user-principal"});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    const DavResponse& a = (*read)[0];
    EXPECT_EQ(a.href, "/cal/a.ics");
    ASSERT_EQ(a.propstats.size(), 2u);
    EXPECT_TRUE(a.propstats[0].ok);
    const DavProperty* data = a.propstats[0].find("calendar-data");
    ASSERT_TRUE(data);
    // White space between markup goes, CDATA and references stay, nested
    // text is not the property's own; the first of a name counts.
    EXPECT_EQ(data->text, "BEGIN:VCALENDAR\nEND:VCALENDAR");
    EXPECT_EQ(a.propstats[0].properties.size(), 1u);
    EXPECT_FALSE(a.propstats[1].ok);
    EXPECT_EQ(a.propstats[1].find("resourcetype")->children, (std::vector<std::string>{"collection", "calendar"}));
    EXPECT_EQ(a.propstats[1].find("current-user-principal")->href, "/p/");
    EXPECT_EQ((*read)[1].href, "/cal/b.ics");
    EXPECT_TRUE((*read)[1].propstats[0].ok);  // no status: taken as it stands
}

TEST(MultistatusReader, RefusesWhatIsNoMultistatusAndCutsATextAtItsLimit) {
    const std::string nested = multistatus([] {
        std::string open, close;
        for (int i = 0; i < 300; ++i) {
            open += "<n>";
            close += "</n>";
        }
        return open + close;
    }());
    const struct {
        const char* name;
        std::string xml;
    } refused[] = {
        {"not XML", "kein XML"},
        {"not well-formed", multistatus("<d:response>")},
        {"another document element", kHead + "<d:error xmlns:d=\"DAV:\"/>"},
        {"nested past the limit", nested},
        {"entities declared", kHead + "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                       "<m:multistatus xmlns:m=\"DAV:\">&b;</m:multistatus>"},
        {"empty", ""},
    };
    for (const auto& r : refused) EXPECT_FALSE(read_multistatus(r.xml, {"calendar-data"})) << r.name;

    const std::string big = multistatus("<d:response><d:href>/x</d:href><d:propstat><d:prop><c:calendar-data>" +
                                        std::string(5000, 'v') + "</c:calendar-data></d:prop></d:propstat></d:response>");
    const auto read = read_multistatus(big, {"calendar-data"}, {.max_depth = 256, .max_text = 1000});
    ASSERT_TRUE(read);
    const DavProperty* data = (*read)[0].propstats[0].find("calendar-data");
    EXPECT_TRUE(data->truncated);
    EXPECT_EQ(data->text.size(), 1000u);
}

}  // namespace
}  // namespace orvane::calendar
