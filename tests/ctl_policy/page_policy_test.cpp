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

std::string navigation(const std::string& url, bool isMain = true, bool signedIn = true,
                       const std::vector<std::string>& hosts = kHosts) {
    return decisionName(decideNavigation(url, isMain, signedIn, hosts, kStartPrefix));
}

std::string newWindow(const std::string& url, const std::string& name = "", bool signedIn = true,
                      bool canCreatePopups = true, const std::vector<std::string>& hosts = kHosts) {
    return decisionName(decideNewWindow(url, name, signedIn, hosts, canCreatePopups));
}

std::string certificate(const std::string& url, bool signedIn = true, const std::vector<std::string>& hosts = kHosts) {
    return decisionName(decideCertificateError(url, signedIn, hosts));
}

TEST(ctl_policy_Hosts, NormalizeStripsBracketsAndLowersAsciiOnly) {
    EXPECT_EQ(normalizeHost("[FE80::1]"), "fe80::1");
    EXPECT_EQ(normalizeHost("Host.EXAMPLE"), "host.example");
    EXPECT_EQ(normalizeHost("[]"), "[]");  // two characters: not a bracketed literal
    EXPECT_EQ(normalizeHost("[a"), "[a");
    EXPECT_EQ(normalizeHost("a]"), "a]");
    EXPECT_EQ(normalizeHost("[[X]]"), "[x]");  // one pair only
    EXPECT_EQ(normalizeHost("B\xC3\x9C" "CHER.example"), "b\xC3\x9C" "cher.example");  // Ü stays
    EXPECT_EQ(normalizeHost(""), "");
}

TEST(ctl_policy_Hosts, TargetHostComparesNormalisedForms) {
    const std::vector<std::string> hosts{"Alpha.Example", "[FE80::1]", ""};
    EXPECT_TRUE(isTargetHost("alpha.example", hosts));
    EXPECT_TRUE(isTargetHost("fe80::1", hosts));
    EXPECT_TRUE(isTargetHost("[fe80::1]", hosts));
    EXPECT_FALSE(isTargetHost("", hosts));  // an empty entry never makes an empty host a target
    EXPECT_TRUE(isTargetHost("[]", {"[]"}));  // "[]" is kept as is on both sides
    EXPECT_FALSE(isTargetHost("alpha.example.", hosts));
    EXPECT_FALSE(isTargetHost("alpha", hosts));
    EXPECT_FALSE(isTargetHost("10.0.0.5", {}));
}

TEST(ctl_policy_Crack, SplitsSchemeHostAndPathWithQueryAndFragment) {
    const auto url = crackUrl("HTTPS://10.0.0.5:9000/source?x=1#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->scheme == "https" || url->scheme == "HTTPS");
    EXPECT_EQ(url->host, "10.0.0.5");
    EXPECT_EQ(url->path, "/source?x=1#top");

    const auto v6 = crackUrl("https://[FE80::1]:8443/control/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host, "FE80::1");  // bare literal, case as written
    EXPECT_EQ(v6->path, "/control/");

    const auto scoped = crackUrl("https://[fe80::1%25eth0]/");
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(scoped->host, "fe80::1%eth0");

    const auto bare = crackUrl("https://10.0.0.5");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->path, "/");

    const auto custom = crackUrl("ostrel-ui://app.local/index.html");
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->scheme, "ostrel-ui");
    EXPECT_EQ(custom->host, "app.local");
}

TEST(ctl_policy_Crack, KeepsPercentEscapesAndRefusesWhatItCannotParse) {
    const auto escaped = crackUrl("https://10.0.0.5/a%20b/%73ource?q=%41");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->path, "/a%20b/%73ource?q=%41");

    EXPECT_FALSE(crackUrl("mailto:x@y").has_value());
    EXPECT_FALSE(crackUrl("javascript:alert(1)").has_value());
    EXPECT_FALSE(crackUrl("").has_value());
    EXPECT_FALSE(crackUrl("/control/").has_value());
    EXPECT_FALSE(crackUrl("https://10.0.0.5:99999/").has_value());
    EXPECT_FALSE(crackUrl("https://10.0.0.5/a b").has_value());
    // A browser ends the host at the backslash ("other"); curl would read 10.0.0.5.
    EXPECT_FALSE(crackUrl("https://other\\@10.0.0.5/").has_value());
    EXPECT_FALSE(crackUrl("https://u:p\\w@10.0.0.5/").has_value());
}

