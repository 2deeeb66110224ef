/* Small helpers of the tests that run programs and read what they wrote. */
#ifndef LUMO_TESTS_SUPPORT_PROC_FILES_H
#define LUMO_TESTS_SUPPORT_PROC_FILES_H

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

/* The whole file, empty when it cannot be read. */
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

#endif
