#include "daemon/checks/dns_probe.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (const unsigned value : values) out.push_back(static_cast<std::byte>(value));
    return out;
}

TEST(DnsProbe, TheQueryAsksForTheRootsNameServersWithItsId) {
    EXPECT_EQ(root_ns_query(0xBEEF), bytes({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
}

// Only a whole header with the query's id and the response bit is its answer, whatever
// its code: REFUSED came back through the tunnel as surely as NOERROR.
TEST(DnsProbe, AnAnswerIsAWholeHeaderWithTheIdAndTheResponseBit) {
    struct Case {
        const char* what;
        std::vector<std::byte> datagram;
        bool answer;
    };
    const Case cases[] = {
        {"refused, header only", bytes({0xBE, 0xEF, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"no error, question echoed", bytes({0xBE, 0xEF, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}), true},
        {"another query's answer", bytes({0xEF, 0xBE, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"our query looped back", root_ns_query(0xBEEF), false},
        {"a header cut short", bytes({0xBE, 0xEF, 0x81, 0x05, 0, 0, 0, 0, 0, 0, 0}), false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_answer_to(c.datagram, 0xBEEF), c.answer) << c.what;
}

}  // namespace
}  // namespace zarn
