/* The RPC echo example programs as separate processes on loopback. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef RPC_ECHO_SERVER
// Runs the server and client programs as child processes, each writing to its own log file, and
// judges them by exit status and by text found in those logs. For each row of a table, the server
// is started first and polled until its log says it is listening; then the client runs to its end,
// and SIGTERM stops the server. Rows without a server check how the client fails on its own.
#define RPC_ECHO_SERVER ""
#define RPC_ECHO_CLIENT ""
#endif

namespace
{

using namespace std::chrono_literals;

// A pid of -1 means that no process was started, which is how the test knows there is no server to
// stop.
struct proc {
    pid_t pid = -1;
    std::string log;
};

// A file that does not exist yet gives an empty string, so a log can be polled before the child
// has created it.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* Starts `prog args...` with stdout and stderr into a file of its own. */
proc start(const char* prog, const std::vector<std::string>& args)
{
    // Process id and counter together keep log names apart, also between test runs in the same
    // directory. The name is fixed before the fork, so parent and child agree on it.
    static int n = 0;
    proc p;
    p.log = "rpc_example_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".log";
    p.pid = fork();
    if (p.pid == 0) {
        int fd = open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv{(char*)prog};
        for (const auto& a : args)
            argv.push_back((char*)a.c_str());
        // execv() needs a null pointer at the end of the list.
        argv.push_back(nullptr);
        execv(prog, argv.data());
        // Reached only when the program could not be started. _exit() skips the exit handlers and
        // buffered output inherited from the test process, and 127 matches no status in the table.
        _exit(127);
    }
    return p;
}

/* Exit status, or -1 when it did not end within `limit` (it is killed). */
int finish(proc& p, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(p.pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(p.pid, SIGKILL);
            // Collects the killed child so that it does not remain as a zombie.
            waitpid(p.pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RpcExample, ClientAgainstServer)
{
    struct {
        const char* name;
        std::vector<std::string> server; /* empty: no server */
        std::vector<std::string> client;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"echo and five parts",
         {"--port", "17801"},
         {"--port", "17801", "--count", "5", "--timeout", "3000"},
         0,
         {"echo: hello lumo", "part 5: part 5 of 5", "stop after 5 parts",
          "done: echo and 5 parts received"}},
        {"no parts",
         {"--port", "17802"},
         {"--port", "17802", "--count", "0"},
         0,
         {"stop after 0 parts"}},
        {"nobody listening",
         {},
         {"--port", "17803"},
         1,
         {"cannot reach the RPC server at 127.0.0.1:17803"}},
        {"server on loopback only by default",
         {"--port", "17804"},
         {"--address", "127.0.0.2", "--port", "17804"},
         1,
         {"cannot reach the RPC server at 127.0.0.2:17804"}},
        {"server bound elsewhere on purpose",
         {"--bind", "127.0.0.2", "--port", "17805"},
         {"--address", "127.0.0.2", "--port", "17805", "--count", "2"},
         0,
         {"done: echo and 2 parts received"}},
        {"bad command line", {}, {"--count", "many"}, 2, {"bad or missing value for --count"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        proc srv;
        if (!k.server.empty()) {
            srv = start(RPC_ECHO_SERVER, k.server);
            ASSERT_GT(srv.pid, 0);
            // After ten seconds without the text the client is started anyway, and its own checks
            // then show the failure.
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (slurp(srv.log).find("listening") == std::string::npos &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
        }
        proc cli = start(RPC_ECHO_CLIENT, k.client);
        EXPECT_EQ(finish(cli, 30s), k.status) << slurp(cli.log);
        // Read only after the client has ended, so the output is complete.
        const std::string out = slurp(cli.log);
        for (const auto& s : k.says)
            EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\n" << out;
        if (srv.pid > 0) {
            kill(srv.pid, SIGTERM);
            // Status 0 requires the server to handle SIGTERM and exit by itself; dying from the
            // signal would give -1.
            EXPECT_EQ(finish(srv, 10s), 0);
            EXPECT_NE(slurp(srv.log).find("rpc echo server stopped"), std::string::npos);
            unlink(srv.log.c_str());
        }
        unlink(cli.log.c_str());
    }
}

} // namespace
