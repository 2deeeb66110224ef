/* Programs started by a test: each child's standard output and error go to
 * a log file of its own; a child still running is killed when its record
 * goes.
 *
 *   child c = spawn({PROGRAM, "--count", "5"}, dir + "/run1.log");
 *   ASSERT_TRUE(wait_exit(c, 30000)) << slurp(c.out);
 *   EXPECT_TRUE(exited_ok(c));
 */
#ifndef LUMO_TESTS_SUPPORT_CHILD_PROCESS_H
#define LUMO_TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace childproc
{

inline void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* In a forked child: runs args[0] with the arguments; 127 if it cannot. */
[[noreturn]] inline void exec_args(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

struct child;
void stop(child& c);

struct child {
    pid_t pid = -1;
    std::string out; /* stdout and stderr of the process */
    int status = -1; /* wait status once it ended */

    child() = default;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    child(child&& o) noexcept : pid(o.pid), out(std::move(o.out)), status(o.status)
    {
        o.pid = -1;
    }
    child& operator=(child&& o) noexcept
    {
        stop(*this);
        pid = o.pid;
        out = std::move(o.out);
        status = o.status;
        o.pid = -1;
        return *this;
    }
    ~child()
    {
        stop(*this);
    }
    std::string log() const
    {
        return slurp(out);
    }
};

/* Starts args[0] with the rest as arguments, output to the file `log`. */
inline child spawn(const std::vector<std::string>& args, const std::string& log)
{
    child c;
    c.out = log;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        exec_args(args);
    }
    c.pid = pid;
    return c;
}

/* True when the process ended within timeout_ms; its status is kept. */
inline bool wait_exit(child& c, int timeout_ms)
{
    for (int waited = 0;; waited += 20) {
        const pid_t r = waitpid(c.pid, &c.status, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            return true;
        }
        if (r < 0 || waited >= timeout_ms) return false;
        sleep_ms(20);
    }
}

/* Still running (not ended, not yet waited for). */
inline bool running(child& c)
{
    return c.pid > 0 && waitpid(c.pid, &c.status, WNOHANG) == 0;
}

inline void stop(child& c)
{
    if (c.pid <= 0) return;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &c.status, 0);
    c.pid = -1;
}

inline bool exited_ok(const child& c)
{
    return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
}

/* A fresh folder /tmp/<prefix>.XXXXXX for the children's logs. */
inline std::string make_log_dir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    return mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}

/* Removes the folder when everything passed; else says where it is. */
inline void drop_log_dir(const std::string& dir, bool passed)
{
    if (dir.empty()) return;
    if (passed)
        (void)!system(("rm -rf '" + dir + "'").c_str());
    else
        printf("program logs kept in %s\n", dir.c_str());
}

inline size_t count_of(const std::string& log, const std::string& what)
{
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
        n++;
    return n;
}

} // namespace childproc

#endif
