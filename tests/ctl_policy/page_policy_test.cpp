// Page policy: host normalisation, URL splitting and the decision tables for the system's pages.
#include "ctl/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::ctl {
namespace {

const std::vector<std::string> kHosts{"10.0.0.5"};
const std::string kStartPrefix = "ostrel-ui://app.local/";

TEST(ctl_policy_Hosts, NormalisedFormsAndTargetHosts) {
    // clang-format off
    const std::pair<const char*, const char*> normalized[] = {{"[FE80::1]", "fe80::1"}, {"Host.EXAMPLE", "host.example"},
        {"[]", "[]"}, {"[a", "[a"}, {"a]", "a]"}, {"[[X]]", "[x]"}, {"B\xC3\x9C" "CHER", "b\xC3\x9C" "cher"}, {"", ""}};
    // clang-format on
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalizeHost(in), out) << in;

    const std::vector<std::string> hosts{"Alpha.Example", "[FE80::1]", ""};
    for (const char* host : {"alpha.example", "fe80::1", "[fe80::1]"}) EXPECT_TRUE(isTargetHost(host, hosts)) << host;
    for (const char* host : {"", "alpha.example.", "alpha"}) EXPECT_FALSE(isTargetHost(host, hosts)) << host;
    EXPECT_TRUE(isTargetHost("[]", {"[]"}));
    EXPECT_FALSE(isTargetHost("10.0.0.5", {}));
}

TEST(ctl_policy_Crack, SplitsWhatTheParserAcceptsAndRefusesTheRest) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    };
    // clang-format off
    const Case cases[] = {
        {"HTTPS://10.0.0.5:9000/source?x=1#top", "10.0.0.5", "/source?x=1#top"}, {"https://10.0.0.5", "10.0.0.5", "/"},
        {"https://[FE80::1]:8443/control/", "FE80::1", "/control/"}, {"https://[fe80::1%25eth0]/", "fe80::1%eth0", "/"},
        {"https://10.0.0.5/a%20b/%73ource?q=%41", "10.0.0.5", "/a%20b/%73ource?q=%41"},
        {"ostrel-ui://app.local/index.html", "app.local", "/index.html"}};
    // clang-format on
    for (const auto& c : cases) {
        const auto url = crackUrl(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
    }
    EXPECT_EQ(crackUrl("ostrel-ui://app.local/")->scheme, "ostrel-ui");
    // A browser ends the host at the backslash ("other"); the parser would read 10.0.0.5.
    for (const char* bad : {"mailto:x@y", "javascript:alert(1)", "", "/control/", "https://10.0.0.5:99999/",
                            "https://10.0.0.5/a b", "https://other\\@10.0.0.5/", "https://u:p\\w@10.0.0.5/"}) {
        EXPECT_FALSE(crackUrl(bad).has_value()) << bad;
    }
}

TEST(ctl_policy_SystemUrl, SchemeHostAndSourcePaths) {
    // The path a browser requests counts: "\\" separates, "%2e" is a dot, dot segments resolve; the port, the
    // user part and the parser's canonical IPv4 form do not change where it goes; "/Source" is another path.
    // clang-format off
    const std::pair<const char*, bool> cases[] = {
        {"https://10.0.0.5/control/", true}, {"https://10.0.0.5:9000/x", true}, {"HTTPS://10.0.0.5/", true},
        {"https://10.0.0.5", true}, {"https://10.0.0.5/sources", true}, {"https://10.0.0.5/Source", true},
        {"https://10.0.0.5/control/source", true}, {"https://user@10.0.0.5/control/", true},
        {"https://0x0a.0.0.5/control/", true}, {"https://10.0.0.5/source/..", true},
        {"https://10.0.0.5/control/%2e%2e/x", true}, {"https://10.0.0.5/source..", true},
        {"https://10.0.0.5/source", false}, {"https://10.0.0.5/source/x", false}, {"https://10.0.0.5/source?tab=1", false},
        {"https://10.0.0.5/source#top", false}, {"https://10.0.0.5/a/../source", false}, {"https://10.0.0.5/%73ource", false},
        {"https://10.0.0.5/source%2Fx", false}, {"https://10.0.0.5/source\\", false}, {"https://10.0.0.5/source\\x", false},
        {"https://10.0.0.5/x/%2e%2e/source", false}, {"https://10.0.0.5/x/.%2E/source", false},
        {"https://10.0.0.5/x/%2E./source/y", false}, {"https://10.0.0.5/x\\..\\source", false},
        {"https://10.0.0.5/./source", false}, {"https://10.0.0.5/%2e/source?x", false},
        {"https://10.0.0.5/source/x/..", false}, {"https://10.0.0.5/source\\x/..", false},
        {"https://10.0.0.5/x/..%2fsource", false}, {"https://10.0.0.5/control/%00", false},
        {"http://10.0.0.5/control/", false}, {"https://10.0.0.5.evil.example/", false},
        {"https://10.0.0.5@evil.example/", false}, {"mailto:x@10.0.0.5", false}};
    // clang-format on
    for (const auto& [url, expected] : cases) EXPECT_EQ(isSignedInSystemUrl(url, true, kHosts), expected) << url;
    EXPECT_FALSE(isSignedInSystemUrl("https://10.0.0.5/control/", false, kHosts));
    EXPECT_TRUE(isSignedInSystemUrl("https://[FE80::1]:8443/control/", true, {"fe80::1"}));
    EXPECT_TRUE(isSignedInSystemUrl("https://[fe80::1]/control/", true, {"[FE80::1]"}));
    EXPECT_FALSE(isSignedInSystemUrl("https://[fe80::1%25eth0]/control/", true, {"fe80::1"}));
}

