// Where admitted clients may go and how: destination rules for CONNECT, BIND
// and datagrams, the outgoing address, and upstream proxies with their
// failures, through the proxy server service.
#include "ProxyTestUtil.h"

#include "proxy/ProxyServer.h"

#include <gtest/gtest.h>

#include <future>

namespace kestrune {
namespace {

using test::Hex;
using test::PortBytes;
using test::TargetRule;
using test::TFd;
using test::ToHex;

struct TRig {
    TRig() : Service(Host) {
        Service.mName = "Office";
        Service.mHost = "127.0.0.1";
        Service.mPort = 0;
        Service.mFour = true;
        Service.mUDP = true;
    }
    void Start() {
        Service.Start();
        ASSERT_TRUE(Service.Listening());
        Port = Service.BoundPort();
    }
    // [5, 1, 0] [5, ACommand, 0, ATYP] address port; the method reply is
    // checked and the reply returned.
    std::string Socks5(TFd& AClient, const std::string& AAddress, uint16_t APort,
                       const char* ACommand = "01") {
        AClient = test::Connect(Port);
        test::SendAll(AClient.Get(),
                      Hex("05 01 00 05") + Hex(ACommand) + Hex("00") + AAddress + PortBytes(APort));
        const std::string reply = test::Recv(AClient.Get(), 12);
        EXPECT_EQ(reply.substr(0, 2), Hex("05 00"));
        return reply.size() > 2 ? reply.substr(2) : reply;
    }
    static std::string V4(const char* AText = "7f 00 00 01") { return Hex("01") + Hex(AText); }
    static std::string Name(const std::string& AName) {
        return Hex("03") + std::string(1, static_cast<char>(AName.size())) + AName;
    }
    std::string Denied(const TFd& AClient, const std::string& ATarget) const {
        return "[Office] Denied: 127.0.0.1:" + std::to_string(test::LocalPort(AClient.Get())) +
               " -> " + ATarget;
    }

