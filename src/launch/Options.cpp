// The shared command-line reader on getopt_long. See Options.h.

#include "launch/Options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Option values returned by getopt_long are 256 + the table index, so they
// never meet a short letter.
constexpr int kFirstLongValue = 256;
// Column where --help's descriptions start.
constexpr size_t kHelpColumn = 30;

// A value as the user typed it, safe to print on one line: control bytes
// escaped, long values cut.
std::string quoted(const char* text) {
    // Counts input bytes, not output characters, so an escaped byte counts as one. A value of 70
    // plain letters prints its first 60 followed by "...".
    std::string out = "'";
    size_t count = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, ++count) {
        if (count == 60) {
            out += "...";
            break;
        }
        // Bytes below 0x20 and DEL become \xNN (a tab prints as \x09); bytes 0x80 and above pass
        // through, so UTF-8 text stays readable. The 8-byte buffer holds the four characters and
        // the terminator.
        if (*p < 0x20 || *p == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", *p);
            out += escaped;
        } else {
            out += char(*p);
        }
    }
    return out + "'";
}

std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

OptionParser::OptionParser(const char* program, const char* synopsis, const char* summary,
                           std::vector<OptionInfo> options, bool keepOrder)
    : mProgram(program), mSynopsis(synopsis), mSummary(summary), mOptions(std::move(options)), mKeepOrder(keepOrder) {}

// The first call copies argv once into mArgs with a trailing null, so getopt permutes the copy and
// never the caller's array. Later calls reuse that copy and continue from getopt's global optind.
int OptionParser::next(int argc, char** argv, bool warnUnknown) {
    if (!mStarted) {
        mStarted = true;
        mArgs.assign(argv, argv + argc);
        mArgs.push_back(nullptr);
        // With glibc, zero rather than one makes getopt reinitialise its internal state, so a
        // second OptionParser in the same process starts at the first argument again.
        optind = 0;  // glibc: start afresh, also after another parser ran
    }
    std::vector<option> longOptions;
    // A leading ':' makes getopt return ':' for a missing value instead of '?'. In keepOrder mode
    // the '-' makes it return each plain argument in place as code 1.
    std::string letters = mKeepOrder ? "-:" : ":";
    for (size_t i = 0; i < mOptions.size(); ++i) {
        const OptionInfo& info = mOptions[i];
        longOptions.push_back(
            {info.name, info.value ? required_argument : no_argument, nullptr, kFirstLongValue + int(i)});
        if (info.letter) {
            letters += info.letter;
            if (info.value)
                letters += ':';
        }
    }
    // getopt_long stops at this all-zero entry, so the table needs it.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;  // the messages below name the option and the value

    // The loop repeats only after an unknown option has been warned about and skipped; every other
    // path returns.
    for (;;) {
        mCurrent = kDone;
        mValue = nullptr;
        const int found = getopt_long(argc, mArgs.data(), letters.c_str(), longOptions.data(), nullptr);
        // Once options run out, optind points at the first operand of the permuted copy, so
        // everything from there on is an operand.
        if (found == -1) {
            for (int i = optind; i < argc; ++i)
                mOperands.push_back(mArgs[i]);
            return kDone;
        }
        if (found == 1) {  // a plain argument, in keepOrder mode
            mValue = optarg;
            return kOperand;
        }
        if (found == '?' || found == ':') {
            // The argument getopt just consumed, used to quote what was written. When optopt is 0
            // the option's name also falls back to this text.
            const char* written = optind > 0 && optind <= argc ? mArgs[optind - 1] : "";
            std::string name;
            if (optopt >= kFirstLongValue) {
                name = std::string("--") + mOptions[size_t(optopt - kFirstLongValue)].name;
            } else if (optopt > 0) {
                name = std::string("-") + char(optopt);
            } else {
                name = written;
            }
            if (found == ':') {
                // Finds the table entry by long value or by letter, so the message can show its
                // placeholder. Table entries have distinct values and letters, so at most one
                // matches.
                int index = -1;
                for (size_t i = 0; i < mOptions.size(); ++i)
                    if (optopt == kFirstLongValue + int(i) || (mOptions[i].letter && optopt == mOptions[i].letter))
                        index = int(i);
                usageError("option %s needs a value (%s)", quoted(name.c_str()).c_str(),
                           index >= 0 ? mOptions[size_t(index)].value : "");
                return kBadForm;
            }
            // A '?' carrying a table option's long value means a value was given to a switch, as
            // in "--quiet=yes".
            if (optopt >= kFirstLongValue) {
                usageError("option %s takes no value: %s", quoted(name.c_str()).c_str(), quoted(written).c_str());
                return kBadForm;
            }
            // With warnUnknown the unknown option is reported and the loop moves on to the next
            // argument without returning.
            if (warnUnknown) {
                const std::string warning =
                    mProgram + ": ignoring unknown option " + quoted(name.c_str()) + " (see --help)\n";
                if (mMessages)
                    mMessages->push_back(warning);
                else
                    std::fputs(warning.c_str(), stderr);
                continue;
            }
            usageError("unknown option %s", quoted(name.c_str()).c_str());
            return kUnknown;
        }
        // A long option arrives as 256 plus its index; a short one arrives as its letter, which
        // the scan turns into its index.
        int index = found - kFirstLongValue;
        if (found < kFirstLongValue) {
            for (size_t i = 0; i < mOptions.size(); ++i)
                if (mOptions[i].letter == found)
                    index = int(i);
        }
        mCurrent = index;
        mValue = optarg;
        // An empty value, as in "--port=" or "--port ''", is refused the same way as a missing
        // one.
        if (mOptions[size_t(index)].value && (!mValue || !*mValue)) {
            usageError("option %s needs a value (%s)", quoted(currentName().c_str()).c_str(),
                       mOptions[size_t(index)].value);
            mCurrent = kDone;
            return kBadForm;
        }
        return index;
    }
}

