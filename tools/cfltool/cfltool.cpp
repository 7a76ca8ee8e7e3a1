// vortenhalsko-archive: the archive tool for content authors.
//
//   vortenhalsko-archive list ARCHIVE
//   vortenhalsko-archive extract ARCHIVE NAME [OUTFILE]
//   vortenhalsko-archive create ARCHIVE [--filter CODE] [--dir-filter CODE] NAME=PATH...
//   vortenhalsko-archive filters
//
// A command line it refuses ends with status 2; every other failure prints
// one line on standard error and exits with status 1.
#include "launch/Options.h"
#include "report/Report.h"
#include "archive/Archive.h"
#include "archive/Filters.h"
#include "base/Bytes.h"
#include "Version.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Used for every entry and for the directory when no --filter or --dir-filter is given; the help
// texts in makeParser spell out this value, so they must change with it.
constexpr uint32_t kDefaultFilter = kFilterZlib;

// Only "help" has a short letter (-h); options given a CODE argument name are the ones whose text
// main reads back through parser.value().
OptionParser makeParser() {
    return OptionParser(
        "vortenhalsko-archive", "COMMAND [ARGUMENT]...",
        "Lists, extracts and creates Vortenhalsko data archives (vortenhalsko.dat).",
        {
            {"filter", 0, "CODE", "create: the filter of the entries after it\n(default 0x00000001, zlib)"},
            {"dir-filter", 0, "CODE",
             "create: the filter of the archive's directory\n(default "
             "0x00000001, zlib)"},
            {"help", 'h', nullptr, "display this help and exit"},
            {"version", 0, nullptr, "output version information and exit"},
        },
        true);
}

// Printed after the option list by --help; it documents the commands and exit statuses that main
// and die produce, so it must follow any change to them.
const char kCommands[] = "Commands:\n"
                         "  list ARCHIVE                  one line per entry: name, size, stored size,\n"
                         "                                compressor, preprocessor and scrambler\n"
                         "  extract ARCHIVE NAME [FILE]   write an entry to FILE (default: standard output)\n"
                         "  create ARCHIVE NAME=PATH...   a new archive of the given files, each stored\n"
                         "                                under NAME\n"
                         "  filters                       the filter codes this program knows\n"
                         "\n"
                         "CODE is a filter code in hexadecimal, such as 0x74000001 (rUUk over zlib) or\n"
                         "0xFFFF (the best compressor for each entry).\n"
                         "Exit status: 0 on success, 1 when an archive or file cannot be read or\n"
                         "written, 2 for a command line it refuses. See vortenhalsko-archive(1).\n";

// A half-written archive that die() removes, so no failure leaves one behind.
std::string gPartialOutput;

// Declared noreturn and printf-checked, so callers can use die in place of an exit and the
// compiler checks arguments against the format.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void die(const char* format, ...) {
    // Runs before the message is printed, so any failure after create has set gPartialOutput
    // leaves no temporary archive behind; an empty string means nothing to remove.
    if (!gPartialOutput.empty())
        std::remove(gPartialOutput.c_str());
    // vsnprintf truncates a message longer than 2047 bytes instead of overflowing.
    char message[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // The formatted text goes in as a %s argument, not as a format, so percent signs in paths or
    // entry names print literally.
    fatalError("vortenhalsko-archive", "vortenhalsko-archive: %s", message);
}

// Entry names are byte strings; control bytes and backslashes are shown as
// \xNN so that one entry stays one line.
std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        // Bytes from 0x80 up pass unchanged. Escaping the backslash too keeps the output
        // unambiguous: a name holding the text \x41 prints as \x5cx41, so it cannot be mistaken
        // for an escaped 'A'.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

CFLArchive* openArchive(const char* path) {
    // The plain fopen probe lets a missing or unreadable file report its errno reason; a null from
    // CFLArchive::open is then reported as a file that is not an archive.
    FILE* probe = std::fopen(path, "rb");
    if (!probe)
        die("cannot open %s: %s", path, std::strerror(errno));
    std::fclose(probe);
    CFLArchive* archive = CFLArchive::open(path, 0);
    if (!archive)
        die("%s is not a readable archive (bad magic, trailer or directory)", path);
    return archive;
}

