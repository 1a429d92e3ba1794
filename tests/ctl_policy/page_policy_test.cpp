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
    // {host, its normalised form, marked " *" when it is one of `hosts`}
    const std::vector<std::string> hosts{"Alpha.Example", "[FE80::1]", ""};
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {{"[FE80::1]", "fe80::1 *"}, {"fe80::1", "fe80::1 *"},
        {"ALPHA.example", "alpha.example *"}, {"alpha.example.", "alpha.example."}, {"alpha", "alpha"}, {"[]", "[]"},
        {"[a", "[a"}, {"a]", "a]"}, {"[[X]]", "[x]"}, {"B\xC3\x9C" "CHER", "b\xC3\x9C" "cher"}, {"", ""},
        {"[FE80:0::1]", "fe80::1 *"}, {"0x7F.1", "127.0.0.1"}, {"fe80:0::1%ETH0", "fe80::1%eth0"},
        {"x@10.0.0.5", "x@10.0.0.5"}, {"1.2.3.4:5", "1.2.3.4:5"}};
    // clang-format on
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeHost(in) + (isTargetHost(in, hosts) ? " *" : ""), out) << in;
    // The host script's list (the script's own tests run it): bytes that are not UTF-8 throw no exception.
    EXPECT_EQ(hostScriptHosts({"[FE80::1]", "a\xFF"}), "[\"fe80::1\",\"a\xEF\xBF\xBD\"]");
}

TEST(ctl_policy_Crack, SplitsWhatTheParserAcceptsAndRefusesTheRest) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://10.0.0.5:9000/source?x=1#top", "https 10.0.0.5 /source?x=1#top"},
        {"https://[FE80::1]:8443/control/", "https FE80::1 /control/"}, {"https://10.0.0.5", "https 10.0.0.5 /"},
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

TEST(ctl_policy_SystemUrl, BrowserPathResolvesLikeTheBrowser) {
    // Only dot escapes count, not an escaped separator.
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {{"", "/"}, {"/", "/"}, {"/a/b", "/a/b"}, {"/a/..", "/"},
        {"/a/.", "/a/"}, {"/..", "/"}, {"/../../x", "/x"}, {"/a\\b\\", "/a/b/"}, {"/a/%2E%2e/b", "/b"},
        {"/a/.%2E/b", "/b"}, {"/a/%2E./b", "/b"}, {"/a/%2e/b", "/a/b"}, {"/a/%2f../b", "/a/%2f../b"},
        {"/a//b", "/a//b"},
        {"/a/...", "/a/..."}};
    // clang-format on
    for (const auto& [path, expected] : cases) EXPECT_EQ(browserPath(path), expected) << path;
}

