// The service's log lines: a UTC time stamp and a level on each, and an
// error that repeats written once, with a count when it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"

namespace {

// Standard error's lines while body runs.
std::vector<std::string> linesOf(void (*body)()) {
    // mkstemp fills in the six X's with a unique name and opens the file; that descriptor takes
    // the place of standard error while body runs.
    char path[] = "/tmp/vk-log-XXXXXX";
    int fd = mkstemp(path);
    // Flushing here keeps text buffered before the swap out of the file. The flush after body
    // pushes the log's buffered output in before descriptor 2 is put back.
    std::fflush(stderr);
    // This copy of the real standard error is what dup2 restores afterwards.
    int saved = dup(2);
    dup2(fd, 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The file is unlinked once it has been read, so each call leaves nothing behind in /tmp.
    unlink(path);
    return lines;
}

}  // namespace

TEST(LogTest, EveryLineHasATimeStampAndALevel) {
    std::vector<std::string> lines = linesOf([] {
        logLine(LogLevel::Info, "listening on 127.0.0.1:8257");
        logFormat(LogLevel::Error, "cannot reach %s", "the database");
        logLine(LogLevel::Warning, "no data archive");
    });
    // Each call writes one line, so three calls give exactly three lines.
    ASSERT_EQ(lines.size(), 3u);
    // Each line has a millisecond UTC stamp ending in Z, one of three levels, the service's name,
    // then the message.
    const std::regex stamp(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (INFO|WARNING|ERROR) vortenhalsko-scored: .+$");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    EXPECT_NE(lines[0].find(" INFO vortenhalsko-scored: listening on 127.0.0.1:8257"), std::string::npos);
    EXPECT_NE(lines[1].find(" ERROR vortenhalsko-scored: cannot reach the database"), std::string::npos);
    EXPECT_NE(lines[2].find(" WARNING "), std::string::npos);
}

TEST(LogTest, ARepeatedErrorIsWrittenOnceWithACountWhenItStops) {
    std::vector<std::string> lines = linesOf([] {
        // There are 1144 identical errors. The info message goes in at i = 0, 100, …, 1100, twelve
        // times in all.
        for (int i = 0; i < 1144; ++i) {
            logRepeatable(LogLevel::Error, "cannot read the world list from the database");
            if (i % 100 == 0)
                logRepeatable(LogLevel::Info, "the database is slow");
        }
        flushRepeats(true);
    });
    // Each message is written once at first sight, and each gets one summary on the flush: four
    // lines.
    ASSERT_EQ(lines.size(), 4u) << lines.size();
    EXPECT_NE(lines[0].find("ERROR vortenhalsko-scored: cannot read the world list from the database"),
              std::string::npos);
    EXPECT_NE(lines[1].find("INFO vortenhalsko-scored: the database is slow"), std::string::npos);
    // The two summaries are joined because the test leaves their order open.
    std::string all = lines[2] + "\n" + lines[3];
    // 1144 calls less the one written at once leaves 1143. For the info message, 12 less 1 leaves
    // 11.
    EXPECT_NE(all.find("cannot read the world list from the database (1143 more times in 0 s)"), std::string::npos)
        << all;
    EXPECT_NE(all.find("the database is slow (11 more times in 0 s)"), std::string::npos) << all;
}