    test::TRecorderHost Host;
    TProxyServer Service;
    uint16_t Port = 0;
};

const std::string Refused5 = "05 02 00 01 00 00 00 00 00 00";

TEST(Routes, DeniedTargetsAreRefusedInEitherVersionLoggedAndCounted) {
    test::TLoopbackServer echo(test::Echo);
    TRig rig;
    rig.Host.SetTargetRules({TargetRule("NoEcho", "127.0.0.1", std::to_string(echo.Port), "Deny")});
    rig.Start();
    TFd five;
    // [5, connection not allowed by ruleset, 0, IPv4, 0.0.0.0, 0]
    EXPECT_EQ(ToHex(rig.Socks5(five, TRig::V4(), echo.Port)), Refused5);
    EXPECT_TRUE(test::PeerClosed(five.Get()));
    // [4, CONNECT, port, 127.0.0.1] NUL: [0, 91]
    TFd four = test::Connect(rig.Port);
    test::SendAll(four.Get(), Hex("04 01") + PortBytes(echo.Port) + Hex("7f 00 00 01 00"));
    EXPECT_EQ(ToHex(test::ReadAll(four.Get())), "00 5b 00 00 00 00 00 00");
    ASSERT_TRUE(test::WaitFor([&] { return rig.Host.Count("Disconnected") == 2; }));
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port);
    EXPECT_TRUE(rig.Host.Has(rig.Denied(five, target)));
    EXPECT_TRUE(rig.Host.Has(rig.Denied(four, target)));
    EXPECT_EQ(rig.Service.mDrop, 2);
    EXPECT_EQ(echo.Accepted, 0);
    // Another port of the same address is not the rule's.
    test::TLoopbackServer other(test::Echo);
    TFd allowed;
    EXPECT_EQ(rig.Socks5(allowed, TRig::V4(), other.Port).substr(0, 2), Hex("05 00"));
}

TEST(Routes, ANameIsJudgedByItsPatternOrByEveryAddressItResolvesTo) {
    test::TLoopbackServer echo(test::Echo);
    const std::string port = std::to_string(echo.Port);
    {
        // Both addresses of localhost denied: refused, and nothing tried.
        TRig rig;
        rig.Host.SetTargetRules({TargetRule("Four", "127.0.0.1", port, "Deny"),
                                 TargetRule("Six", "::1", port, "Deny")});
        rig.Start();
        TFd client;
        EXPECT_EQ(ToHex(rig.Socks5(client, TRig::Name("localhost"), echo.Port)), Refused5);
        EXPECT_TRUE(rig.Host.Has(rig.Denied(client, "localhost:" + port)));
        EXPECT_EQ(echo.Accepted, 0);
    }
    {
        // A name rule before an address rule decides for the name, in any
        // letter case; the address itself stays refused.
        TRig rig;
        rig.Host.SetTargetRules({TargetRule("ByName", "LOCALHOST", port, "Allow"),
                                 TargetRule("All", "0.0.0.0", "0", "Deny")});
        rig.Start();
        TFd named, literal;
        EXPECT_EQ(rig.Socks5(named, TRig::Name("LocalHost"), echo.Port).substr(0, 2), Hex("05 00"));
        EXPECT_EQ(ToHex(rig.Socks5(literal, TRig::V4(), echo.Port)), Refused5);
    }
    // A pattern refuses a name without looking it up.
    test::TSilentNameServer names;
    TRig rig;
    rig.Host.SetTargetRules({TargetRule("Tests", "*.unanswered.TEST", "0", "Deny")});
    rig.Start();
    TFd client;
    EXPECT_EQ(ToHex(rig.Socks5(client, TRig::Name("WWW.Unanswered.test"), 80)), Refused5);
    EXPECT_EQ(names.Queries(), 0);
}

TEST(Routes, ABindsPeerAndAnAssociationsTargetsAreHeldToTheRules) {
    test::TUdpEcho echo;
    const std::string port = std::to_string(echo.Port);
    TRig rig;
    rig.Host.SetTargetRules({TargetRule("Peer", "127.0.0.9", "0", "Deny"),
                             TargetRule("Echo", "127.0.0.1", port, "Deny")});
    rig.Start();
    TFd bind;
    EXPECT_EQ(ToHex(rig.Socks5(bind, TRig::V4("7f 00 00 09"), 0, "02")), Refused5);

    TFd control;
    const std::string reply = rig.Socks5(control, TRig::V4("00 00 00 00"), 0, "03");
    ASSERT_EQ(reply.substr(0, 2), Hex("05 00"));
    const auto relay = static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9]));
    TFd client = test::UdpSocket();
    const std::string toEcho = Hex("00 00 00 01 7f 00 00 01") + PortBytes(echo.Port);
    test::SendDatagram(client.Get(), relay, toEcho + "refused");
    EXPECT_TRUE(test::WaitFor([&] { return rig.Service.mDrop == 2; }));
    EXPECT_EQ(test::ReceiveDatagram(client.Get(), 200).Data, "");
    EXPECT_EQ(echo.Received, 0);
    EXPECT_TRUE(rig.Host.Has(rig.Denied(control, "127.0.0.1:" + port)));
    // Another target of the same association passes.
    test::TUdpEcho other;
    const std::string toOther = Hex("00 00 00 01 7f 00 00 01") + PortBytes(other.Port);
    test::SendDatagram(client.Get(), relay, toOther + "fine");
    EXPECT_EQ(test::ReceiveDatagram(client.Get()).Data, toOther + "fine");
}

