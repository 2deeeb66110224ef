/* The diagnostic tools against running programs on loopback: lumo_monitor
 * reports the publisher's and the subscriber's endpoints, matches and
 * counters, and says so when a participant is missing or does not answer;
 * lumo_record writes a publisher→subscriber exchange into pcap files, read
 * back here with a reader of its own, while the subscriber gets every
 * sample as before. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

using childproc::exec_args;
using childproc::sleep_ms;
using childproc::slurp;

#ifndef LUMO_MONITOR
// Only LUMO_MONITOR is tested by the #ifndef, so a build that defines it has to define the other
// four paths as well.
#define LUMO_MONITOR ""
#define LUMO_RECORD ""
#define PUB_TEST ""
#define WATCH_SUB ""
#define WATCH_SUB_STATIC ""
#endif

namespace
{

using bytes = std::vector<uint8_t>;
// Spliced unescaped into the regular expressions below, so it must stay free of characters that
// are special there.
const char* const TOPIC = "domain_0_topic_0Topic";

const std::string& workdir()
{
    // Initialised on the first call and shared by every test in the process. Files in it are told
    // apart only by the name given to child::start.
    static std::string dir = [] {
        // A writable array, because mkdtemp replaces the X's in place.
        char d[] = "/tmp/diag_tools_XXXXXX";
        return std::string(mkdtemp(d) != nullptr ? d : "/tmp");
    }();
    return dir;
}

/* A program with its standard output and error in files of the work dir. */
struct child {
    // Above 0 only while there is a process left to reap; finish() puts it back to -1.
    pid_t pid = -1;
    std::string out, err;
    int status = -1; /* exit status, -1 while running or when killed */

    // Ends and reaps a program that is still running, so a test left early by a failed ASSERT
    // leaves no process behind.
    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void start(const std::vector<std::string>& args, const std::string& name)
    {
        // Both paths are set before the fork, since the parent reads the files that the forked
        // process writes.
        out = workdir() + "/" + name + ".out";
        err = workdir() + "/" + name + ".err";
        pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit leaves without running the exit handlers or flushing the stdio buffers copied
            // from the test process.
            if (o < 0 || e < 0) _exit(126);
            dup2(o, 1);
            dup2(e, 2);
            exec_args(args);
        }
    }
    /* True when it ended within the time; `status` then holds its code. */
    bool finish(int timeout_ms)
    {
        // Time is counted in sleeps, and the state is looked at before each one: a timeout of 20
        // polls at 0, 10 and 20 ms, and a timeout of 0 still polls once.
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // The process is reaped and its pid may be given to another one, so the destructor
                // must not signal it any more.
                pid = -1;
                // Death by a signal leaves -1, the same as while running; only the return value
                // tells the two apart.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            }
            sleep_ms(10);
        }
        // The program is left running here; it ends when the child object is destroyed.
        return false;
    }
    // Reads the file anew on each call, so it shows what a running program has written so far.
    std::string stdout_text() const
    {
        return slurp(out);
    }
    std::string stderr_text() const
    {
        return slurp(err);
    }
};

struct tool_result {
    int status;
    std::string out, err;
};

// Runs a tool to its end. The status is its exit code, -1 when a signal killed it, or -2 when the
// time ran out; in that last case the destructor of the local child kills it on return.
tool_result run_tool(const std::vector<std::string>& args, const std::string& name,
                     int timeout_ms = 20000)
{
    child c;
    c.start(args, name);
    if (!c.finish(timeout_ms)) return {-2, c.stdout_text(), "still running"};
    return {c.status, c.stdout_text(), c.stderr_text()};
}

// Searches the whole output from its start on each round, so a line printed before the call counts
// too.
bool wait_for(const child& c, const std::regex& re, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (std::regex_search(c.stdout_text(), re)) return true;
        sleep_ms(20);
    }
    return false;
}

/* The ids the subscriber printed, in order. */
std::vector<int> received_ids(const child& sub)
{
    std::vector<int> ids;
    static const std::regex re(R"(watch_sub: rx id=(\d+))");
    // Kept in a named variable because the iterators below point into it; a temporary string would
    // be gone before the loop ran.
    const std::string log = sub.stdout_text();
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        ids.push_back(std::stoi((*it)[1]));
    return ids;
}

/* A reliable publisher and a reliable subscriber that have met. */
class DiagTools : public ::testing::Test
{
  protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own pair of programs,
    // stopped by the destructors.
    child pub, sub;

