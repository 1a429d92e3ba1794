// Page policy: host normalisation, URL splitting and the decision tables for the system's pages.
#include "ctl/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace ostrel::ctl {
namespace {

using namespace std::string_literals;
const std::vector<std::string> kHosts{"10.0.0.5", "[FE80::1]"};
const std::string kStart = "ostrel-ui://app.local/";

TEST(ctl_policy_Hosts, NormalisedFormsAndTargetHosts) {
    const std::vector<std::string> hosts{"Alpha.Example", "[FE80::1]", ""};
    // {host, normalised, one of `hosts`}
    // clang-format off
    const std::tuple<const char*, const char*, bool> cases[] = {{"[FE80::1]", "fe80::1", true},
        {"fe80::1", "fe80::1", true},
        {"ALPHA.example", "alpha.example", true}, {"alpha.example.", "alpha.example.", false},
        {"alpha", "alpha", false},
        {"[]", "[]", false}, {"[a", "[a", false}, {"a]", "a]", false}, {"[[X]]", "[x]", false},
        {"B\xC3\x9C" "CHER", "b\xC3\x9C" "cher", false}, {"", "", false}};
    // clang-format on
    for (const auto& [in, out, target] : cases) {
        EXPECT_EQ(normalizeHost(in), out) << in;
        EXPECT_EQ(isTargetHost(in, hosts), target) << in;
    }
}

TEST(ctl_policy_Crack, SplitsWhatTheParserAcceptsAndRefusesTheRest) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://10.0.0.5:9000/source?x=1#top", "https 10.0.0.5 /source?x=1#top"},
        {"https://10.0.0.5", "https 10.0.0.5 /"},
        {"https://[FE80::1]:8443/control/", "https FE80::1 /control/"},
        {"https://[fe80::1%25eth0]/", "https fe80::1%eth0 /"},
        {"https://10.0.0.5/a%20b/%73ource?q=%41", "https 10.0.0.5 /a%20b/%73ource?q=%41"},
        {"ostrel-ui://app.local/index.html", "ostrel-ui app.local /index.html"}};
    // clang-format on
    for (const auto& [in, expected] : cases) {
        const auto url = crackUrl(in);
        EXPECT_EQ(url ? url->scheme + " " + url->host + " " + url->path : "refused", expected) << in;
    }
    // A browser ends the host at the backslash ("other"); the parser would read 10.0.0.5.
    for (const char* bad : {"mailto:x@y", "javascript:alert(1)", "", "/control/", "https://10.0.0.5:99999/",
                            "https://10.0.0.5/a b", "https://other\\@10.0.0.5/", "https://u:p\\w@10.0.0.5/"}) {
        EXPECT_FALSE(crackUrl(bad)) << bad;
    }
}

TEST(ctl_policy_SystemUrl, SchemeHostAndSourcePaths) {
    // The path a browser requests counts, and again as a server decodes it; the port, the user part and the
    // parser's canonical IPv4 form do not change where it goes; "/Source" is another path.
    for (const char* url :
         {"https://10.0.0.5:9000/x", "HTTPS://10.0.0.5/", "https://10.0.0.5", "https://10.0.0.5/sources",
          "https://10.0.0.5/Source", "https://10.0.0.5/control/source", "https://user@10.0.0.5/control/",
          "https://0x0a.0.0.5/control/", "https://10.0.0.5/source/..", "https://10.0.0.5/control/%2e%2e/x",
          "https://10.0.0.5/source..", "https://[fe80::1]:8443/control/"}) {
        EXPECT_TRUE(isSignedInSystemUrl(url, true, kHosts)) << url;
    }
    for (const char* url :
         {"https://[fe80::1%25eth0]/control/", "https://10.0.0.5/source", "https://10.0.0.5/source/x",
          "https://10.0.0.5/source?tab=1", "https://10.0.0.5/source#top", "https://10.0.0.5/a/../source",
          "https://10.0.0.5/%73ource", "https://10.0.0.5/source%2Fx", "https://10.0.0.5/source\\x",
          "https://10.0.0.5/./source", "https://10.0.0.5/x/%2e%2e/source", "https://10.0.0.5/source/x/..",
          "https://10.0.0.5/x/..%2fsource", "https://10.0.0.5/control/%00", "http://10.0.0.5/control/",
          "https://10.0.0.5.evil.example/", "https://10.0.0.5@evil.example/", "mailto:x@10.0.0.5"}) {
        EXPECT_FALSE(isSignedInSystemUrl(url, true, kHosts)) << url;
    }
    EXPECT_FALSE(isSignedInSystemUrl("https://10.0.0.5/control/", false, kHosts));
}

TEST(ctl_policy_SystemUrl, BrowserPathResolvesLikeTheBrowser) {
    // Only dot escapes count, not an escaped separator.
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"/", "/"}, {"/a/b", "/a/b"}, {"/a/..", "/"},
        {"/a/.", "/a/"}, {"/..", "/"}, {"/../../x", "/x"}, {"/a\\b\\", "/a/b/"}, {"/a/%2E%2e/b", "/b"},
        {"/a/.%2E/b", "/b"},
        {"/a/%2E./b", "/b"}, {"/a/%2e/b", "/a/b"}, {"/a/%2f../b", "/a/%2f../b"}, {"/a//b", "/a//b"},
        {"/a/...", "/a/..."}};
    // clang-format on
    for (const auto& [path, expected] : cases) EXPECT_EQ(browserPath(path), expected) << path;
}

