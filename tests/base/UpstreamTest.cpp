#include "base/Upstream.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TUpstream Upstream(TUpstream::TKind kind, std::string host, uint16_t port, std::string user = "",
                   std::string password = "") {
    TUpstream u;
    u.Kind = kind;
    u.Host = std::move(host);
    u.Port = port;
    u.User = std::move(user);
    u.Password = std::move(password);
    return u;
}

TEST(Upstream, TheFormsAndWhatTheyHold) {
    EXPECT_EQ(ParseVia(""), TUpstream{});
    EXPECT_EQ(ParseVia("DIRECT"), TUpstream{});
    EXPECT_EQ(ParseVia("socks5://10.0.0.1:1080"), Upstream(TUpstream::Socks5, "10.0.0.1", 1080));
    EXPECT_EQ(ParseVia("SOCKS5://proxy-1.example.com:1"),
              Upstream(TUpstream::Socks5, "proxy-1.example.com", 1));
    EXPECT_EQ(ParseVia("socks4a://localhost:65535"),
              Upstream(TUpstream::Socks4a, "localhost", 65535));
    EXPECT_EQ(ParseVia("http://[2001:DB8::1]:3128"),
              Upstream(TUpstream::Http, "2001:db8::1", 3128));
    EXPECT_EQ(ParseVia("socks5://[::1]:1080"), Upstream(TUpstream::Socks5, "::1", 1080));
    // An address is held in its plain form, as a connect takes it.
    EXPECT_EQ(ParseVia("http://010.000.000.001:080"), Upstream(TUpstream::Http, "10.0.0.1", 80));
    // A long label is the resolver's to refuse, not the field's.
    const std::string longLabel(64, 'a');
    EXPECT_EQ(ParseVia("socks5://" + longLabel + ":1").value().Host, longLabel);
}

TEST(Upstream, LoginsArePercentDecoded) {
    EXPECT_EQ(ParseVia("socks5://joe:open%20sesame@127.0.0.1:1080"),
              Upstream(TUpstream::Socks5, "127.0.0.1", 1080, "joe", "open sesame"));
    // The first ':' ends the user name; the last '@' ends the login.
    EXPECT_EQ(ParseVia("http://a%3Ab:p:w@d@host:8080"), std::nullopt)
        << "Basic cannot carry a ':' in the user name";
    EXPECT_EQ(ParseVia("socks5://a%40b:p:w@d@host:8080"),
              Upstream(TUpstream::Socks5, "host", 8080, "a@b", "p:w@d"));
    EXPECT_EQ(ParseVia("http://%e2%82%AC:%25@h:1").value().User, "\xE2\x82\xAC");
    EXPECT_EQ(ParseVia("http://%e2%82%AC:%25@h:1").value().Password, "%");
    EXPECT_EQ(ParseVia("socks5://" + std::string(255, 'u') + ":p@h:1").value().User.size(), 255u);
}

TEST(Upstream, AnythingElseHasNoValue) {
    for (const char* bad : {"direct ",
                            "socks5://",
                            "socks5://host",
                            "socks5://host:",
                            "socks5://host:0",
                            "socks5://host:65536",
                            "socks5://host:+80",
                            "socks5://host:80/",
                            "socks4://host:1",
                            "https://host:443",
                            "socks5:/host:1",
                            "host:1080",
                            "socks5://::1:1080",
                            "socks5://[::1:1080",
                            "socks5://[10.0.0.1]:1080",
                            "socks5://[fe80::1%eth0]:1",
                            "socks5://999.1.1.1:1",
                            "socks5://1.2.3:1",
                            "socks5://ho st:1",
                            "socks5://ho/st:1",
                            "socks5://host..lan:1",
                            "socks5://.host:1",
                            "socks5://user@host:1",
                            "socks5://:pass@host:1",
                            "socks5://user:@host:1",
                            "socks4a://user:pass@host:1",
                            "socks5://u:%2@host:1",
                            "socks5://u:%zz@host:1",
                            "socks5://u:p w@host:1",
                            "socks5://host:1\n"})
        EXPECT_EQ(ParseVia(bad), std::nullopt) << bad;
    EXPECT_EQ(ParseVia("socks5://" + std::string(256, 'u') + ":p@h:1"), std::nullopt)
        << "RFC 1929 carries at most 255 bytes";
    EXPECT_EQ(ParseVia("socks5://" + std::string(254, 'a') + ":1"), std::nullopt);
}

TEST(Upstream, PasswordsNeverShow) {
    EXPECT_EQ(ViaWithoutPassword("socks5://joe:open%20sesame@10.0.0.1:1080"),
              "socks5://joe:***@10.0.0.1:1080");
    EXPECT_EQ(ViaWithoutPassword("http://u:p@ss@[::1]:3128"), "http://u:***@[::1]:3128");
    // Without a login, or written wrongly, there is still nothing to show.
    EXPECT_EQ(ViaWithoutPassword("socks5://[::1]:1080"), "socks5://[::1]:1080");
    EXPECT_EQ(ViaWithoutPassword("direct"), "direct");
    EXPECT_EQ(ViaWithoutPassword("u:secret@host"), "u:***@host");
    EXPECT_EQ(ViaWithPasswordDots("http://u:\xC3\xA4x@h:1", "*"), "http://u:**@h:1");
    EXPECT_EQ(ViaWithPasswordDots("http://h:1", "*"), "http://h:1");
}

} // namespace
} // namespace kestrune