// A filter code names only filters that exist; "best" only as compressor.
bool isKnownCode(uint32_t code) {
    // Each slot is checked on its own: a nonzero preprocessor or scrambler part must be a
    // registered filter, a zero one means none, and the compressor part may also be kFilterBest.
    if ((code & kPreprocessorMask) && !findFilter(code & kPreprocessorMask))
        return false;
    if ((code & kScramblerMask) && !findFilter(code & kScramblerMask))
        return false;
    const uint32_t compressor = code & kCompressorMask;
    return compressor == kFilterBest || findFilter(compressor);
}

// A filter code from the command line; false, with a usage message naming
// the option and the value, for anything else.
bool parseCode(OptionParser& parser, uint32_t& code) {
    const char* text = parser.value();
    const char* digits = text;
    // Accepts an optional 0x or 0X prefix, then hexadecimal only: "0x74000001" yields 0x74000001,
    // while "", "0x", "12g" and "100000000" (over 32 bits) are rejected.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    char* end = nullptr;
    // Reset because strtoull reports overflow only through errno.
    errno = 0;
    const unsigned long long value = std::strtoull(digits, &end, 16);
    // The sign and space tests are needed because strtoull itself would skip leading space and
    // accept a sign, turning "-1" into a huge value.
    if (!*digits || *end || errno || value > 0xFFFFFFFFull || *digits == '-' || *digits == '+' || *digits == ' ') {
        parser.usageError("--%s takes a filter code in hexadecimal such as 0x74000001, not '%.60s'",
                          parser.is("filter") ? "filter" : "dir-filter", text);
        return false;
    }
    if (!isKnownCode(uint32_t(value))) {
        parser.usageError("--%s: unknown filter code '%.60s' (see the filters command)",
                          parser.is("filter") ? "filter" : "dir-filter", text);
        return false;
    }
    // The target is written only on success; on failure main returns the usage status at once.
    code = uint32_t(value);
    return true;
}

std::string slotName(uint32_t code, uint32_t mask) {
    const uint32_t id = code & mask;
    // An empty preprocessor or scrambler slot prints as "-"; the compressor slot always goes
    // through getFilterName, even when it is zero.
    if (id == 0 && mask != kCompressorMask)
        return "-";
    return getFilterName(id);
}

int list(const char* path) {
    CFLArchive* archive = openArchive(path);
    // Opened a second time as a plain file because the STORED column is read straight from the
    // bytes: the 4-byte little-endian word at the entry's position.
    FILE* file = std::fopen(path, "rb");
    if (!file)
        die("cannot open %s: %s", path, std::strerror(errno));
    std::printf("NAME\tSIZE\tSTORED\tCOMPRESSOR\tPREPROCESSOR\tSCRAMBLER\n");
    for (const CFLEntry* entry = archive->firstEntry(); entry; entry = entry->next) {
        unsigned char word[4];
        // The sum is formed in 64 bits so a large source start plus offset does not wrap; with
        // start 0 and offset 0x100 the word comes from bytes 0x100 to 0x103.
        const int64_t position = int64_t(entry->source->start) + entry->offset;
        if (fseeko(file, off_t(position), SEEK_SET) != 0 || std::fread(word, 1, 4, file) != 4)
            die("%s: entry \"%s\" lies outside the file", path, printable(entry->name).c_str());
        const uint32_t stored = readLe32(word);
        std::printf("%s\t%u\t%u\t%s\t%s\t%s\n", printable(entry->name).c_str(), entry->unpackedSize, stored,
                    slotName(entry->filterCode, kCompressorMask).c_str(),
                    slotName(entry->filterCode, kPreprocessorMask).c_str(),
                    slotName(entry->filterCode, kScramblerMask).c_str());
    }
    std::fclose(file);
    delete archive;
    // printf errors, such as a full disk or a closed pipe, surface only here, so the flush and
    // error check keep a failed listing from exiting with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        die("cannot write the listing");
    return 0;
}

