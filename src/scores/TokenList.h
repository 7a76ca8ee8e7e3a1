// The line splitter used for every text the online score service sends.
#pragma once

// A list of owned, NUL-terminated tokens cut from one text. Any thread; one
// list is used by one thread at a time.
class TokenList {
public:
    TokenList() = default;
    ~TokenList();
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;

    // Replaces the tokens by the pieces of `text` between the characters of
    // `separators`. There is always one more token than separators in the
    // text (a text ending in "\n" has an empty last token). Each token is
    // trimmed of leading and trailing blanks and tabs only, so a carriage
    // return stays in its token. A null text leaves the list empty.
    void split(const char* text, const char* separators);

    int count() const { return mCount; }

    // Token i, or null when i is outside 0 to count() - 1. The list owns it.
    const char* token(int i) const;

    // A copy of token i made with new[] (the caller frees it with delete[]),
    // or null when i is out of range.
    char* getCopy(int i) const;

    // Exact comparison of token i with `text`; false when i is out of range.
    bool equals(int i, const char* text) const;

    // Comparison after converting both sides to upper case, character by
    // character; false when i is out of range.
    bool equalsNoCase(int i, const char* text) const;

private:
    void clear();

    int mCount = 0;
    char** mTokens = nullptr;
};
