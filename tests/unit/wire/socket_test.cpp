#include "wire/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

// Addresses as the UDP service writes and reads them: text from the four
// bytes in network order, and back.
TEST(Socket, AddressTextsRoundTripAndBadTextsAreRefused) {
  for (const char* psz : {"10.0.0.1", "192.168.1.20", "255.255.255.255", "0.0.0.0"}) {
    SCOPED_TRACE(psz);
    struct sockaddr_in tAddr;
    ASSERT_TRUE(Update_Socket_Addr(psz, 50000, &tAddr));
    EXPECT_EQ(AF_INET, tAddr.sin_family);
    EXPECT_EQ(50000, ntohs(tAddr.sin_port));
    char aText[kSocketAddrTextSize];
    Update_Socket_AddrText(tAddr.sin_addr.s_addr, aText);
    EXPECT_STREQ(psz, aText);
  }
  struct sockaddr_in tAddr;
  for (const char* psz : {"", "10.0.0", "10.0.0.256", "host", "::1"}) EXPECT_FALSE(Update_Socket_Addr(psz, 1, &tAddr));
  EXPECT_FALSE(Update_Socket_Addr(nullptr, 1, &tAddr));
  EXPECT_EQ(1, ntohs(tAddr.sin_port));
}