bool OptionParser::is(const char* name) const {
    return mCurrent >= 0 && std::strcmp(mOptions[size_t(mCurrent)].name, name) == 0;
}

std::string OptionParser::currentName() const {
    return mCurrent >= 0 ? std::string("--") + mOptions[size_t(mCurrent)].name : std::string("an option");
}

// Consuming the argument by advancing optind makes getopt skip it on the next call. A following
// "--" or the end of the arguments counts as no value.
const char* OptionParser::extraValue(int argc, char** /*argv*/, const char* what) {
    // getopt has moved optind past the current option and its value; the
    // next argument (not yet permuted) is the extra value.
    if (optind < argc && mArgs[size_t(optind)] && std::strcmp(mArgs[size_t(optind)], "--") != 0)
        return mArgs[size_t(optind++)];
    usageError("option %s needs %s", quoted(currentName().c_str()).c_str(), what);
    return nullptr;
}

bool OptionParser::refuseValue(const char* accepts) {
    usageError("%s takes %s, not %s", currentName().c_str(), accepts, quoted(mValue ? mValue : "").c_str());
    return false;
}

// With low at 0 the minus sign is not stripped, so "-5" fails the digit check. "+5", " 5" and
// "0x10" are refused as well. A number too large for long long sets ERANGE in strtoll and is
// refused.
bool OptionParser::wholeNumber(long long low, long long high, long long& out) {
    const std::string accepts = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    const char* text = mValue ? mValue : "";
    // Digits only (a minus sign where negatives are allowed): no blanks,
    // no plus sign, no trailing letters, no hexadecimal.
    const char* digits = text[0] == '-' && low < 0 ? text + 1 : text;
    if (!*digits)
        return refuseValue(accepts.c_str());
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9')
            return refuseValue(accepts.c_str());
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (errno != 0 || value < low || value > high)
        return refuseValue(accepts.c_str());
    out = value;
    return true;
}

// strtod skips leading blanks on its own, hence the explicit space and tab check. A non-empty rest
// at end refuses trailing text, and isfinite refuses "inf" and "nan".
bool OptionParser::realNumber(double low, double high, double& out) {
    const std::string accepts = "a number from " + formatNumber(low) + " to " + formatNumber(high);
    const char* text = mValue ? mValue : "";
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end || errno == ERANGE || !std::isfinite(value) || value < low || value > high ||
        text[0] == ' ' || text[0] == '\t')
        return refuseValue(accepts.c_str());
    out = value;
    return true;
}

// The accepted list is built while scanning, so a mismatch reports every choice: {"low", "mid",
// "high"} gives "low, mid or high". A null value never matches.
bool OptionParser::choice(std::initializer_list<const char*> choices, int& index) {
    std::string accepts;
    int i = 0;
    for (const char* c : choices) {
        if (mValue && std::strcmp(mValue, c) == 0) {
            index = i;
            return true;
        }
        accepts += (i == 0 ? "" : i + 1 == int(choices.size()) ? " or " : ", ") + std::string(c);
        ++i;
    }
    return refuseValue(accepts.c_str());
}

// vsnprintf cuts the text at 1023 characters. Flushing stdout first keeps earlier normal output
// ahead of the error when both go to one terminal.
int OptionParser::usageError(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string message = mProgram + ": " + text + "\nTry '" + mProgram + " --help' for more information.\n";
    if (mMessages) {
        mMessages->push_back(message);
    } else {
        std::fflush(stdout);
        std::fputs(message.c_str(), stderr);
    }
    return kUsageStatus;
}

// Each label, such as "  -h, --help" or "      --scale N", is padded to column 30 so the
// descriptions line up. Every further line of the help text is indented to the same column.
void OptionParser::printHelp(FILE* out, const char* more) const {
    std::fprintf(out, "Usage: %s %s\n%s\n\nOptions:\n", mProgram.c_str(), mSynopsis.c_str(), mSummary.c_str());
    for (const OptionInfo& info : mOptions) {
        if (info.hidden)
            continue;
        std::string label = info.letter ? std::string("  -") + info.letter + ", --" : std::string("      --");
        label += info.name;
        if (info.value)
            label += std::string(" ") + info.value;
        std::string help = info.help;
        std::string indent(kHelpColumn, ' ');
        // A label of 29 characters or more gets a line of its own, so a padded label always keeps
        // at least two spaces before its text.
        if (label.size() + 2 > kHelpColumn) {
            std::fprintf(out, "%s\n", label.c_str());
            label = indent;
        } else {
            label.resize(kHelpColumn, ' ');
        }
        size_t start = 0;
        for (;;) {
            // When no '\n' is left, find returns npos and substr takes the rest of the text,
            // ending the loop.
            size_t end = help.find('\n', start);
            std::fprintf(out, "%s%s\n", label.c_str(), help.substr(start, end - start).c_str());
            if (end == std::string::npos)
                break;
            start = end + 1;
            label = indent;
        }
    }
    if (more && *more)
        std::fprintf(out, "\n%s", more);
}

// The names come in table order.
std::vector<std::string> OptionParser::optionNames() const {
    std::vector<std::string> names;
    for (const OptionInfo& info : mOptions)
        names.push_back(info.name);
    return names;
}
