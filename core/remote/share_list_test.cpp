// The share list keeps the disk shares a server offers, by name without regard to case, and
// turns a refusal into its message.
#include <gtest/gtest.h>

#include <memory>

#include "core/remote/share_list.h"
#include "platform/sys.h"

namespace kd {
namespace {

class ShareServer : public sys::Host {
  public:
    explicit ShareServer(sys::ShareEnumAnswer answer) : answer_(std::move(answer)) {}
    sys::ShareEnumAnswer net_share_enum(const std::string& server) override {
        asked = server;
        return answer_;
    }
    std::string asked;

  private:
    sys::ShareEnumAnswer answer_;
};

std::vector<std::string> names(const std::vector<ShareInfo>& shares) {
    std::vector<std::string> out;
    for (const auto& s : shares)
        out.push_back(s.name);
    return out;
}

TEST(ShareList, KeepsDiskSharesWithANameSortedWithoutRegardToCase) {
    auto server = std::make_unique<ShareServer>(sys::ShareEnumAnswer{
        0,
        {{"zeta", 0, "last"},
         {"Printer", 1, ""},
         {"IPC$", 0x80000003u, "Remote IPC"},
         {"", 0, "no name"},
         {"ADMIN$", 0x80000000u, "Remote Admin"},
         {"alpha", 0x40000000u, ""},  // a temporary disk share is still a disk share
         {"Beta", 0, "b"},
         {"Device", 2, ""}}});
    ShareServer* s = server.get();
    sys::ScopedHost scope(std::move(server));
    auto shares = list_shares("nas");
    ASSERT_TRUE(shares);
    EXPECT_EQ(s->asked, "\\\\nas");
    EXPECT_EQ(names(*shares), (std::vector<std::string>{"ADMIN$", "alpha", "Beta", "zeta"}));
    EXPECT_TRUE((*shares)[0].administrative);
    EXPECT_FALSE((*shares)[1].administrative);
    EXPECT_EQ((*shares)[2].remark, "b");
}

TEST(ShareList, SortsLongListsStablyToo) {
    // Above twenty entries; names equal but for case keep the server's order.
    sys::ShareEnumAnswer answer;
    for (int i = 30; i > 0; --i)
        answer.shares.push_back({"s" + std::to_string(100 + i), 0, ""});
    answer.shares.push_back({"S105", 0, "second"});
    sys::ScopedHost scope(std::make_unique<ShareServer>(answer));
    auto shares = list_shares("nas");
    ASSERT_TRUE(shares);
    ASSERT_EQ(shares->size(), 31u);
    EXPECT_EQ((*shares)[0].name, "s101");
    EXPECT_EQ((*shares)[4].name, "s105");
    EXPECT_EQ((*shares)[5].name, "S105");
    EXPECT_EQ((*shares)[30].name, "s130");
}

TEST(ShareList, ARefusalNamesTheHostAndTheStatus) {
    sys::ScopedHost scope(std::make_unique<ShareServer>(sys::ShareEnumAnswer{53, {}}));
    auto shares = list_shares("nas");
    ASSERT_FALSE(shares);
    EXPECT_EQ(shares.error().text, "could not list shares on nas: Windows error 53");
}

}  // namespace
}  // namespace kd
