// The gateway's admission rule against the table of cases the web page's rule is held to as well.
#include "admission_rule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace brvx::gateway {
namespace {

// Runs Decide once per row of a text table and compares its verdict with the one in the row.
// Numbers turns a comma-separated column into user or group ids, and two maps turn the words for
// socket and place into enum values. A malformed row ends the test, while a wrong verdict is
// recorded with its row and reading goes on.
template <typename T>
std::vector<T> Numbers(const std::string& text) {
    std::vector<T> numbers;
    // A dash stands for an empty list; without this check std::stoul would throw on it.
    if (text == "-") return numbers;
    std::stringstream list(text);
    for (std::string word; std::getline(list, word, ',');)
        numbers.push_back(static_cast<T>(std::stoul(word)));
    return numbers;
}

TEST(AdmissionRule, EveryCaseOfTheTable) {
    const std::map<std::string, PeerSocket> sockets = {{"none", PeerSocket::kNone},
                                                       {"live", PeerSocket::kLive},
                                                       {"closed", PeerSocket::kClosed},
                                                       {"other", PeerSocket::kOther},
                                                       {"error", PeerSocket::kError}};
    const std::map<std::string, PeerPlace> places = {
        {"loopback", PeerPlace::kLoopback}, {"own", PeerPlace::kOwn}, {"other", PeerPlace::kOther}};
    std::ifstream table(BREVONIX_ADMISSION_CASES);
    ASSERT_TRUE(table) << BREVONIX_ADMISSION_CASES;
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::stringstream row(line);
        std::string socket, place, uid, groups, users, admitted, station, checked, verdict;
        // Nine columns split at white space, so none may be left blank; a dash fills an empty one.
        ASSERT_TRUE(row >> socket >> place >> uid >> groups >> users >> admitted >> station >>
                    checked >> verdict)
            << line;
        ASSERT_TRUE(sockets.contains(socket) && places.contains(place)) << line;
        PeerFacts peer{sockets.at(socket), places.at(place), static_cast<uid_t>(std::stoul(uid)),
                       "socket diagnostics unavailable"};
        RuleFacts rules{500,          Numbers<uid_t>(users), Numbers<gid_t>(admitted),
                        std::nullopt, checked == "yes",      "server"};
        // A dash leaves the station group unset, which differs from group 0.
        if (station != "-") rules.station = static_cast<gid_t>(std::stoul(station));
        Decision decision = Decide(peer, Numbers<gid_t>(groups), rules);
        EXPECT_EQ(decision.admitted ? "admitted" : "refused", verdict) << line;
        // A reason must be given for each refusal and for no admission.
        EXPECT_EQ(decision.why.empty(), decision.admitted) << line;
        ++cases;
    }
    // Without this, a table holding only comments would pass.
    EXPECT_GT(cases, 0) << "no case read from " << BREVONIX_ADMISSION_CASES;
}

}  // namespace
}  // namespace brvx::gateway
