#include "entry/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "app/instance_proof.h"

namespace {

constexpr const char* kTcpHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Head =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One row of /proc/net/tcp: local address and port as the table writes
// them, the state and the user.
std::string row(const char* local, const char* state, unsigned uid) {
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

// The socket tables as this machine's kernel writes them (127.0.0.1 is
// 0100007F in memory order on a little-endian machine; port 8080 is 1F90).
TEST(ListenerNotOwnedBy, Table) {
  const std::string loopback = htonl(0x7f000001) == 0x7f000001 ? "7F000001" : "0100007F";
  const std::string ours = row((loopback + ":1F90").c_str(), "0A", 1000);
  const struct {
    const char* what;
    std::string tcp;
    std::string tcp6;
    const char* why;  // "" when the listener is user 1000's
  } cases[] = {
      {"ours alone", ours, "", ""},
      {"ours among others on other ports",
       row("00000000:0016", "0A", 0) + ours + row((loopback + ":1F91").c_str(), "0A", 65534), "", ""},
      {"another user's", row((loopback + ":1F90").c_str(), "0A", 65534), "",
       "the listener on port 8080 belongs to another user (uid 65534)"},
      {"another user's on every address of IPv6", ours,
       row("00000000000000000000000000000000:1F90", "0A", 65534),
       "the listener on port 8080 belongs to another user (uid 65534)"},
      {"another user's on every address", row("00000000:1F90", "0A", 65534) + ours, "",
       "the listener on port 8080 belongs to another user (uid 65534)"},
      {"ours, but a connection, not a listener", row((loopback + ":1F90").c_str(), "01", 1000), "",
       "nothing listens on 127.0.0.1:8080"},
      {"ours on every address only", row("00000000:1F90", "0A", 1000), "",
       "nothing listens on 127.0.0.1:8080"},
      {"nothing", "", "", "nothing listens on 127.0.0.1:8080"},
      {"a broken row", "   0: " + loopback + ":1F90 00000000:0000 0A\n", "",
       "nothing listens on 127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    const auto why = entry::listenerNotOwnedBy(kTcpHead + c.tcp, kTcp6Head + c.tcp6, 8080, 1000);
    EXPECT_EQ(why.value_or(""), c.why) << c.what;
  }
}

// Only a holder of the token answers a challenge rightly; a challenge that
// is not of the asking start's form gets no answer.
TEST(InstanceProof, AnswersOnlyWellFormedChallenges) {
  const std::string token(32, 'a');
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  const auto proof = app::instanceProof(token, challenge);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->size(), 64u);
  EXPECT_EQ(proof->find(token), std::string::npos);
  EXPECT_EQ(app::instanceProof(token, challenge), proof);
  EXPECT_NE(app::instanceProof(std::string(32, 'b'), challenge), proof);
  EXPECT_NE(app::instanceProof(token, "f123456789abcdef0123456789abcdef"), proof);
  for (const char* bad : {"", "0123", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(app::instanceProof(token, bad).has_value()) << bad;
  }
}

}  // namespace
