// The splitter every service answer goes through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scores/TokenList.h"

namespace {

// Reads tokens by index up to count(), so comparing the vectors also checks how many tokens a
// split made.
std::vector<std::string> tokensOf(const TokenList& list) {
    std::vector<std::string> result;
    for (int i = 0; i < list.count(); ++i)
        result.push_back(list.token(i));
    return result;
}

}  // namespace

// The cases pin the counting rule: n separators give n + 1 tokens, so an empty text gives one
// empty token and a trailing newline adds an empty last one. Blanks and tabs at both ends are
// trimmed, but a carriage return before the newline stays in the token.
TEST(TokenListTest, SplitsAtEverySeparatorAndTrimsOnlyBlanksAndTabs) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {""}},
        {"one", {"one"}},
        {"a\nb", {"a", "b"}},
        {"a\n", {"a", ""}},
        {"\n\n", {"", "", ""}},
        {"  VortenhalskoService \t\nhttp://x/ ", {"VortenhalskoService", "http://x/"}},
        {"key\r\nvalue\r\n", {"key\r", "value\r", ""}},
        {" \t \n", {"", ""}},
    };
    for (const Case& c : cases) {
        TokenList list;
        list.split(c.text, "\n");
        EXPECT_EQ(tokensOf(list), c.tokens) << '"' << c.text << '"';
    }
}

TEST(TokenListTest, ASecondSplitReplacesTheTokensAndNullEmptiesTheList) {
    TokenList list;
    list.split("a\nb\nc", "\n");
    // The second split has to drop a, b and c, not append x and y after them.
    list.split("x;y", ";");
    EXPECT_EQ(tokensOf(list), (std::vector<std::string>{"x", "y"}));
    // A null text leaves no tokens, so even index 0 answers null.
    list.split(nullptr, "\n");
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.token(0), nullptr);
}

// Indexes below 0 or at count() give null or false instead of reading outside the list; getCopy
// returns a separate array that the caller frees with delete[].
TEST(TokenListTest, AccessOutsideTheListIsNullOrFalse) {
    TokenList list;
    list.split("Info\nscore", "\n");
    EXPECT_EQ(list.token(-1), nullptr);
    EXPECT_EQ(list.token(2), nullptr);
    EXPECT_EQ(list.getCopy(2), nullptr);
    EXPECT_FALSE(list.equals(2, "score"));
    EXPECT_FALSE(list.equalsNoCase(-1, "info"));

    char* copy = list.getCopy(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "score");
    EXPECT_NE(copy, list.token(1));
    delete[] copy;

    EXPECT_TRUE(list.equals(0, "Info"));
    EXPECT_FALSE(list.equals(0, "info"));
    EXPECT_TRUE(list.equalsNoCase(0, "INFO"));
    EXPECT_FALSE(list.equalsNoCase(0, "INF"));
    EXPECT_FALSE(list.equalsNoCase(0, "INFOS"));
}