// Each URL as the signed-in main view, a new window and a certificate error see it. The path a browser requests
// counts, and again as a server decodes it; the port, the user part and the parser's canonical IPv4 form do not
// change where it goes; "/Source" is another path. Parsers disagree about control characters (curl reads up to a
// NUL, a browser drops tabs and line breaks): none of those URLs may be allowed, opened or trusted.
TEST(ctl_policy_Decisions, NavigationNewWindowAndCertificateTables) {
    const std::string system = "allow popup allow", source = "external external allow", none = "cancel refuse refuse",
                      other = "external external refuse";
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"https://10.0.0.5:9000/x", system}, {"HTTPS://10.0.0.5/", system}, {"https://10.0.0.5", system},
        {"https://10.0.0.5/sources", system}, {"https://10.0.0.5/Source", system},
        {"https://10.0.0.5/control/source", system}, {"https://user@10.0.0.5/control/", system},
        {"https://0x0a.0.0.5/control/", system}, {"https://10.0.0.5/source/..", system},
        {"https://10.0.0.5/control/%2e%2e/x", system}, {"https://10.0.0.5/source..", system},
        {"https://[fe80::1]:8443/control/", system}, {"https://[fe80::1%25eth0]/control/", other},
        {"https://10.0.0.5/source", source}, {"https://10.0.0.5/source/x", source},
        {"https://10.0.0.5/source?tab=1", source}, {"https://10.0.0.5/source#top", source},
        {"https://10.0.0.5/a/../source", source}, {"https://10.0.0.5/%73ource", source},
        {"https://10.0.0.5/source%2Fx", source}, {"https://10.0.0.5/source\\x", source},
        {"https://10.0.0.5/./source", source}, {"https://10.0.0.5/x/%2e%2e/source", source},
        {"https://10.0.0.5/source/x/..", source}, {"https://10.0.0.5/x/..%2fsource", source},
        {"https://10.0.0.5/control/%00", source}, {"http://10.0.0.5/control/", source},
        {"https://10.0.0.5.evil.example/", other}, {"https://10.0.0.5@evil.example/", other},
        {"https://example.org/", other}, {"mailto:x@10.0.0.5", none}, {"file:///etc/passwd", none},
        {"HTTP://example.org/", none}, {"https://example.org/a b", none}, {"about:blank", "allow refuse refuse"},
        {"about:blank#x", none}, {"OSTREL-UI://app.local/index.html", none},
        {kStart + "index.html", "allow refuse refuse"},
        {"wss://10.0.0.5:9000/source", "cancel refuse allow"},  // scheme, port and path play no part in the certificate
        {"not a url", none}, {"https://10.0.0.5\0@evil.example/"s, none}, {"https://10.0.0.5/control/\0"s, none},
        {"https://10.0.0.5/con\ntrol/", none}, {"https://10.0.0.5/control/\t", none},
        {"https://10.0.0.5/control/\r", none}, {"https://10.0.0.5/\x7f", none}, {"https://10.0.0.5/\x1b[0m", none},
        {"\x01https://10.0.0.5/control/", none}, {"https://example.org/\n", none}, {kStart + "index.html\n", none},
        {"about:blank\0"s, none}};
    // clang-format on
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(std::string(decisionName(decideNavigation(url, true, true, kHosts, kStart))) + " " +
                      decisionName(decideNewWindow(url, "", true, kHosts, true)) + " " +
                      decisionName(decideCertificateError(url, true, kHosts)),
                  expected)
            << url;
        EXPECT_TRUE(expected.starts_with("allow") || opensInDefaultBrowser(url) == expected.starts_with("ext")) << url;
    }
    // Signed out, in a popup view, under the source client's window name, without popups or without a start page
    // (the controller's tests cover the popup's start page, the signed-out window and certificate, the source tab).
    const std::string report = "https://10.0.0.5/control/report";
    EXPECT_FALSE(isSignedInSystemUrl(report, false, kHosts));
    const std::tuple<Decision, Decision> others[] = {
        {decideNavigation(report, true, false, kHosts, kStart), Decision::OpenExternal},
        {decideNavigation(kStart + "index.html", true, false, kHosts, kStart), Decision::Allow},
        {decideNavigation("about:blank", false, false, kHosts, kStart), Decision::Allow},
        {decideNavigation("ostrel-ui://x/", true, false, kHosts, ""), Decision::Cancel},
        {decideNewWindow(report, "ostrelSourceTab", false, kHosts, true), Decision::Refuse},
        {decideNewWindow(report, "ostrelsourcetab", true, kHosts, true), Decision::Popup},
        {decideNewWindow(report, "", true, kHosts, false), Decision::Refuse}};
    for (std::size_t i = 0; i < std::size(others); ++i) {
        EXPECT_EQ(decisionName(std::get<0>(others[i])), decisionName(std::get<1>(others[i]))) << i;
    }
}

TEST(ctl_policy_Session, ControlUrlBracketsABareIpv6HostAndTheCookieIsExact) {
    // clang-format off
    const std::pair<const char*, const char*> hosts[] = {{"[FE80::1]", "https://[FE80::1]:9443/control/"},
        {"fe80::1", "https://[fe80::1]:9443/control/"}, {"fe80::1%eth0", "https://[fe80::1%25eth0]:9443/control/"},
        {"Ops.Example", "https://Ops.Example:9443/control/"}, {"127.1", "https://127.1:9443/control/"},
        {"FE80:0::1", "https://[FE80:0::1]:9443/control/"}};
    // clang-format on
    for (const auto& [host, url] : hosts) {
        const std::string text = controlUrl(Target{host, 9443, "", "", {host}});
        EXPECT_EQ(text, url);
        EXPECT_TRUE(isSignedInSystemUrl(text, true, {host})) << text;  // the URL leads back to the system
    }
    for (const bool remember : {false, true}) {
        const SessionCookie c = makeSessionCookie(Target{"[FE80::1]", 8443, "", "", {}}, "tok-1", remember, 1767225600);
        EXPECT_EQ(std::tie(c.name, c.value, c.domain, c.path, c.httpOnly, c.secure, c.sameSite, c.expires),
                  std::make_tuple("ostrel_control_session"s, "tok-1"s, "fe80::1"s, "/"s, true, true, "Strict"s,
                                  remember ? std::optional<std::int64_t>(1767225600 + 315360000) : std::nullopt));
    }
}

}  // namespace
}  // namespace ostrel::ctl