TEST(ctl_policy_Decisions, NavigationNewWindowAndCertificateTables) {
    struct Case {
        const char* kind;  // "nav" main view, "pop" popup view, "win" new window, "cert"
        std::string url;
        bool signedIn;
        const char* result;
        std::string name = "";
    };
    // clang-format off
    const Case cases[] = {
        {"nav", "https://10.0.0.5:9000/x", true, "allow"}, {"nav", "https://10.0.0.5/source", true, "external"},
        {"nav", "http://10.0.0.5/control/", true, "external"}, {"nav", "https://10.0.0.5/control/", false, "external"},
        {"nav", "https://example.org/", true, "external"}, {"nav", "mailto:x@y", true, "cancel"},
        {"nav", "javascript:alert(1)", true, "cancel"}, {"nav", "file:///etc/passwd", true, "cancel"},
        {"nav", "HTTP://example.org/", true, "cancel"},  // only exact lower-case schemes leave
        {"nav", "https://example.org/a b", true, "cancel"}, {"nav", "about:blank", false, "allow"},
        {"nav", "about:blank#x", true, "cancel"}, {"nav", kStartPrefix + "index.html", false, "allow"},
        {"nav", "OSTREL-UI://app.local/index.html", true, "cancel"},
        {"nav", "ostrel-ui://app.local.evil/index.html", true, "cancel"},
        {"pop", kStartPrefix + "index.html", true, "cancel"}, {"pop", "about:blank", false, "allow"},
        {"pop", "https://10.0.0.5/control/", false, "external"},
        {"win", "https://10.0.0.5/control/report", true, "popup"},
        {"win", "https://10.0.0.5/control/report", true, "refuse", "ostrelSourceTab"},
        {"win", "https://10.0.0.5/control/report", false, "refuse", "ostrelSourceTab"},
        {"win", "https://10.0.0.5/control/report", true, "popup", "ostrelsourcetab"},
        {"win", "https://10.0.0.5/control/report", false, "external"}, {"win", "https://10.0.0.5/source", true, "external"},
        {"win", "mailto:x@y", true, "refuse"}, {"win", "about:blank", true, "refuse"},
        {"win", kStartPrefix + "index.html", true, "refuse"}, {"cert", "https://10.0.0.5/control/", true, "allow"},
        {"cert", "wss://10.0.0.5:9000/source", true, "allow"},  // scheme, port and path play no part
        {"cert", "https://10.0.0.5/control/", false, "refuse"}, {"cert", "https://10.0.0.5.evil.example/", true, "refuse"},
        {"cert", "not a url", true, "refuse"}};
    // clang-format on
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        const Decision d = kind == "win"    ? decideNewWindow(c.url, c.name, c.signedIn, kHosts, true)
                           : kind == "cert" ? decideCertificateError(c.url, c.signedIn, kHosts)
                                            : decideNavigation(c.url, kind == "nav", c.signedIn, kHosts, kStartPrefix);
        EXPECT_STREQ(decisionName(d), c.result) << kind << " " << c.url << " " << c.signedIn;
    }
    EXPECT_EQ(decideNewWindow("https://10.0.0.5/control/", "", true, kHosts, false), Decision::Refuse);
    // Without a start page nothing passes as one.
    EXPECT_EQ(decideNavigation("ostrel-ui://x/", true, false, kHosts, ""), Decision::Cancel);
}