TEST(ctl_policy_SystemUrl, SchemeHostAndSourcePaths) {
    struct Case {
        const char* url;
        bool expected;
    };
    const Case cases[] = {
        {"https://10.0.0.5/control/", true},
        {"https://10.0.0.5:9000/x", true},  // the port is not compared
        {"HTTPS://10.0.0.5/", true},
        {"https://10.0.0.5", true},
        {"https://10.0.0.5/sources", true},
        {"https://10.0.0.5/Source", true},  // case-sensitive
        {"https://10.0.0.5/control/source", true},
        {"https://10.0.0.5/source", false},
        {"https://10.0.0.5/source/", false},
        {"https://10.0.0.5/source/x", false},
        {"https://10.0.0.5/source?tab=1", false},
        {"https://10.0.0.5/source#top", false},
        {"https://10.0.0.5/a/../source", false},
        {"https://10.0.0.5/%73ource", false},      // the server decodes it to /source
        {"https://10.0.0.5/source%2Fx", false},
        // The path a browser requests: "\\" separates, "%2e" is a dot, dot segments resolve.
        {"https://10.0.0.5/source\\", false},
        {"https://10.0.0.5/source\\x", false},
        {"https://10.0.0.5/x/%2e%2e/source", false},
        {"https://10.0.0.5/x/.%2E/source", false},
        {"https://10.0.0.5/x/%2E./source/y", false},
        {"https://10.0.0.5/x\\..\\source", false},
        {"https://10.0.0.5/./source", false},
        {"https://10.0.0.5/%2e/source?x", false},
        {"https://10.0.0.5/source/x/..", false},      // "/source/"
        {"https://10.0.0.5/source\\x/..", false},  // curl's own rules would have made it "/"
        {"https://10.0.0.5/x/..%2fsource", false},    // the server reads "/x/../source"
        {"https://10.0.0.5/source/..", true},         // the browser loads "/"
        {"https://10.0.0.5/control/%2e%2e/x", true},
        {"https://10.0.0.5/source..", true},
        {"https://10.0.0.5/control/%00", false},   // cannot be judged decoded
        {"http://10.0.0.5/control/", false},
        {"https://10.0.0.5.evil.example/", false},
        {"https://10.0.0.5@evil.example/", false},
        // The user part does not change where the request goes.
        {"https://user@10.0.0.5/control/", true},
        {"https://0x0a.0.0.5/control/", true},  // the parser's canonical IPv4 form
        {"mailto:x@10.0.0.5", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSignedInSystemUrl(c.url, true, kHosts), c.expected) << c.url;
    }
    EXPECT_FALSE(isSignedInSystemUrl("https://10.0.0.5/control/", false, kHosts));
    EXPECT_FALSE(isSignedInSystemUrl("https://10.0.0.5/control/", true, {}));
}

TEST(ctl_policy_SystemUrl, BrowserPathResolvesLikeTheBrowser) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/..", "/"},
        {"/a/.", "/a/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a\\b\\", "/a/b/"},
        {"/a/%2E%2e/b", "/b"},
        {"/a/%2e/b", "/a/b"},
        {"/a/%2f../b", "/a/%2f../b"},  // only dot escapes count, not an escaped separator
        {"/a//b", "/a//b"},
        {"/a/...", "/a/..."},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(browserPath(path), expected) << path;
}

// Parsers disagree about control characters: curl reads up to a NUL, a browser drops tabs and
// line breaks. None of these may be allowed, opened in the default browser or trusted.
TEST(ctl_policy_SystemUrl, ControlCharactersAreNeverAllowedOrOpened) {
    using namespace std::string_literals;
    const std::string urls[] = {
        "https://10.0.0.5\0@evil.example/"s,  // curl alone would read host 10.0.0.5
        "https://10.0.0.5/control/\0"s,
        "https://10.0.0.5/con\ntrol/"s,
        "https://10.0.0.5/control/\t"s,
        "https://10.0.0.5/control/\r"s,
        "https://10.0.0.5/\x7f"s,
        "https://10.0.0.5/\x1b[0m"s,
        "\x01https://10.0.0.5/control/"s,
        "https://example.org/\n"s,
        kStartPrefix + "index.html\n",
        "about:blank\0"s,
    };
    for (const auto& url : urls) {
        EXPECT_EQ(navigation(url), "cancel") << url;
        EXPECT_EQ(newWindow(url), "refuse") << url;
        EXPECT_EQ(certificate(url), "refuse") << url;
        EXPECT_FALSE(crackUrl(url).has_value()) << url;
        EXPECT_FALSE(opensInDefaultBrowser(url)) << url;
    }
}