TEST(ctl_policy_Decisions, NavigationNewWindowAndCertificateTables) {
    struct Case {
        const char* kind;  // "nav" main view, "pop" popup view, "win" new window, "cert"
        std::string url;
        bool signedIn;
        const char* result;
        std::string name = "";
    };
    const std::string report = "https://10.0.0.5/control/report";
    // clang-format off
    const Case cases[] = {
        {"nav", "https://10.0.0.5:9000/x", true, "allow"}, {"nav", "https://10.0.0.5/source", true, "external"},
        {"nav", "http://10.0.0.5/control/", true, "external"}, {"nav", "https://10.0.0.5/control/", false, "external"},
        {"nav", "https://example.org/", true, "external"}, {"nav", "mailto:x@y", true, "cancel"},
        {"nav", "file:///etc/passwd", true, "cancel"}, {"nav", "HTTP://example.org/", true, "cancel"},
        {"nav", "https://example.org/a b", true, "cancel"}, {"nav", "about:blank", false, "allow"},
        {"nav", "about:blank#x", true, "cancel"}, {"nav", kStart + "index.html", false, "allow"},
        {"nav", "OSTREL-UI://app.local/index.html", true, "cancel"}, {"pop", kStart + "index.html", true, "cancel"},
        {"pop", "about:blank", false, "allow"}, {"win", report, true, "popup"},
        {"win", report, true, "refuse", "ostrelSourceTab"},
        {"win", report, false, "refuse", "ostrelSourceTab"}, {"win", report, true, "popup", "ostrelsourcetab"},
        {"win", report, false, "external"}, {"win", "https://10.0.0.5/source", true, "external"},
        {"win", "mailto:x@y", true, "refuse"}, {"win", "about:blank", true, "refuse"},
        {"cert", "https://10.0.0.5/control/", true, "allow"},
        {"cert", "wss://10.0.0.5:9000/source", true, "allow"},  // scheme, port and path play no part
        {"cert", "https://10.0.0.5/control/", false, "refuse"},
        {"cert", "https://10.0.0.5.evil.example/", true, "refuse"},
        {"cert", "not a url", true, "refuse"}};
    // clang-format on
    for (const auto& c : cases) {
        const std::string kind = c.kind;
        const Decision d = kind == "win"    ? decideNewWindow(c.url, c.name, c.signedIn, kHosts, true)
                           : kind == "cert" ? decideCertificateError(c.url, c.signedIn, kHosts)
                                            : decideNavigation(c.url, kind == "nav", c.signedIn, kHosts, kStart);
        EXPECT_STREQ(decisionName(d), c.result) << kind << " " << c.url << " " << c.signedIn;
    }
    EXPECT_EQ(decideNewWindow("https://10.0.0.5/control/", "", true, kHosts, false), Decision::Refuse);
    // Without a start page nothing passes as one.
    EXPECT_EQ(decideNavigation("ostrel-ui://x/", true, false, kHosts, ""), Decision::Cancel);
}

// Parsers disagree about control characters: curl reads up to a NUL, a browser drops tabs and
// line breaks. None of these may be allowed, opened in the default browser or trusted.
TEST(ctl_policy_SystemUrl, ControlCharactersAreNeverAllowedOrOpened) {
    // clang-format off
    const std::string urls[] = {"https://10.0.0.5\0@evil.example/"s, "https://10.0.0.5/control/\0"s,
        "https://10.0.0.5/con\ntrol/"s, "https://10.0.0.5/control/\t"s, "https://10.0.0.5/control/\r"s,
        "https://10.0.0.5/\x7f"s, "https://10.0.0.5/\x1b[0m"s, "\x01https://10.0.0.5/control/"s,
        "https://example.org/\n"s, kStart + "index.html\n", "about:blank\0"s};
    // clang-format on
    for (const auto& url : urls) {
        EXPECT_EQ(decideNavigation(url, true, true, kHosts, kStart), Decision::Cancel) << url;
        EXPECT_EQ(decideNewWindow(url, "", true, kHosts, true), Decision::Refuse) << url;
        EXPECT_EQ(decideCertificateError(url, true, kHosts), Decision::Refuse) << url;
        EXPECT_FALSE(crackUrl(url).has_value() || opensInDefaultBrowser(url)) << url;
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
    const auto cookie = [](bool remember) {
        const SessionCookie c = makeSessionCookie(Target{"[FE80::1]", 8443, "", "", {}}, "tok-1", remember, 1767225600);
        return std::tie(c.name, c.value, c.domain, c.path, c.httpOnly, c.secure, c.sameSite, c.expires) ==
               std::make_tuple("ostrel_control_session"s, "tok-1"s, "fe80::1"s, "/"s, true, true, "Strict"s,
                               remember ? std::optional<std::int64_t>(1767225600 + 315360000) : std::nullopt);
    };
    EXPECT_TRUE(cookie(false) && cookie(true));
}

TEST(ctl_policy_Script, HostListIsNormalisedCompactJsonBeforeTheFixedRest) {
    EXPECT_EQ(hostScriptHosts({}), "[]");
    EXPECT_EQ(hostScriptHosts({"a\"];x(\\"}), R"(["a\"];x(\\"])");  // cannot end the array early
    EXPECT_EQ(hostScriptHosts({"a\xFF"}), "[\"a\xEF\xBF\xBD\"]");   // not UTF-8: no exception
    const std::string head = "(function () {\n  var hosts = ";
    EXPECT_EQ(hostScriptText({"[FE80::1]", "Ops.Example"}),
              head + R"(["fe80::1","ops.example"])" + hostScriptText({}).substr(head.size() + 2));
}

}  // namespace
}  // namespace ostrel::ctl
