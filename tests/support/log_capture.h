/* Log capture for tests: replaces the logger's post hook and records every
 * message it is handed, split into level, composite code, function, source
 * line and the message text behind that prefix.
 *
 * Checks compare whole texts, so a stray trailing line break or a changed
 * word fails them:
 *
 *   logcap::clear();
 *   ...
 *   EXPECT_EQ(1u, logcap::count("heartbeat is invalid"));
 *   EXPECT_EQ(logcap::texts(), (std::vector<std::string>{"a", "b"}));
 *   EXPECT_EQ(1u, logcap::count(logcap::format("Add new ptcp: %s", name)));
 *   EXPECT_EQ(1u, logcap::count_matching("Remote ptcp offline: .+"));
 *
 * The header defines lumo_log_print_post itself: include it from the one
 * source file of a test program. Capture is thread-safe; a test that must
 * act on a line as it is logged installs logcap::on_line.
 */
#ifndef LUMO_TESTS_SUPPORT_LOG_CAPTURE_H
#define LUMO_TESTS_SUPPORT_LOG_CAPTURE_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lumo/utils/log.h"

namespace logcap
{

struct entry {
    lumo_log_t level;
    std::string message; /* as handed to the hook */
    bool has_code;
    uint32_t code;    /* composite code of an error or fatal line */
    std::string func; /* empty when the message has no "[function:line] " */
    int line;
    std::string text; /* the message behind the prefix, exactly */
};

namespace detail
{

struct state {
    std::mutex m;
    std::vector<entry> entries;
    std::function<void(const entry&)> on_line;
};

inline state& st()
{
    static state s;
    return s;
}

/* "[LUMO/E] [0x4000001] [func:12] text" or "[LUMO/I] [func:12] text";
 * anything else is kept whole as the text. */
inline entry parse(lumo_log_t level, const char* message)
{
    entry e{level, message, false, 0, "", 0, message};
    const std::string& m = e.message;
    const std::string tag = "[" LUMOLOG_TAG "/";
    size_t pos = 0;
    if (m.compare(0, tag.size(), tag) != 0 || m.size() < tag.size() + 3 ||
        m.compare(tag.size() + 1, 2, "] ") != 0)
        return e;
    pos = tag.size() + 3;
    if (m.compare(pos, 3, "[0x") == 0) {
        size_t end = m.find("] ", pos);
        if (end == std::string::npos) return e;
        e.has_code = true;
        e.code = (uint32_t)strtoul(m.c_str() + pos + 3, nullptr, 16);
        pos = end + 2;
    }
    if (pos < m.size() && m[pos] == '[') {
        size_t end = m.find("] ", pos);
        size_t colon = end == std::string::npos ? end : m.rfind(':', end);
        if (colon != std::string::npos && colon > pos) {
            e.func = m.substr(pos + 1, colon - pos - 1);
            e.line = atoi(m.c_str() + colon + 1);
            pos = end + 2;
        }
    }
    e.text = m.substr(pos);
    return e;
}

} // namespace detail

inline void clear()
{
    std::lock_guard<std::mutex> g(detail::st().m);
    detail::st().entries.clear();
}

/* Called under no lock for every captured line; null removes it. */
inline void on_line(std::function<void(const entry&)> fn)
{
    std::lock_guard<std::mutex> g(detail::st().m);
    detail::st().on_line = std::move(fn);
}

inline std::vector<entry> entries()
{
    std::lock_guard<std::mutex> g(detail::st().m);
    return detail::st().entries;
}

inline size_t size()
{
    std::lock_guard<std::mutex> g(detail::st().m);
    return detail::st().entries.size();
}

inline bool empty()
{
    return size() == 0;
}

/* The texts in the order they were logged. */
inline std::vector<std::string> texts()
{
    std::vector<std::string> v;
    for (const entry& e : entries())
        v.push_back(e.text);
    return v;
}

/* Lines whose text is exactly `text`. */
inline size_t count(const std::string& text)
{
    size_t n = 0;
    for (const entry& e : entries())
        n += e.text == text;
    return n;
}

inline size_t count(lumo_log_t level, const std::string& text)
{
    size_t n = 0;
    for (const entry& e : entries())
        n += e.level == level && e.text == text;
    return n;
}

inline bool has(const std::string& text)
{
    return count(text) != 0;
}

inline size_t count_level(lumo_log_t level)
{
    size_t n = 0;
    for (const entry& e : entries())
        n += e.level == level;
    return n;
}

/* For texts with values the test cannot know in advance (times, addresses
 * of the moment): lines whose whole text matches the regular expression. */
inline size_t count_matching(const std::string& pattern)
{
    const std::regex re(pattern);
    size_t n = 0;
    for (const entry& e : entries())
        n += std::regex_match(e.text, re);
    return n;
}

/* For texts that carry host-dependent parts (system error texts, addresses
 * of the moment): lines whose text contains `part`. */
inline size_t count_containing(const std::string& part)
{
    size_t n = 0;
    for (const entry& e : entries())
        n += e.text.find(part) != std::string::npos;
    return n;
}

/* An expected text with its run-time values filled in. */
inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...)
{
    char buf[LUMOLOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

/* Every captured message, one per line, for failure output. */
inline std::string dump()
{
    std::string s;
    for (const entry& e : entries())
        s += e.message + (e.message.empty() || e.message.back() != '\n' ? "\n" : "");
    return s;
}

} // namespace logcap

extern "C" void lumo_log_print_post(lumo_log_t level, const char* message)
{
    logcap::entry e = logcap::detail::parse(level, message);
    std::function<void(const logcap::entry&)> fn;
    {
        std::lock_guard<std::mutex> g(logcap::detail::st().m);
        logcap::detail::st().entries.push_back(e);
        fn = logcap::detail::st().on_line;
    }
    if (fn) fn(e);
}

#endif