int extract(const char* path, const char* name, const char* outPath) {
    CFLArchive* archive = openArchive(path);
    // Checked first so a missing name and an entry that fails to decode get different messages.
    if (!archive->fileExists(name))
        die("%s has no entry \"%s\"", path, name);
    int32_t size = 0;
    // getFile fills size with the entry's length; the buffer is released with delete[] below,
    // after writing.
    unsigned char* data = archive->getFile(name, size);
    if (!data)
        die("entry \"%s\" of %s is corrupt and cannot be decoded", name, path);
    delete archive;

    // Standard output is only flushed, never closed; for a named file the fclose result counts as
    // part of the write, since buffered data may fail only then.
    FILE* out = outPath ? std::fopen(outPath, "wb") : stdout;
    if (!out)
        die("cannot write %s: %s", outPath, std::strerror(errno));
    const bool written = std::fwrite(data, 1, size_t(size), out) == size_t(size);
    delete[] data;
    const bool closed = outPath ? std::fclose(out) == 0 : std::fflush(out) == 0;
    if (!written || !closed) {
        // A half-written output file is removed before reporting.
        if (outPath)
            std::remove(outPath);
        die("cannot write %s", outPath ? outPath : "to standard output");
    }
    return 0;
}

// Reads in 64 KiB blocks and dies once the total passes 0xFFFFFFFF bytes, the most the uint32_t
// length given to addFile can hold. A read error ends the loop like end of file and is reported
// after the close.
std::vector<unsigned char> readWholeFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        die("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<unsigned char> data;
    unsigned char block[65536];
    size_t count;
    while ((count = std::fread(block, 1, sizeof block, file)) > 0) {
        data.insert(data.end(), block, block + count);
        if (data.size() > 0xFFFFFFFFull)
            die("%s is too large for an archive entry", path.c_str());
    }
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        die("cannot read %s", path.c_str());
    return data;
}

// One NAME=PATH operand, split, with the --filter code in force where it stood on the command
// line.
struct Item {
    std::string name;
    std::string path;
    uint32_t code;
};

int create(const std::string& archivePath, const std::vector<std::string>& entries, const std::vector<uint32_t>& codes,
           uint32_t directoryCode) {
    // Every operand is validated before any file is created, so a bad command line leaves the
    // target untouched.
    std::vector<Item> items;
    std::set<std::string> names;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& arg = entries[i];
        const size_t equals = arg.find('=');
        // Splits at the first '=': "a=b=c" gives name "a" and path "b=c"; "x" and "x=" are refused
        // here, "=x" below.
        if (equals == std::string::npos || equals + 1 == arg.size())
            die("bad entry \"%s\" (expected NAME=PATH)", arg.c_str());
        if (equals == 0)
            die("entry \"%s\" has an empty name", arg.c_str());
        // equals is the name's length, so names of 65536 bytes or more are refused.
        if (equals > 0xFFFF)
            die("entry name too long (at most 65535 bytes)");
        // codes[i] belongs to entries[i] because main slices both vectors from the same position.
        Item item{arg.substr(0, equals), arg.substr(equals + 1), codes[i]};
        // Duplicate names are refused by the set insert failing.
        if (!names.insert(item.name).second)
            die("entry \"%s\" given twice", item.name.c_str());
        items.push_back(item);
    }

    // Built beside the target and renamed over it once complete, so a failure
    // never leaves a broken archive or destroys the previous one.
    const std::string temporary = archivePath + ".tmp" + std::to_string(getpid());
    // The process id in the temporary name keeps two runs on the same target from sharing one
    // file.
    CFLArchiveWriter* writer = CFLArchiveWriter::create(temporary.c_str());
    if (!writer)
        die("cannot write %s: %s", archivePath.c_str(), std::strerror(errno));
    // Set only once the writer exists; from here any die, including those inside readWholeFile,
    // deletes the temporary.
    gPartialOutput = temporary;
    for (const Item& item : items) {
        const std::vector<unsigned char> data = readWholeFile(item.path);
        // Gives addFile a non-null pointer for an empty file, since data() of an empty vector may
        // be null.
        static const unsigned char kEmpty = 0;
        const unsigned char* bytes = data.empty() ? &kEmpty : data.data();
        // A stored length of 0 is a valid result for an empty entry that is
        // not zlib-compressed; other zero results are failures (and a failed
        // write of an empty chunk still shows up in finish).
        const uint32_t stored = writer->addFile(item.name.c_str(), bytes, uint32_t(data.size()), item.code);
        if (stored == 0 && !(data.empty() && (item.code & kCompressorMask) != kFilterZlib)) {
            delete writer;
            die("cannot store %s as \"%s\" in %s", item.path.c_str(), item.name.c_str(), archivePath.c_str());
        }
    }
    // The directory is written with its own code; the rename below replaces the target only after
    // this succeeds.
    if (!writer->finish(directoryCode))
        die("cannot write %s", archivePath.c_str());
    // A rename within one directory replaces any existing archive in a single step, so readers see
    // either the old archive or the complete new one.
    if (std::rename(temporary.c_str(), archivePath.c_str()) != 0)
        die("cannot write %s: %s", archivePath.c_str(), std::strerror(errno));
    gPartialOutput.clear();
    return 0;
}

