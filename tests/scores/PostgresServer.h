// A PostgreSQL server of the test's own: initdb in a temporary folder, run as
// the unprivileged "postgres" user when the tests run as root (PostgreSQL
// refuses root), listening only on a Unix socket in that folder, so it never
// meets a system server or a port another test holds. It stops when the
// object goes; a watchdog stops it too if the test process dies first.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <glob.h>
#include <string>

class PostgresServer {
public:
    PostgresServer() {
        mBin = findServerBin();
        if (mBin.empty()) {
            mProblem = "the PostgreSQL server (Debian package postgresql) is not installed";
            return;
        }
        if (getuid() == 0) {
            passwd* user = getpwnam("postgres");
            if (!user) {
                mProblem = "running as root and there is no 'postgres' user to run the server as";
                return;
            }
            mAs = "runuser -u postgres -- ";
            mOwner = user;
        }
        char pattern[] = "/tmp/vk-pg-XXXXXX";
        if (!mkdtemp(pattern)) {
            mProblem = "cannot make a temporary folder";
            return;
        }
        mDir = pattern;
        if (mOwner && chown(mDir.c_str(), mOwner->pw_uid, mOwner->pw_gid) != 0) {
            mProblem = "cannot hand the temporary folder to the postgres user";
            return;
        }
        chmod(mDir.c_str(), 0755);
        if (!run(mAs + "'" + mBin + "/initdb' -D '" + mDir +
                 "/data' -A trust -U postgres -E UTF8 --no-sync"
                 " >'" +
                 mDir + "/initdb.log' 2>&1")) {
            mProblem = "initdb failed; see " + mDir + "/initdb.log";
            return;
        }
        // Dies with this process: stops the server and removes the folder.
        std::string watchdog = "setsid sh -c 'while kill -0 " + std::to_string(getpid()) +
                               " 2>/dev/null; do sleep 1; done; " + mAs + "\"" + mBin + "/pg_ctl\" -D \"" + mDir +
                               "/data\" -m immediate stop >/dev/null 2>&1; rm -rf \"" + mDir +
                               "\"' </dev/null >/dev/null 2>&1 &";
        run(watchdog);
        if (!start())
            mProblem = "the server did not start; see " + mDir + "/server.log";
    }
    ~PostgresServer() {
        if (mRunning)
            run(mAs + "'" + mBin + "/pg_ctl' -D '" + mDir + "/data' -m immediate stop >/dev/null 2>&1");
        if (!mDir.empty())
            run("rm -rf '" + mDir + "'");
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Starts the server again after stop(), on the same socket. True when it
    // runs.
    bool start() {
        mRunning = run(mAs + "'" + mBin + "/pg_ctl' -D '" + mDir + "/data' -w -t 60 -l '" + mDir +
                       "/server.log' -o \"-c listen_addresses='' -c unix_socket_directories='" + mDir +
                       "' -c fsync=off -c full_page_writes=off\" start >/dev/null 2>&1");
        return mRunning;
    }
    // Stops the server at once, as a crash would, dropping every connection.
    void stop() {
        if (mRunning)
            run(mAs + "'" + mBin + "/pg_ctl' -D '" + mDir + "/data' -m immediate -w stop >/dev/null 2>&1");
        mRunning = false;
    }

    // Freezes the server and every process it started (SIGSTOP), as a
    // machine that stalls would, or lets them go on (SIGCONT). Connections
    // stay open and simply get no answer meanwhile.
    void pause() { signalAll(SIGSTOP); }
    void resume() { signalAll(SIGCONT); }

    // Empty when the server runs; else why it does not.
    const std::string& problem() const { return mProblem; }

    // A connection string for database (made on first use).
    std::string database(const std::string& name) {
        std::string conninfo = "host=" + mDir + " dbname=" + name + " user=postgres";
        PGconn* admin = PQconnectdb(("host=" + mDir + " dbname=postgres user=postgres").c_str());
        PGresult* made = PQexec(admin, ("CREATE DATABASE " + name).c_str());
        PQclear(made);
        PQfinish(admin);
        return conninfo;
    }

    // Runs one SQL text on database; the first value of its first row, or
    // "<error: ...>".
    std::string query(const std::string& conninfo, const std::string& sql) {
        PGconn* connection = PQconnectdb(conninfo.c_str());
        PGresult* result = PQexec(connection, sql.c_str());
        std::string value;
        ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            value = std::string("<error: ") + PQerrorMessage(connection) + ">";
        else if (PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
        PQfinish(connection);
        return value;
    }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    void signalAll(int signal) {
        std::FILE* file = std::fopen((mDir + "/data/postmaster.pid").c_str(), "r");
        long postmaster = 0;
        if (!file || std::fscanf(file, "%ld", &postmaster) != 1 || postmaster <= 0) {
            if (file)
                std::fclose(file);
            return;
        }
        std::fclose(file);
        // Its children first, so none runs on while the others stop.
        glob_t found{};
        if (glob("/proc/[0-9]*/stat", 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                std::FILE* stat = std::fopen(found.gl_pathv[i], "r");
                if (!stat)
                    continue;
                long pid = 0, parent = 0;
                char state = 0;
                // "pid (name) state ppid": the name may hold blanks but not ") ".
                char line[512] = {};
                if (std::fgets(line, sizeof line, stat)) {
                    const char* close = std::strrchr(line, ')');
                    pid = std::atol(line);
                    if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == postmaster)
                        kill(static_cast<pid_t>(pid), signal);
                }
                std::fclose(stat);
            }
        }
        globfree(&found);
        kill(static_cast<pid_t>(postmaster), signal);
    }

    // The newest installed server; Debian keeps each major version apart.
    static std::string findServerBin() {
        glob_t found{};
        std::string bin;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
            bin = found.gl_pathv[found.gl_pathc - 1];
            bin.erase(bin.rfind('/'));
        }
        globfree(&found);
        return bin;
    }

    std::string mBin, mDir, mAs, mProblem;
    passwd* mOwner = nullptr;
    bool mRunning = false;
};

// Skips the test, saying why, when no server could be started.
#define REQUIRE_POSTGRES(server)                                                                                       \
    if (!(server).problem().empty())                                                                                   \
    GTEST_SKIP() << "PostgreSQL tests skipped: " << (server).problem()
