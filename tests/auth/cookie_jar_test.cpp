/*
 * Checks which cookies a CookieJar accepts and to which sites it returns them. A Set-Cookie text
 * is stored as coming from one site, then Select is asked what another site, or the same one,
 * would be sent.
 */
#include "auth/cookie_jar.h"

#include <gtest/gtest.h>

namespace QZ::Testing {
namespace {

TEST(CookieJar, ACookieGoesOnlyWhereItsAttributesAllow) {
  const CookieSite origin{"cas.acme.example", "/cas/login", true};
  // Unreadable Expires dates are ignored, Max-Age outweighs Expires, and a huge Max-Age must not
  // overflow into the past.
  const struct {
    const char* setCookie;
    CookieSite site;
    bool sent;
  } cases[] = {
      {"a=1", {"CAS.acme.example"}, true},
      {"a=1", {"x.cas.acme.example"}, false},
      {"a=1; Domain=.acme.example", {"www.acme.example"}, true},
      {"a=1; Domain=acme.example", {"notacme.example"}, false},
      {"a=1; Domain=other.example", {"other.example"}, false},
      {"a=1; Domain=example", {"other.example"}, false},
      {"a=1; path=/cas/", {origin.host, "/cas"}, true},
      {"a=1; Path=/cas", {origin.host, "/castle"}, false},
      {"a=1; Secure", origin, true},
      {"a=1; Secure", {origin.host}, false},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", origin, true},
      {"a=1; Expires=Thu, 01-Jan-70 00:00:10 GMT", origin, false},
      {"a=1; Expires=soon", origin, true},
      {"a=1; Max-Age=9000000000000000000; Expires=Thu, 01 Jan 1970 00:00:00 GMT", origin, true},
      {"a=1; Max-Age=0", origin, false},
      {"a=1\r\nX: y", origin, false},
      {"a", origin, false},
  };
  for (const auto& [setCookie, site, sent] : cases) {
    // A new jar for each row keeps cookies named "a" from replacing one another.
    CookieJar jar;
    jar.Store(origin, setCookie);
    EXPECT_EQ(jar.Select(site).contains("a"), sent) << setCookie << " to " << site.host << site.path;
  }
}

TEST(CookieJar, ALaterCookieReplacesOrRemovesItsNamesake) {
  const CookieSite site{"host", "/in/here"};
  CookieJar jar;
  // A value runs from the first "=", so "a=x=y" gives "x=y". Removing b still counts as stored.
  // Both cookies named c are kept, as their paths differ, and the longer path wins although
  // "shallow" came later.
  for (const char* cookie : {"a=1", "a=x=y", "b=1", "b=; Max-Age=-1", "c=deep; Path=/in", "c=shallow"}) {
    EXPECT_TRUE(jar.Store(site, cookie));
  }
  EXPECT_EQ(jar.Select(site), (CookieValues{{"a", "x=y"}, {"c", "deep"}}));
}

}  // namespace
}  // namespace QZ::Testing
