/*
 * Splits one text into heap-allocated, owned tokens. split first counts the separators to size the
 * pointer array exactly, then cuts, trims and copies each piece. clear frees every token and the
 * array, and runs before each split and in the destructor. The lookups getCopy, equals and
 * equalsNoCase all go through token(i), so each one returns null or false for an index out of
 * range.
 */
#include "scores/TokenList.h"

#include <cctype>
#include <cstring>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

TokenList::~TokenList() {
    clear();
}

void TokenList::clear() {
    for (int i = 0; i < mCount; ++i)
        delete[] mTokens[i];
    delete[] mTokens;
    mTokens = nullptr;
    mCount = 0;
}

void TokenList::split(const char* text, const char* separators) {
    clear();
    if (!text)
        return;

    // n separators give n + 1 pieces, so the array never overflows. For example, "a\nb\n" has two
    // separators and yields "a", "b" and "", three tokens; an empty text yields one empty token.
    int pieces = 1;
    for (const char* p = text; *p; ++p)
        if (std::strchr(separators, *p))
            ++pieces;

    mTokens = new char*[pieces];
    const char* start = text;
    for (;;) {
        const char* end = start;
        while (*end && !std::strchr(separators, *end))
            ++end;
        const char* first = start;
        const char* last = end;
        while (first < last && isBlank(*first))
            ++first;
        // The bound last > first makes an all-blank piece an empty token instead of letting the
        // two ends cross.
        while (last > first && isBlank(last[-1]))
            --last;
        size_t length = static_cast<size_t>(last - first);
        char* token = new char[length + 1];
        std::memcpy(token, first, length);
        token[length] = '\0';
        mTokens[mCount++] = token;
        // The loop ends only at the text's NUL, after storing the piece before it, even when that
        // piece is empty.
        if (!*end)
            break;
        start = end + 1;
    }
}

const char* TokenList::token(int i) const {
    return i >= 0 && i < mCount ? mTokens[i] : nullptr;
}

char* TokenList::getCopy(int i) const {
    const char* source = token(i);
    if (!source)
        return nullptr;
    size_t length = std::strlen(source);
    char* copy = new char[length + 1];
    std::memcpy(copy, source, length + 1);
    return copy;
}

bool TokenList::equals(int i, const char* text) const {
    const char* source = token(i);
    return source && text && std::strcmp(source, text) == 0;
}

bool TokenList::equalsNoCase(int i, const char* text) const {
    const char* source = token(i);
    if (!source || !text)
        return false;
    // Both characters are compared before testing for the end, so a text that ends on one side
    // only meets a mismatch. "ab" against "abc" compares NUL with 'c' and fails; only a shared NUL
    // returns true.
    for (;; ++source, ++text) {
        int a = std::toupper(static_cast<unsigned char>(*source));
        int b = std::toupper(static_cast<unsigned char>(*text));
        if (a != b)
            return false;
        if (!*source)
            return true;
    }
}