    void SetUp() override
    {
        pub.start({PUB_TEST, "--reliable", "--period", "50"}, "pub");
        sub.start({WATCH_SUB, "--reliable", "--seconds", "120"}, "sub");
        // A first received id proves that the two have discovered and matched each other, which
        // the tests rely on from their first line.
        ASSERT_TRUE(wait_for(sub, std::regex("watch_sub: rx id="), 15000)) << sub.stdout_text();
    }
};

/* ---- lumo_monitor ---- */

TEST_F(DiagTools, MonitorReportsEndpointsMatchesAndCounters)
{
    const tool_result pub_list =
        run_tool({LUMO_MONITOR, "-p", "app1_127.0.0.1", "--json"}, "mon_pub_list");
    ASSERT_EQ(0, pub_list.status) << pub_list.err;
    EXPECT_TRUE(std::regex_search(
        pub_list.out,
        std::regex(R"(\{"kind": "writer", "guid": "[0-9a-f.]+:00000103", "topic": ")" +
                   std::string(TOPIC) + R"(", "type": "LUMO::HelloWorld", "matched": 1\})")))
        << pub_list.out;
    EXPECT_EQ(1u, std::count(pub_list.out.begin(), pub_list.out.end(), '\n')) << "one JSON line";

    const tool_result sub_list = run_tool({LUMO_MONITOR, "-p", "watch_127.0.0.1"}, "mon_sub_list");
    ASSERT_EQ(0, sub_list.status) << sub_list.err;
    std::smatch row;
    // The row's iterators point into sub_list.out, which therefore has to outlive it. The leading
    // and trailing newlines tie the match to one whole table row.
    ASSERT_TRUE(std::regex_search(sub_list.out, row,
                                  std::regex(R"(\nreader +([0-9a-f.]+:00000104) +1 +)" +
                                             std::string(TOPIC) + R"( +LUMO::HelloWorld\n)")))
        << sub_list.out;
    const std::string reader_guid = row[1];
    EXPECT_EQ(0u, sub_list.out.find("participant watch_127.0.0.1  guid prefix ")) << sub_list.out;

    /* The publisher's writer is matched with exactly that reader. */
    const tool_result matches =
        run_tool({LUMO_MONITOR, "-p", "app1_127.0.0.1", "matches", TOPIC}, "mon_matches");
    ASSERT_EQ(0, matches.status) << matches.err;
    EXPECT_TRUE(std::regex_search(
        matches.out, std::regex("matched 1\n  " + reader_guid + "  watch_127.0.0.1\n")))
        << matches.out;

    /* Under load a keep-last publisher may have dropped its first samples
     * before the reader asked for them: "lost" is then above 0. */
    const size_t seen = received_ids(sub).size();
    // Counted before the tool is asked: the subscriber goes on receiving, so its counter can only
    // be equal or higher. In the opposite order, samples arriving in between could fail the check.
    const tool_result rx =
        run_tool({LUMO_MONITOR, "-p", "watch_127.0.0.1", "--json", "counters", TOPIC}, "mon_rx");
    ASSERT_EQ(0, rx.status) << rx.err;
    std::smatch c;
    ASSERT_TRUE(std::regex_search(
        rx.out, c,
        std::regex(R"("kind": "reader", "guid": "[^"]+", "received": (\d+), "lost": \d+)")))
        << rx.out;
    EXPECT_GE((size_t)std::stoul(c[1]), seen);

    // Read before the writer is asked, for the same reason: if 57 was the last id printed, the
    // writer's number must be 57 or more by then.
    const int last = received_ids(sub).back();
    const tool_result tx =
        run_tool({LUMO_MONITOR, "-p", "app1_127.0.0.1", "counters", TOPIC}, "mon_tx");
    ASSERT_EQ(0, tx.status) << tx.err;
    // In a writer's row only the first of the four counter columns holds a number; the others show
    // a dash.
    ASSERT_TRUE(std::regex_search(tx.out, c, std::regex(R"(\nwriter +\S+ +\S+ +(\d+) +- +- +-\n)")))
        << tx.out;
    EXPECT_GE(std::stoi(c[1]), last);

    const tool_result topic =
        run_tool({LUMO_MONITOR, "-p", "app1_127.0.0.1", "--json", "topic", TOPIC}, "mon_topic");
    ASSERT_EQ(0, topic.status) << topic.err;
    EXPECT_NE(std::string::npos, topic.out.find(R"("kind": "writer")")) << topic.out;
}

TEST_F(DiagTools, MonitorSaysWhoIsMissingOrSilent)
{
    /* A static participant names nobody in an allow-list and serves no
     * requests: found, but silent. */
    child silent;
    silent.start({WATCH_SUB_STATIC, "--seconds", "60"}, "silent");

    // A failure at run time is expected to exit with 1 and an exact message, a wrong command line
    // with 2. An empty message means that the error text is not compared.
    struct failure {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"nobody of that name",
         {LUMO_MONITOR, "-p", "nobody", "--timeout", "700"},
         1,
         "lumo_monitor: participant 'nobody' not found in domain 0 within 700 ms\n"},
        {"no answer",
         {LUMO_MONITOR, "-p", "app2_127.0.0.1", "--timeout", "1500"},
         1,
         "lumo_monitor: participant 'app2_127.0.0.1' did not answer within 1500 ms (does its "
         "diagnostics allow-list name 'lumo_monitor'?)\n"},
        {"no such topic",
         {LUMO_MONITOR, "-p", "app1_127.0.0.1", "matches", "no_topic"},
         1,
         "lumo_monitor: participant 'app1_127.0.0.1' has no endpoint of topic 'no_topic'\n"},
        {"no participant named", {LUMO_MONITOR, "endpoints"}, 2, ""},
        {"unknown command", {LUMO_MONITOR, "-p", "x", "list"}, 2, ""},
    };
    for (const failure& f : cases) {
        // One name serves all cases: they run in turn, start() truncates the files, and the result
        // holds copies of the texts.
        const tool_result r = run_tool(f.args, "mon_fail");
        EXPECT_EQ(f.status, r.status) << f.what << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << f.what << ": " << r.out;
        if (!f.message.empty()) {
            EXPECT_EQ(f.message, r.err) << f.what;
        }
    }
}

/* ---- lumo_record and its pcap files ---- */

struct packet {
    // Addresses stay in the byte order of the wire, while the ports are converted to host order.
    // The payload starts after the UDP header.
    uint8_t src[4], dst[4];
    uint16_t sport, dport;
    bytes rtps;
};

// Network byte order: the bytes 0x1F 0x90 give 0x1F90, which is 8080.
uint16_t be16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// Each byte is widened to unsigned first; a top byte of 0x80 or more, shifted by 24 as an int,
// would run into the sign bit.
uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A libpcap file of raw IPv4 packets, each checked down to the UDP header. */
bool read_pcap(const std::string& path, std::vector<packet>* out, std::string* why)
{
    const std::string f = slurp(path);
    const uint8_t* p = (const uint8_t*)f.data();
    // The size test comes first so that the fixed offsets can be read. Only a little-endian file
    // of format 2.4 passes, with link type 101: packets that begin at the IP header, without a
    // link layer.
    if (f.size() < 24 || le32(p) != 0xa1b2c3d4u || p[4] != 2 || p[6] != 4 || le32(p + 20) != 101) {
        *why = "bad file header";
        return false;
    }
    // `off` never passes the end, so the subtractions below cannot wrap. A file with a header
    // alone succeeds with no packets; after a bad record, the packets before it remain in `out`.
    for (size_t off = 24; off < f.size();) {
        // The comma expression sets the reason and then returns false.
        if (f.size() - off < 16) return *why = "record header cut", false;
        // The captured and the original length; they differ when a packet was cut short. The eight
        // bytes before them are the time stamp.
        const uint32_t incl = le32(p + off + 8), orig = le32(p + off + 12);
        off += 16;
        // 28 is 20 bytes of IPv4 header plus 8 of UDP, so this check has to precede the header
        // reads below.
        if (incl != orig || incl > f.size() - off || incl < 28) return *why = "bad record", false;
        const uint8_t* ip = p + off;
        // Internet checksum over all ten header words, its own field included: an intact header
        // folds to 0xFFFF. For example 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += be16(ip + i);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        // 0x45 means version 4 and a header of five 32-bit words, which makes the fixed offsets
        // valid. Protocol 17 is UDP, whose length field counts everything after the 20 IP bytes.
        if (ip[0] != 0x45 || be16(ip + 2) != incl || ip[9] != 17 || sum != 0xFFFF ||
            be16(ip + 24) != incl - 20)
            return *why = "bad IPv4/UDP header", false;
        packet k;
        memcpy(k.src, ip + 12, 4);
        memcpy(k.dst, ip + 16, 4);
        k.sport = be16(ip + 20);
        k.dport = be16(ip + 22);
        k.rtps.assign(ip + 28, ip + incl);
        out->push_back(k);
        off += incl;
    }
    return true;
}

struct data_sub {
    uint16_t extra_flags;
    uint8_t reader[4], writer[4];
    int32_t id;
    std::string msg;
};

/* The DATA submessages of a little-endian message, which must end exactly
 * with its last submessage (no trailer left). */
bool datas(const bytes& m, std::vector<data_sub>* out)
{
    // 20 bytes is the RTPS header; the submessages follow it directly.
    if (m.size() < 20 || memcmp(m.data(), "RTPS", 4) != 0) return false;
    size_t off = 20;
    while (off < m.size()) {
        // A submessage header takes four bytes: id, flags and a 16-bit length. The lowest flag bit
        // means little-endian, which the decoding below depends on. A tail shorter than four bytes
        // fails here.
        if (m.size() - off < 4 || (m[off + 1] & 1) == 0) return false;
        const size_t len = (size_t)(m[off + 2] | m[off + 3] << 8);
        // Compared by subtraction, which cannot wrap because four bytes are known to remain.
        if (len > m.size() - off - 4) return false;
        // 0x15 is DATA; other submessages are stepped over by their length.
        if (m[off] == 0x15) {
            const uint8_t* b = m.data() + off + 4;
            /* extra flags, 16, ids, sn; encapsulation; id; string */
            if (len < 20 + 4 + 4 + 4) return false;
            data_sub d;
            d.extra_flags = (uint16_t)(b[0] | b[1] << 8);
            memcpy(d.reader, b + 4, 4);
            memcpy(d.writer, b + 8, 4);
            d.id = (int32_t)le32(b + 24);
            const uint32_t n = le32(b + 28);
            // The length counts the closing NUL: "HelloWorld 7" has 12 characters and n = 13. Zero
            // would make n - 1 wrap, and len - 32 cannot, since len is at least 32.
            if (n == 0 || n > len - 32) return false;
            d.msg.assign((const char*)b + 32, n - 1);
            out->push_back(d);
        }
        off += 4 + len;
    }
    return off == m.size();
}

TEST_F(DiagTools, RecordWritesTheExchangeWhileTheSubscriberGoesOn)
{
    /* One after the other: two participants of one name would be taken for
     * a restart of one. */
    const std::string pub_pcap = workdir() + "/pub.pcap", sub_pcap = workdir() + "/sub.pcap";
    child rec_pub, rec_sub;
    rec_pub.start({LUMO_RECORD, "-p", "app1_127.0.0.1", "-o", pub_pcap, "--seconds", "2"},
                  "rec_pub");
    ASSERT_TRUE(rec_pub.finish(20000));
    ASSERT_EQ(0, rec_pub.status) << rec_pub.stderr_text();
    rec_sub.start({LUMO_RECORD, "-p", "watch_127.0.0.1", "-o", sub_pcap, "--seconds", "2"},
                  "rec_sub");
    ASSERT_TRUE(rec_sub.finish(20000));
    ASSERT_EQ(0, rec_sub.status) << rec_sub.stderr_text();
    EXPECT_TRUE(
        std::regex_match(rec_pub.stdout_text(),
                         std::regex("recording app1_127.0.0.1 \\(export, writer " +
                                    std::string(TOPIC) + "\\) into " + pub_pcap +
                                    "\n\\d+ packets, \\d+ bytes written to " + pub_pcap + "\n")))
        << rec_pub.stdout_text();
    sleep_ms(300); /* the subscriber goes on after the recording */

    struct recording {
        const char* what;
        std::string path;
        uint8_t reader[4]; /* restored reader id */
        std::vector<packet> packets;
        std::set<int> ids;
    } recs[] = {
        {"writer's copies", pub_pcap, {0, 0, 0, 0}, {}, {}},
        {"reader's copies", sub_pcap, {0, 0, 1, 4}, {}, {}},
    };
    // The entity id that the monitor prints as 00000103; the reader id {0, 0, 1, 4} is its
    // 00000104.
    const uint8_t writer[4] = {0, 0, 1, 3};
    for (recording& r : recs) {
        std::string why;
        ASSERT_TRUE(read_pcap(r.path, &r.packets, &why)) << r.what << ": " << why;
        // Two seconds at 50 ms make about 40 samples, so half of them is enough to pass.
        ASSERT_GE(r.packets.size(), 20u) << r.what << ": 2 s of samples every 50 ms";
        for (const packet& k : r.packets) {
            std::vector<data_sub> ds;
            ASSERT_TRUE(datas(k.rtps, &ds)) << r.what << ": a whole RTPS message, no trailer";
            ASSERT_FALSE(ds.empty()) << r.what;
            for (const data_sub& d : ds) {
                EXPECT_EQ(0, d.extra_flags) << r.what;
                EXPECT_EQ(0, memcmp(writer, d.writer, 4)) << r.what;
                EXPECT_EQ(0, memcmp(r.reader, d.reader, 4)) << r.what;
                EXPECT_EQ("HelloWorld " + std::to_string(d.id), d.msg) << r.what;
                // A set, so a sample that was recorded twice counts once in the gap check below.
                r.ids.insert(d.id);
            }
            const uint8_t lo[4] = {127, 0, 0, 1};
            EXPECT_EQ(0, memcmp(lo, k.src, 4));
            EXPECT_EQ(0, memcmp(lo, k.dst, 4));
        }
        // Without gaps the span equals the count: ids 12 to 51 must be 40 different ones. The set
        // is not empty, as at least 20 packets with a DATA each were read.
        EXPECT_EQ((size_t)(*r.ids.rbegin() - *r.ids.begin() + 1), r.ids.size())
            << r.what << ": every sample between the first and the last";
    }
    /* Both files show the same exchange: publisher's port to subscriber's. */
    EXPECT_EQ(recs[0].packets[0].sport, recs[1].packets[0].sport);
    EXPECT_EQ(recs[0].packets[0].dport, recs[1].packets[0].dport);
    // With equal ports, a recording that swapped the direction would pass the two checks above
    // unnoticed.
    EXPECT_NE(recs[0].packets[0].sport, recs[0].packets[0].dport);

    /* The subscriber received every sample, each once, during and after. */
    const std::vector<int> ids = received_ids(sub);
    ASSERT_GT(ids.size(), 40u);
    // Each id must be one above the id before it, so a lost, repeated or reordered sample stops
    // the test at its place.
    for (size_t i = 1; i < ids.size(); ++i)
        ASSERT_EQ(ids[i - 1] + 1, ids[i]) << "at " << i;
    // The upper bound allows 20 ids, one second of samples at 50 ms, beyond the last one printed.
    for (const recording& r : recs)
        for (int id : r.ids)
            EXPECT_TRUE(id >= ids.front() && id <= ids.back() + 20) << r.what << " " << id;
    EXPECT_EQ(std::string::npos, sub.stdout_text().find("[LUMO/E]")) << sub.stdout_text();
    EXPECT_EQ(std::string::npos, pub.stdout_text().find("[LUMO/E]")) << pub.stdout_text();
}

TEST_F(DiagTools, RecordStopsCleanlyOnInterrupt)
{
    const std::string path = workdir() + "/int.pcap";
    child rec;
    // No --seconds is given here, so the interrupt below is what ends the recording.
    rec.start(
        {LUMO_RECORD, "-p", "app1_127.0.0.1", "-o", path, "--mode", "entrance", "--topic", TOPIC},
        "rec_int");
    ASSERT_TRUE(wait_for(rec, std::regex("recording app1_127.0.0.1 \\(entrance"), 15000))
        << rec.stderr_text();
    sleep_ms(1000);
    // The pid is still valid, because finish() has not reaped the process yet.
    kill(rec.pid, SIGINT);
    ASSERT_TRUE(rec.finish(10000));
    // Dying from the signal would give -1, so 0 also shows that the tool handled it and exited by
    // itself.
    EXPECT_EQ(0, rec.status) << "the participant confirmed that recording is off\n"
                             << rec.stderr_text();
    std::vector<packet> packets;
    std::string why;
    // A last record left half written would be refused by read_pcap.
    ASSERT_TRUE(read_pcap(path, &packets, &why)) << why;
    EXPECT_GE(packets.size(), 5u);
    // The number the tool reports must agree with the records found in the file.
    EXPECT_NE(std::string::npos,
              rec.stdout_text().find(std::to_string(packets.size()) + " packets, "))
        << rec.stdout_text();

    const tool_result none = run_tool(
        {LUMO_RECORD, "-p", "app1_127.0.0.1", "-o", workdir() + "/none.pcap", "--topic", "x"},
        "rec_none");
    EXPECT_EQ(1, none.status);
    EXPECT_EQ("lumo_record: participant 'app1_127.0.0.1' has no endpoint to record of the topics "
              "given\n",
              none.err);
}

} // namespace