// enumerateFilters calls visit once per filter; each line is the code as eight hex digits, then
// the name, then the description, tab-separated, though visit receives description before name.
class FilterPrinter : public CFLFilterVisitor {
public:
    void visit(uint32_t id, const char* description, const char* name) override {
        std::printf("0x%08x\t%s\t%s\n", id, name, description);
    }
};

}  // namespace

int main(int argc, char** argv) {
    OptionParser parser = makeParser();
    // Operands in order, each with the --filter in force where it stands.
    std::vector<std::string> operands;
    std::vector<uint32_t> codes;
    // A later --filter changes only the operands after it, while for --dir-filter the last one
    // given wins.
    uint32_t code = kDefaultFilter, directoryCode = kDefaultFilter;
    bool filterGiven = false;
    for (int option; (option = parser.next(argc, argv)) != OptionParser::kDone;) {
        if (option == OptionParser::kOperand) {
            operands.push_back(parser.value());
            codes.push_back(code);
        } else if (option < 0) {
            // A negative result is a command-line error the parser has already reported.
            return kUsageStatus;
        } else if (parser.is("help")) {
            parser.printHelp(stdout, kCommands);
            return 0;
        } else if (parser.is("version")) {
            printVersion("vortenhalsko-archive");
            return 0;
        } else if (parser.is("filter") || parser.is("dir-filter")) {
            filterGiven = true;
            if (!parseCode(parser, parser.is("filter") ? code : directoryCode))
                return kUsageStatus;
        }
    }
    // After "--" the rest are operands too.
    for (const std::string& operand : parser.operands()) {
        operands.push_back(operand);
        codes.push_back(code);
    }
    if (operands.empty())
        return parser.usageError("no command given (list, extract, create or filters)");
    // operands[0] is the command, so count is the number of arguments the command got.
    const std::string command = operands[0];
    const size_t count = operands.size() - 1;
    // Rejected for every other command even where they would have no effect.
    if (filterGiven && command != "create")
        return parser.usageError("--filter and --dir-filter go with create only");
    if (command == "list") {
        if (count != 1)
            return parser.usageError("list takes one archive: list ARCHIVE");
        return list(operands[1].c_str());
    }
    if (command == "extract") {
        if (count != 2 && count != 3)
            return parser.usageError("extract takes an archive, an entry name and maybe a file: extract ARCHIVE "
                                     "NAME [FILE]");
        return extract(operands[1].c_str(), operands[2].c_str(), count == 3 ? operands[3].c_str() : nullptr);
    }
    if (command == "create") {
        // count == 1 is accepted, so "create ARCHIVE" alone writes an archive with no entries.
        if (count < 1)
            return parser.usageError("create takes an archive and its entries: create ARCHIVE NAME=PATH...");
        // Both slices start after the command and the archive path, keeping entries and codes
        // aligned.
        return create(operands[1], std::vector<std::string>(operands.begin() + 2, operands.end()),
                      std::vector<uint32_t>(codes.begin() + 2, codes.end()), directoryCode);
    }
    if (command == "filters") {
        if (count != 0)
            return parser.usageError("filters takes no argument");
        FilterPrinter printer;
        enumerateFilters(printer);
        return 0;
    }
    return parser.usageError("unknown command '%.60s' (list, extract, create or filters)", command.c_str());
}