TEST(ctl_policy_SystemUrl, BrowserPathResolvesLikeTheBrowser) {
    // Only dot escapes count, not an escaped separator.
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"/", "/"}, {"/a/b", "/a/b"}, {"/a/..", "/"},
        {"/a/.", "/a/"}, {"/..", "/"}, {"/../../x", "/x"}, {"/a\\b\\", "/a/b/"}, {"/a/%2E%2e/b", "/b"}, {"/a/%2e/b", "/a/b"},
        {"/a/%2f../b", "/a/%2f../b"}, {"/a//b", "/a//b"}, {"/a/...", "/a/..."}};
    // clang-format on
    for (const auto& [path, expected] : cases) EXPECT_EQ(browserPath(path), expected) << path;
}

// Parsers disagree about control characters: curl reads up to a NUL, a browser drops tabs and
// line breaks. None of these may be allowed, opened in the default browser or trusted.
TEST(ctl_policy_SystemUrl, ControlCharactersAreNeverAllowedOrOpened) {
    using namespace std::string_literals;
    // clang-format off
    const std::string urls[] = {"https://10.0.0.5\0@evil.example/"s, "https://10.0.0.5/control/\0"s,
        "https://10.0.0.5/con\ntrol/"s, "https://10.0.0.5/control/\t"s, "https://10.0.0.5/control/\r"s,
        "https://10.0.0.5/\x7f"s, "https://10.0.0.5/\x1b[0m"s, "\x01https://10.0.0.5/control/"s,
        "https://example.org/\n"s, kStartPrefix + "index.html\n", "about:blank\0"s};
    // clang-format on
    for (const auto& url : urls) {
        EXPECT_EQ(decideNavigation(url, true, true, kHosts, kStartPrefix), Decision::Cancel) << url;
        EXPECT_EQ(decideNewWindow(url, "", true, kHosts, true), Decision::Refuse) << url;
        EXPECT_EQ(decideCertificateError(url, true, kHosts), Decision::Refuse) << url;
        EXPECT_FALSE(crackUrl(url).has_value()) << url;
        EXPECT_FALSE(opensInDefaultBrowser(url)) << url;
    }
}

TEST(ctl_policy_Session, ControlUrlBracketsABareIpv6HostAndTheCookieIsExact) {
    // clang-format off
    const std::pair<const char*, const char*> hosts[] = {{"[FE80::1]", "https://[FE80::1]:9443/control/"},
        {"fe80::1", "https://[fe80::1]:9443/control/"}, {"fe80::1%eth0", "https://[fe80::1%25eth0]:9443/control/"},
        {"Ops.Example", "https://Ops.Example:9443/control/"}};
    // clang-format on
    for (const auto& [host, url] : hosts) {
        const std::string text = controlUrl(Target{host, 9443, "", "", {host}});
        EXPECT_EQ(text, url);
        EXPECT_TRUE(isSignedInSystemUrl(text, true, {host})) << text;  // the URL leads back to the system
    }
    const Target target{"[FE80::1]", 8443, "", "", {}};
    const SessionCookie session = makeSessionCookie(target, "tok-1", false, 1767225600);
    EXPECT_TRUE(session.name == "ostrel_control_session" && session.value == "tok-1" && session.domain == "fe80::1" &&
                session.path == "/" && session.httpOnly && session.secure && session.sameSite == "Strict" &&
                !session.expires);
    EXPECT_EQ(makeSessionCookie(target, "tok-1", true, 1767225600).expires, 1767225600 + 315360000);
}

TEST(ctl_policy_Script, HostListIsNormalisedCompactJsonBeforeTheFixedRest) {
    EXPECT_EQ(hostScriptHosts({}), "[]");
    EXPECT_EQ(hostScriptHosts({"[FE80::1]", "Ops.Example"}), R"(["fe80::1","ops.example"])");
    EXPECT_EQ(hostScriptHosts({"a\"];x(\\"}), R"(["a\"];x(\\"])");  // cannot end the array early
    EXPECT_EQ(hostScriptHosts({"a\xFF"}), "[\"a\xEF\xBF\xBD\"]");   // not UTF-8: no exception
    const std::string text = hostScriptText({"[FE80::1]"});
    EXPECT_EQ(text.rfind("(function () {\n  var hosts = [\"fe80::1\"];\n", 0), 0u);
    const std::string other = hostScriptText({"a", "b"});
    EXPECT_EQ(text.substr(text.find(";\n")), other.substr(other.find(";\n")));
}

}  // namespace
}  // namespace ostrel::ctl