TEST(ctl_policy_SystemUrl, BracketedHostsMatchEitherWay) {
    EXPECT_TRUE(isSignedInSystemUrl("https://[fe80::1]/control/", true, {"[FE80::1]"}));
    EXPECT_TRUE(isSignedInSystemUrl("https://[FE80::1]:8443/control/", true, {"fe80::1"}));
    EXPECT_FALSE(isSignedInSystemUrl("https://[fe80::1%25eth0]/control/", true, {"fe80::1"}));
    EXPECT_FALSE(isSignedInSystemUrl("https://[fe80::2]/control/", true, {"[FE80::1]"}));
}

TEST(ctl_policy_Navigation, MainViewSignedIn) {
    EXPECT_EQ(navigation("https://10.0.0.5:9000/x"), "allow");
    EXPECT_EQ(navigation("https://10.0.0.5/sources"), "allow");
    EXPECT_EQ(navigation("HTTPS://10.0.0.5/"), "allow");
    EXPECT_EQ(navigation("https://10.0.0.5/source"), "external");
    EXPECT_EQ(navigation("https://10.0.0.5/source?tab=1"), "external");
    EXPECT_EQ(navigation("https://10.0.0.5/source/x"), "external");
    EXPECT_EQ(navigation("http://10.0.0.5/control/"), "external");
    EXPECT_EQ(navigation("https://10.0.0.5.evil.example/control/"), "external");
    EXPECT_EQ(navigation("https://example.org/"), "external");
    EXPECT_EQ(navigation("mailto:x@y"), "cancel");
    EXPECT_EQ(navigation("javascript:alert(1)"), "cancel");
    EXPECT_EQ(navigation("file:///etc/passwd"), "cancel");
    EXPECT_EQ(navigation("data:text/html,x"), "cancel");
    // Upper-case http schemes are not handed to the desktop (exact prefix).
    EXPECT_EQ(navigation("HTTP://example.org/"), "cancel");
    EXPECT_EQ(navigation("https://example.org/a b"), "cancel");  // unparseable
    EXPECT_EQ(navigation("about:blank"), "allow");
    EXPECT_EQ(navigation("about:blank#x"), "cancel");
    EXPECT_EQ(navigation(kStartPrefix + "index.html"), "allow");
}

TEST(ctl_policy_Navigation, StartPageOnlyInTheMainViewWithAnExactPrefix) {
    EXPECT_EQ(navigation(kStartPrefix + "index.html", true, false), "allow");
    EXPECT_EQ(navigation("about:blank", true, false), "allow");
    EXPECT_EQ(navigation(kStartPrefix + "index.html", false, false), "cancel");
    EXPECT_EQ(navigation(kStartPrefix + "index.html", false, true), "cancel");
    EXPECT_EQ(navigation("about:blank", false, false), "allow");
    EXPECT_EQ(navigation("OSTREL-UI://app.local/index.html"), "cancel");
    EXPECT_EQ(navigation("ostrel-ui://app.local.evil/index.html"), "cancel");
    // Without a start page nothing passes as one.
    EXPECT_STREQ(decisionName(decideNavigation("ostrel-ui://x/", true, false, kHosts, "")), "cancel");
}

TEST(ctl_policy_Navigation, NotSignedInSendsSystemPagesOut) {
    EXPECT_EQ(navigation("https://10.0.0.5/control/", true, false), "external");
    EXPECT_EQ(navigation("https://10.0.0.5/control/", false, false), "external");
    EXPECT_EQ(navigation("mailto:x@y", true, false), "cancel");
}

TEST(ctl_policy_NewWindow, Rules) {
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report"), "popup");
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report", "", true, false), "refuse");
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report", "ostrelSourceTab"), "refuse");
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report", "ostrelSourceTab", false), "refuse");
    EXPECT_EQ(newWindow("https://example.org/", "ostrelSourceTab"), "refuse");
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report", "ostrelsourcetab"), "popup");
    EXPECT_EQ(newWindow("https://10.0.0.5/control/report", "", false), "external");
    EXPECT_EQ(newWindow("https://10.0.0.5/source"), "external");
    EXPECT_EQ(newWindow("http://10.0.0.5/control/"), "external");
    EXPECT_EQ(newWindow("https://example.org/"), "external");
    EXPECT_EQ(newWindow("mailto:x@y"), "refuse");
    EXPECT_EQ(newWindow("about:blank"), "refuse");
    EXPECT_EQ(newWindow(kStartPrefix + "index.html"), "refuse");
    EXPECT_EQ(newWindow(""), "refuse");
}