// The address a connection to AListener came from.
std::string PeerOfNext(int AListener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    TFd accepted(accept4(AListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

TEST(Routes, OutgoingConnectionsLeaveFromTheAddressTheSettingsSay) {
    TFd target = test::Listener();
    const uint16_t port = test::LocalPort(target.Get());
    {
        TRig rig;
        rig.Service.mOutHost = "127.0.0.7";
        rig.Start();
        TFd client;
        EXPECT_EQ(rig.Socks5(client, TRig::V4(), port).substr(0, 2), Hex("05 00"));
        EXPECT_EQ(PeerOfNext(target.Get()), "127.0.0.7");
    }
    {
        // "same": the address by which the client came in.
        TRig rig;
        rig.Service.mHost = "0.0.0.0";
        rig.Service.mOutHost = "same";
        rig.Start();
        TFd client = test::ConnectFrom("127.0.0.1", rig.Port, "127.0.0.5");
        test::SendAll(client.Get(), Hex("05 01 00 05 01 00 01 7f 00 00 01") + PortBytes(port));
        EXPECT_EQ(test::Recv(client.Get(), 12).substr(0, 4), Hex("05 00 05 00"));
        EXPECT_EQ(PeerOfNext(target.Get()), "127.0.0.5");
    }
    // An address that is not the machine's: general failure, said once.
    TRig rig;
    rig.Service.mOutHost = "192.0.2.1";
    rig.Start();
    for (int i = 0; i < 2; ++i) {
        TFd client;
        EXPECT_EQ(ToHex(rig.Socks5(client, TRig::V4(), port)), "05 01 00 01 00 00 00 00 00 00");
    }
    ASSERT_TRUE(test::WaitFor([&] { return rig.Host.Count("Disconnected") == 2; }));
    EXPECT_EQ(rig.Host.Count("[Office] Outgoing address not usable: 192.0.2.1 ("), 1);
}

// A SOCKS5 server of the test's own that an upstream Via points at; it
// records the targets as they were named to it.
struct TUpstreamServer {
    TUpstreamServer(const std::string& AUser = "", const std::string& APass = "",
                    const std::string& AIP = "127.0.0.1") {
        Server.Bindings.Add().IP = AIP;
        Server.NeedsAuthentication = !AUser.empty();
        Server.OnAuthenticate = [=](TIdSocksServerContext& AContext, bool& VAuthenticated) {
            VAuthenticated = AContext.Username() == AUser && AContext.Password() == APass;
        };
        Server.OnBeforeSocksConnect = [this](TIdSocksServerContext&, std::string& VHost, TIdPort&,
                                             bool& VAllowed) {
            std::lock_guard<std::mutex> lock(Lock);
            Named.push_back(VHost);
            VAllowed = Allow;
            // A name that only the upstream knows.
            if (VHost == "private.test")
                VHost = "localhost";
        };
        Server.SetActive(true);
        Port = Server.Bindings[0].Port;
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(Lock);
        return Named;
    }
    TIdSocksServer Server;
    uint16_t Port = 0;
    std::atomic<bool> Allow{true};
    std::mutex Lock;
    std::vector<std::string> Named;
};

// An upstream that answers every request with AAnswer (after reading a
// SOCKS5 greeting and request, or an HTTP head) and records what it read.
std::function<void(int)> Answering(bool AHttp, std::string AAnswer,
                                   std::shared_ptr<std::string> ASeen) {
    return [=](int AFd) {
        if (AHttp) {
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const std::string part = test::Recv(AFd, 1, 2000);
                if (part.empty())
                    return;
                head += part;
            }
            *ASeen = head;
        } else {
            test::Recv(AFd, 3, 2000); // [5, 1, 0]
            test::SendAll(AFd, Hex("05 00"));
            *ASeen = test::Recv(AFd, 10, 2000);
        }
        test::SendAll(AFd, AAnswer);
        test::ReadAll(AFd, 2000);
    };
}

TEST(Routes, ThroughAnUpstreamANameArrivesUnresolvedAndTheLoginAsWritten) {
    test::TLoopbackServer echo(test::Echo);
    // The gateway neither looks the target's name up (a query would go
    // unanswered) nor dials the target's address: it reaches the upstream
    // at the upstream's own address.
    test::TSilentNameServer names;
    TUpstreamServer upstream("u s", "p w", "127.0.0.2");
    TRig rig;
    // Percent-encoded: "u s" and "p w".
    rig.Service.mVia = "socks5://u%20s:p%20w@127.0.0.2:" + std::to_string(upstream.Port);
    rig.Start();
    TFd client;
    EXPECT_EQ(rig.Socks5(client, TRig::Name("private.test"), echo.Port).substr(0, 2), Hex("05 00"));
    test::SendAll(client.Get(), "through");
    EXPECT_EQ(test::Recv(client.Get(), 7), "through");
    EXPECT_EQ(upstream.Seen(), std::vector<std::string>{"private.test"});
    EXPECT_EQ(names.Queries(), 0);

    // An HTTP upstream is asked with CONNECT and its login.
    auto seen = std::make_shared<std::string>();
    test::TLoopbackServer http(
        Answering(true, "HTTP/1.1 200 Connection established\r\n\r\nearly", seen));
    TRig viaHttp;
    viaHttp.Service.mVia = "http://me:secret@127.0.0.1:" + std::to_string(http.Port);
    viaHttp.Start();
    TFd other;
    EXPECT_EQ(viaHttp.Socks5(other, TRig::Name("localhost"), 443).substr(0, 2), Hex("05 00"));
    // What the upstream sent after its answer is the target's.
    EXPECT_EQ(test::Recv(other.Get(), 5), "early");
    EXPECT_EQ(seen->substr(0, seen->find("\r\n")), "CONNECT localhost:443 HTTP/1.1");
    // "me:secret" in Basic form.
    EXPECT_NE(seen->find("Proxy-Authorization: Basic bWU6c2VjcmV0\r\n"), std::string::npos);
}

TEST(Routes, ADestinationRuleRoutesItsTargetsOnly) {
    test::TLoopbackServer echo(test::Echo);
    TUpstreamServer upstream;
    TRig rig;
    rig.Host.SetTargetRules({TargetRule("Corp", "localhost", "0", "Allow",
                                        "socks5://127.0.0.1:" + std::to_string(upstream.Port))});
    rig.Start();
    TFd named, direct;
    EXPECT_EQ(rig.Socks5(named, TRig::Name("localhost"), echo.Port).substr(0, 2), Hex("05 00"));
    EXPECT_EQ(rig.Socks5(direct, TRig::V4(), echo.Port).substr(0, 2), Hex("05 00"));
    EXPECT_EQ(upstream.Seen(), std::vector<std::string>{"localhost"});
    EXPECT_TRUE(test::WaitFor([&] { return echo.Accepted == 2; }));
}

TEST(Routes, UpstreamFailuresAreAnsweredAsTheirKindAndLoggedWithoutTheLogin) {
    struct TCase {
        const char* Name;
        std::function<std::string(uint16_t APort)> Via; // for an upstream on APort
        bool Http;
        std::string Answer;
        const char* Reply;
        const char* Why;
    };
    const TCase cases[] = {
        // A SOCKS5 upstream's reply is passed on.
        {"socks5 refusal", [](uint16_t p) { return "socks5://127.0.0.1:" + std::to_string(p); },
         false, Hex("05 05 00 01 00 00 00 00 00 00"), "05 05", "reply 5"},
        // HTTP: 403 is the rules' refusal, any other status a refused connect.
        {"http 403", [](uint16_t p) { return "http://u:pw@127.0.0.1:" + std::to_string(p); }, true,
         "HTTP/1.1 403 Forbidden\r\n\r\n", "05 02", "HTTP/1.1 403 Forbidden"},
        {"http 502", [](uint16_t p) { return "http://127.0.0.1:" + std::to_string(p); }, true,
         "HTTP/1.1 502 Bad Gateway\r\n\r\n", "05 05", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const TCase& item : cases) {
        SCOPED_TRACE(item.Name);
        auto seen = std::make_shared<std::string>();
        test::TLoopbackServer upstream(Answering(item.Http, item.Answer, seen));
        TRig rig;
        rig.Service.mVia = item.Via(upstream.Port);
        rig.Start();
        TFd client;
        EXPECT_EQ(ToHex(rig.Socks5(client, TRig::Name("localhost"), 80).substr(0, 2)), item.Reply);
        ASSERT_TRUE(test::WaitFor([&] { return rig.Host.Count("Disconnected") == 1; }));
        EXPECT_TRUE(rig.Host.Has("[Office] Upstream failed: 127.0.0.1:" +
                                 std::to_string(upstream.Port) + " (" + item.Why + ")"));
        EXPECT_EQ(rig.Host.Count("pw"), 0);
        // A SOCKS4 client gets 91 for any of them.
        TFd four = test::Connect(rig.Port);
        test::SendAll(four.Get(), Hex("04 01 00 50 00 00 00 01 00") + "localhost" + Hex("00"));
        EXPECT_EQ(ToHex(test::ReadAll(four.Get())).substr(0, 5), "00 5b");
    }
    // An upstream that cannot be reached: general failure.
    TRig rig;
    const uint16_t closed = test::ClosedPort();
    rig.Service.mVia = "socks5://127.0.0.1:" + std::to_string(closed);
    rig.Start();
    TFd client;
    EXPECT_EQ(ToHex(rig.Socks5(client, TRig::Name("localhost"), 80)),
              "05 01 00 01 00 00 00 00 00 00");
    ASSERT_TRUE(test::WaitFor([&] { return rig.Host.Count("Disconnected") == 1; }));
    EXPECT_TRUE(rig.Host.Has("[Office] Upstream failed: 127.0.0.1:" + std::to_string(closed) +
                             " (" + std::strerror(ECONNREFUSED) + ")"));
    // BIND and UDP ASSOCIATE cannot go through it.
    TFd bind, udp;
    EXPECT_EQ(ToHex(rig.Socks5(bind, TRig::V4(), 0, "02")), "05 07 00 01 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(rig.Socks5(udp, TRig::V4(), 0, "03")), "05 07 00 01 00 00 00 00 00 00");
}

} // namespace
} // namespace kestrune
