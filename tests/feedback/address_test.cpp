/*
 * Runs parse_address over a table of accepted and refused addresses. Each row pairs an input with
 * one expected string, which is the address as text() gives it back or the error text, so a single
 * comparison covers both outcomes. A separate check after the loop covers the length of the user
 * part.
 */
#include <gtest/gtest.h>

#include "feedback/address.hpp"

using zoduraz::feedback::parse_address;

TEST(Address, Table) {
    struct Case {
        const char* text;
        const char* expect;  // the address back, or the error text
    };
    const Case cases[] = {
        {"jane@example.org", "jane@example.org"},
        {"first.last+tag@sub.example-domain.ch", "first.last+tag@sub.example-domain.ch"},
        {"o'brien@example.ie", "o'brien@example.ie"},
        {"\"john doe\"@example.org", "\"john doe\"@example.org"},
        {"\"a@b\"@example.org", "\"a@b\"@example.org"},
        {"root@localhost", "root@localhost"},
        {"op@[127.0.0.1]", "op@[127.0.0.1]"},
        {"op@[IPv6:::1]", "op@[IPv6:::1]"},
        {"no-at-sign", "missing domain or user"},
        {"@example.org", "missing domain or user"},
        {"jane@", "missing domain or user"},
        {"jane doe@example.org", "invalid email user"},
        {".jane@example.org", "invalid email user"},
        {"ja..ne@example.org", "invalid email user"},
        {"jörg@example.de", "invalid email user"},
        {"jane@exa mple.org", "invalid email domain"},
        {"jane@-example.org", "invalid email domain"},
        {"jane@example..org", "invalid email domain"},
        {"jane@example.org\r\nBcc: x@y.z", "invalid email user"},
        {"jane@example.org\r\n", "invalid email domain"},
        {"jane@[300.1.1.1]", "invalid email domain"},
    };
    // The row with a line break and a second @ expects a user error, while the one ending in a
    // line break expects a domain error.
    for (const auto& c : cases) {
        auto r = parse_address(c.text);
        // The error is compared only when no address came back.
        EXPECT_EQ(r.address ? r.address->text() : r.error, c.expect) << c.text;
    }
    // The user part may hold at most 64 octets in SMTP, so 65 letters is the shortest length that
    // must fail.
    EXPECT_EQ(parse_address(std::string(65, 'a') + "@example.org").error, "invalid email user");
}
