// One way every program of ours reads its command line: GNU getopt_long,
// so "--port 8300", "--port=8300", "-h", abbreviations and "--" behave as
// in any Debian tool, and one table per program drives both the parsing
// and the --help text (the manual pages are checked against that text).
//
//   OptionParser parser("vortenhalsko-scored", "[OPTION]...", "The online score service.", {
//       {"port", 0, "PORT", "port to listen on (default 8257)"},
//       {"quiet", 0, nullptr, "no line per request"},
//   });
//   for (int option; (option = parser.next(argc, argv)) != OptionParser::kDone;) {
//       if (option < 0) return 2;                      // already said what was wrong
//       if (parser.is("port") && !parser.wholeNumber(0, 65535, port)) return 2;
//   }
//
// Usage errors name the option and the value, end with a hint to --help and
// are meant to end the program with status 2 (kUsageStatus). Main thread
// only: getopt_long keeps its state in globals.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

// Exit status for a command line the program refuses, in every program.
constexpr int kUsageStatus = 2;

struct OptionInfo {
    const char* name;             // the long name, without the dashes
    char letter = 0;              // the short form ('h' for -h), or 0
    const char* value = nullptr;  // the value's placeholder ("PORT"), or null for a switch
    const char* help = "";        // what it does; '\n' starts a further line
    bool hidden = false;          // accepted but left out of --help (internal use)
};

class OptionParser {
public:
    // next()'s answers besides an option's index in the table.
    static constexpr int kDone = -1;     // no options left
    static constexpr int kOperand = -2;  // a plain argument (only when keepOrder), in value()
    static constexpr int kUnknown = -3;  // an option not in the table; message printed
    static constexpr int kBadForm = -4;  // a value missing, or given to a switch; message printed

    // synopsis: what follows the program's name on the usage line; summary:
    // one line saying what the program does. keepOrder hands plain arguments
    // back in place (kOperand) instead of gathering them at the end.
    OptionParser(const char* program, const char* synopsis, const char* summary, std::vector<OptionInfo> options,
                 bool keepOrder = false);

    // The next option of argv (argv itself is never reordered). Usage errors
    // are printed to standard error before kUnknown or kBadForm is returned;
    // with warnUnknown, an unknown option is only warned about and skipped.
    int next(int argc, char** argv, bool warnUnknown = false);

    // The option last returned is the one named `name`.
    bool is(const char* name) const;
    // Its value (or the operand's text); null for a switch.
    const char* value() const { return mValue; }
    // The arguments left after the options (operands), once next() returned kDone.
    const std::vector<std::string>& operands() const { return mOperands; }
    // Takes one more argument after the current option's value (for an option
    // with two values); null, with a usage message, when there is none.
    const char* extraValue(int argc, char** argv, const char* what);

    // The current option's value read as a number within [low, high]; on
    // anything else prints "PROG: --NAME takes ..., not 'VALUE'" and is false.
    bool wholeNumber(long long low, long long high, long long& out);
    bool realNumber(double low, double high, double& out);
    // The value as one of `choices` (exact); index into them.
    bool choice(std::initializer_list<const char*> choices, int& index);

    // Prints "PROG: MESSAGE" and the hint to --help; returns kUsageStatus.
    int usageError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Usage line, summary and the option table; `more` (may be null) follows it.
    void printHelp(FILE* out, const char* more = nullptr) const;

    // From now on usage errors and warnings are appended to `messages`
    // (each a whole message, hint included) instead of being printed.
    void collectMessages(std::vector<std::string>* messages) { mMessages = messages; }

    // Every long option accepted (hidden ones included), for tests.
    std::vector<std::string> optionNames() const;

private:
    std::string currentName() const;
    bool refuseValue(const char* accepts);

    std::string mProgram, mSynopsis, mSummary;
    std::vector<OptionInfo> mOptions;
    bool mKeepOrder;
    bool mStarted = false;
    int mCurrent = kDone;
    const char* mValue = nullptr;
    std::vector<char*> mArgs;  // a copy of argv that getopt may permute
    std::vector<std::string> mOperands;
    std::vector<std::string>* mMessages = nullptr;
};