TEST(ctl_policy_Certificate, OnlyTheSystemsHostsWhileSignedIn) {
    EXPECT_EQ(certificate("https://10.0.0.5/control/"), "allow");
    EXPECT_EQ(certificate("https://10.0.0.5:9000/source"), "allow");  // path and port play no part
    EXPECT_EQ(certificate("wss://10.0.0.5/events"), "allow");         // nor the scheme
    EXPECT_EQ(certificate("https://[fe80::1]/", true, {"[FE80::1]"}), "allow");
    EXPECT_EQ(certificate("https://10.0.0.5/control/", false), "refuse");
    EXPECT_EQ(certificate("https://10.0.0.5.evil.example/"), "refuse");
    EXPECT_EQ(certificate("https://example.org/"), "refuse");
    EXPECT_EQ(certificate("not a url"), "refuse");
}

TEST(ctl_policy_Decisions, NamesForTheBridgeTool) {
    EXPECT_STREQ(decisionName(Decision::Allow), "allow");
    EXPECT_STREQ(decisionName(Decision::Cancel), "cancel");
    EXPECT_STREQ(decisionName(Decision::OpenExternal), "external");
    EXPECT_STREQ(decisionName(Decision::Popup), "popup");
    EXPECT_STREQ(decisionName(Decision::Refuse), "refuse");
}

TEST(ctl_policy_Session, ControlUrlKeepsTheHostAsStored) {
    Target target;
    target.host = "[FE80::1]";
    target.port = 9443;
    EXPECT_EQ(controlUrl(target), "https://[FE80::1]:9443/control/");
    target.host = "Ops.Example";
    target.port = 8443;
    EXPECT_EQ(controlUrl(target), "https://Ops.Example:8443/control/");
}

TEST(ctl_policy_Session, CookieWithAndWithoutRemember) {
    Target target;
    target.host = "[FE80::1]";
    const std::int64_t now = 1767225600;
    const SessionCookie session = makeSessionCookie(target, "tok-1", false, now);
    EXPECT_EQ(session.name, "ostrel_control_session");
    EXPECT_TRUE(session.value == "tok-1");
    EXPECT_EQ(session.domain, "fe80::1");
    EXPECT_EQ(session.path, "/");
    EXPECT_TRUE(session.httpOnly);
    EXPECT_TRUE(session.secure);
    EXPECT_EQ(session.sameSite, "Strict");
    EXPECT_FALSE(session.expires.has_value());

    const SessionCookie kept = makeSessionCookie(target, "tok-1", true, now);
    ASSERT_TRUE(kept.expires.has_value());
    EXPECT_EQ(*kept.expires, now + 315360000);
    EXPECT_EQ(kept.domain, "fe80::1");
}

TEST(ctl_policy_Script, HostListIsNormalisedCompactJson) {
    EXPECT_EQ(hostScriptHosts({}), "[]");
    EXPECT_EQ(hostScriptHosts({"[FE80::1]", "Ops.Example", "10.0.0.5"}), R"(["fe80::1","ops.example","10.0.0.5"])");
    // Quotes and backslashes cannot end the array early.
    EXPECT_EQ(hostScriptHosts({"a\"];x(\\"}), R"(["a\"];x(\\"])");
    // Bytes that are not UTF-8 do not throw.
    EXPECT_EQ(hostScriptHosts({"a\xFF"}), "[\"a\xEF\xBF\xBD\"]");
}

TEST(ctl_policy_Script, TextIsPrefixHostsAndTheEmbeddedRest) {
    const std::string text = hostScriptText({"[FE80::1]"});
    const std::string head = "(function () {\n  var hosts = [\"fe80::1\"];\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("ostrelHost"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 6), "})();\n");
    // The rest does not depend on the hosts.
    const std::string other = hostScriptText({"a", "b"});
    EXPECT_EQ(text.substr(text.find(";\n")), other.substr(other.find(";\n")));
}

}  // namespace
}  // namespace ostrel::ctl
