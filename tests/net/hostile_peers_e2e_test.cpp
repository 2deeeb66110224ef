/* Hostile and broken participants, against the companion publisher and the
 * watching subscriber as separate processes on loopback: a flood of
 * announcements with random prefixes and names, announcements that copy the
 * publisher's name, and a stream of mutated datagrams, all sent by this test
 * from 127.0.0.2 (tests/support/flood_gen.h). Each test prints what it
 * measured: samples received and log lines written. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "flood_gen.h"

#ifndef WATCH_SUB
#define WATCH_SUB ""
#define PUB_TEST ""
#endif

namespace
{

using namespace childproc;

constexpr const char* PUB_NAME = "app1_127.0.0.1";

/* Sample ids the subscriber printed from byte `from` of its log on. */
std::vector<int> samples(const std::string& log, size_t from)
{
    static const std::regex re(R"(watch_sub: rx id=(\d+))");
    std::vector<int> ids;
    const std::string tail = from < log.size() ? log.substr(from) : "";
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), re); it != std::sregex_iterator();
         ++it)
        ids.push_back(std::stoi((*it)[1]));
    return ids;
}

/* Log lines of the middleware from byte `from` on; the publisher's line per
 * sample sent is its own. */
size_t log_lines(const std::string& log, size_t from)
{
    if (from >= log.size()) return 0;
    const std::string tail = log.substr(from);
    return count_of(tail, "[LUMO/") - count_of(tail, "] [main:");
}

/* The programs under test; another build's may be named in the environment
 * (LUMO_WATCH_SUB, LUMO_PUB_TEST) to measure it by the same floods. */
std::string program(const char* env, const char* built)
{
    const char* v = getenv(env);
    return v != nullptr && *v != '\0' ? v : built;
}
const std::string watch_sub = program("LUMO_WATCH_SUB", WATCH_SUB);
const std::string pub_test = program("LUMO_PUB_TEST", PUB_TEST);

bool wait_samples(const child& c, size_t from, size_t n, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (samples(c.log(), from).size() >= n) return true;
        sleep_ms(50);
    }
    return false;
}

void expect_clean(const child& c)
{
    const std::string log = c.log();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log.substr(0, 4000);
}

/* The first announcement of participant `name` on the SPDP group. */
flood::bytes catch_announcement(const char* name, int timeout_ms)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return {};
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(7400);
    ip_mreq mr = {};
    inet_pton(AF_INET, "239.255.0.1", &mr.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mr.imr_interface);
    flood::bytes found;
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0) {
        flood::bytes buf(65536);
        for (int waited = 0; waited < timeout_ms && found.empty(); waited += 50) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            const flood::bytes m(buf.begin(), buf.begin() + n);
            if (flood::announced_name(m) == name) found = m;
        }
    }
    close(fd);
    return found;
}

class HostilePeers : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = make_log_dir("hostile_e2e");
    }
    static void TearDownTestSuite()
    {
        const ::testing::TestSuite* ts = ::testing::UnitTest::GetInstance()->current_test_suite();
        drop_log_dir(dir, ts != nullptr && ts->Passed());
    }
    void SetUp() override
    {
        if (std::string(WATCH_SUB).empty()) GTEST_SKIP() << "programs not configured";
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(tx.open()) << "a socket on 127.0.0.2 needs the namespace of tools/netns-run";
    }

    static std::string dir;
    flood::sender tx;
};

std::string HostilePeers::dir;

/* 200 announcements a second, each with a random prefix, name and session,
 * fill the subscriber's remote participants before the publisher starts:
 * the publisher is still discovered and delivers. */
TEST_F(HostilePeers, RandomAnnouncementFloodDoesNotKeepThePublisherOut)
{
    constexpr uint32_t RATE = 200;
    constexpr int BEFORE_MS = 3000, WINDOW_MS = 10000;
    child sub = spawn({watch_sub, "--seconds", "30"}, dir + "/random_sub.log");
    sleep_ms(300);
    std::atomic<bool> stop{false};
    std::thread th([&] {
        flood::pacer(
            RATE, 60000, [&](flood::rng& r) { tx.to_group(flood::announcement(r)); }, &stop, 7);
    });
    sleep_ms(BEFORE_MS);
    const size_t mark = sub.log().size();
    const uint64_t t0 = flood::now_ms();
    child pub = spawn({pub_test, "--count", "0", "--period", "100"}, dir + "/random_pub.log");
    const bool got_one = wait_samples(sub, mark, 1, WINDOW_MS);
    const uint64_t first_ms = flood::now_ms() - t0;
    sleep_ms((int)(WINDOW_MS - (first_ms < (uint64_t)WINDOW_MS ? first_ms : WINDOW_MS)));
    stop = true;
    th.join();
    const std::string log = sub.log();
    const size_t got = samples(log, mark).size();
    const size_t lines = log_lines(log, 0);
    printf("random announcement flood (%u/s): %zu samples in %d ms after the publisher started "
           "(first after %llu ms), %zu subscriber log lines in %d ms\n",
           RATE, got, WINDOW_MS, got_one ? (unsigned long long)first_ms : 0ull, lines,
           BEFORE_MS + WINDOW_MS);
    EXPECT_TRUE(got_one) << log.substr(0, 6000);
    EXPECT_GE(got, (size_t)(WINDOW_MS / 100 / 2)) << "at least half of what was due";
    /* Admissions at the default rate (a burst of 20, then 5 a second) and the
     * limited lines of the refusals. */
    EXPECT_LE(lines, 300u) << log.substr(0, 6000);
    EXPECT_TRUE(running(sub)) << log;
    expect_clean(sub);
    expect_clean(pub);
}

/* 20 announcements a second copying the publisher's announcement under new
 * prefixes and sessions take nothing from what the subscriber receives. */
TEST_F(HostilePeers, NameCopiesDoNotCostSamples)
{
    constexpr int WINDOW_MS = 5000;
    child sub = spawn({watch_sub, "--seconds", "40"}, dir + "/copy_sub.log");
    child pub = spawn({pub_test, "--count", "0", "--period", "50"}, dir + "/copy_pub.log");
    const flood::bytes original = catch_announcement(PUB_NAME, 8000);
    ASSERT_FALSE(original.empty()) << "no announcement of " << PUB_NAME;
    ASSERT_TRUE(wait_samples(sub, 0, 1, 15000)) << sub.log();

    size_t mark = sub.log().size();
    sleep_ms(WINDOW_MS);
    const size_t quiet = samples(sub.log(), mark).size();

    mark = sub.log().size();
    const uint64_t copies = flood::pacer(20, WINDOW_MS, [&](flood::rng& r) {
        uint8_t prefix[12];
        for (uint8_t& b : prefix)
            b = (uint8_t)r.next();
        tx.to_group(flood::renamed_copy(original, prefix, (uint64_t)r.next() << 32 | r.next()));
    });
    const std::string log = sub.log();
    const size_t flooded = samples(log, mark).size();
    const std::string during = log.substr(mark);
    const std::string gone = std::string("ptcp proxy destroy: ") + PUB_NAME;
    printf("name copies (20/s, %llu sent): %zu samples in %d ms, %zu without copies; %zu "
           "subscriber log lines meanwhile, publisher removed %zu times\n",
           (unsigned long long)copies, flooded, WINDOW_MS, quiet, log_lines(log, mark),
           count_of(during, gone));
    EXPECT_GE(flooded * 10, quiet * 9) << "no more than a tenth fewer";
    EXPECT_EQ(0u, count_of(during, gone)) << during.substr(0, 6000);
    EXPECT_LE(count_of(log, "Remote ptcp restart Or Mutiple ptcp with same name"), 1u);
    EXPECT_LE(log_lines(log, mark), 80u) << during.substr(0, 6000);
    expect_clean(sub);
    expect_clean(pub);
}

/* Mutations of the participants' own traffic, 20000 datagrams a second to
 * their ports: both stay up, the subscriber keeps receiving, and each kind
 * of fault is logged at most once and summed up once a second. */
TEST_F(HostilePeers, MalformedStreamKeepsTheLogShort)
{
    constexpr uint32_t RATE = 20000;
    constexpr int WINDOW_MS = 5000;
    flood::capture cap;
    ASSERT_TRUE(cap.begin()) << "a packet socket needs the namespace of tools/netns-run";
    child sub = spawn({watch_sub, "--reliable", "--seconds", "40"}, dir + "/malformed_sub.log");
    child pub = spawn({pub_test, "--reliable", "--count", "0", "--period", "50"},
                      dir + "/malformed_pub.log");
    ASSERT_TRUE(wait_samples(sub, 0, 1, 15000)) << sub.log();
    sleep_ms(1500);
    cap.end();
    const std::vector<flood::capture::datagram> seeds = cap.take();
    ASSERT_GE(seeds.size(), 5u) << "too little traffic captured";
    std::vector<flood::bytes> seed_bytes;
    for (const auto& s : seeds)
        seed_bytes.push_back(s.data);

    const size_t sub_mark = sub.log().size(), pub_mark = pub.log().size();
    const uint64_t sent = flood::pacer(RATE, WINDOW_MS, [&](flood::rng& r) {
        const flood::capture::datagram& s = seeds[r.below((uint32_t)seeds.size())];
        const flood::bytes m = flood::mutate(s.data, seed_bytes, r);
        if (s.port == 7400)
            tx.to_group(m);
        else
            tx.to(m, "127.0.0.1", s.port);
    });
    const size_t during = samples(sub.log(), sub_mark).size();
    const size_t after_mark = sub.log().size();
    const bool resumed = wait_samples(sub, after_mark, 5, 3000);
    const std::string sub_log = sub.log(), pub_log = pub.log();
    const size_t sub_lines = log_lines(sub_log, sub_mark), pub_lines = log_lines(pub_log, pub_mark);
    printf("malformed stream (%llu datagrams in %d ms from %zu captured): subscriber %zu log "
           "lines, publisher %zu; %zu samples during the stream, %s after it\n",
           (unsigned long long)sent, WINDOW_MS, seeds.size(), sub_lines, pub_lines, during,
           resumed ? "receiving" : "not receiving");
    EXPECT_TRUE(running(sub)) << sub_log.substr(0, 4000);
    EXPECT_TRUE(running(pub)) << pub_log.substr(0, 4000);
    /* The mutations that keep the participants' own prefixes come from
     * another address than theirs and are dropped; the others name no
     * matched writer. Samples keep coming meanwhile and after. */
    EXPECT_GT(during, 0u) << sub_log.substr(sub_mark, 6000);
    EXPECT_TRUE(resumed) << sub_log.substr(sub_mark, 6000);
    /* Each kind: its first line and one summary a second, and the
     * participants a mutated announcement still names, at their rate. */
    const size_t bound = 30 * (WINDOW_MS / 1000 + 2) + 20 + 5 * (WINDOW_MS / 1000 + 1);
    EXPECT_LE(sub_lines, bound) << sub_log.substr(sub_mark, 8000);
    EXPECT_LE(pub_lines, bound) << pub_log.substr(pub_mark, 8000);
    expect_clean(sub);
    expect_clean(pub);
}

/* A publisher killed and started again under its name: the subscriber
 * recognises the restart and receives from the new one, in about a few
 * announcement periods at most. */
TEST_F(HostilePeers, GenuineRestartIsRecognised)
{
    child sub = spawn({watch_sub, "--seconds", "40"}, dir + "/restart_sub.log");
    child pub = spawn({pub_test, "--count", "0", "--period", "50"}, dir + "/restart_pub1.log");
    ASSERT_TRUE(wait_samples(sub, 0, 1, 15000)) << sub.log();
    /* Heard for a few announcements first, as a peer in service is. */
    sleep_ms(3000);
    stop(pub);
    const size_t mark = sub.log().size();
    const uint64_t t0 = flood::now_ms();
    child again = spawn({pub_test, "--count", "0", "--period", "50"}, dir + "/restart_pub2.log");
    const std::string gone = std::string("ptcp proxy destroy: ") + PUB_NAME;
    uint64_t first_ms = 0, replaced_ms = 0;
    while (flood::now_ms() - t0 < 20000 && (first_ms == 0 || replaced_ms == 0)) {
        const std::string log = sub.log();
        if (first_ms == 0 && !samples(log, mark).empty()) first_ms = flood::now_ms() - t0;
        if (replaced_ms == 0 && count_of(log.substr(mark), gone) > 0)
            replaced_ms = flood::now_ms() - t0;
        sleep_ms(20);
    }
    printf("genuine restart: first sample of the new publisher after %llu ms, the old one "
           "removed after %llu ms (0: not seen in 20 s)\n",
           (unsigned long long)first_ms, (unsigned long long)replaced_ms);
    EXPECT_NE(0u, first_ms) << sub.log().substr(mark, 6000);
    EXPECT_NE(0u, replaced_ms) << sub.log().substr(mark, 6000);
    EXPECT_LE(first_ms, 10000u);
    expect_clean(sub);
    expect_clean(again);
}

/* ---- the same with the participants' own source addresses ---- */

/* The publisher's SPDP source port, and the source and destination ports of
 * its user traffic to the subscriber, as captured from lo. */
struct pub_ports {
    uint16_t spdp_src = 0;
    uint16_t data_src = 0, data_dst = 0;
    flood::bytes announcement, data, heartbeat;
};

bool is_user_writer(const flood::bytes& m, size_t id_off)
{
    return id_off + 4 <= m.size() && (m[id_off + 3] & 0xC0) == 0;
}

pub_ports ports_of(const std::vector<flood::capture::datagram>& seen, const uint8_t prefix[12])
{
    pub_ports p;
    for (const auto& d : seen) {
        const flood::bytes& m = d.data;
        if (m.size() < 20 || memcmp(&m[8], prefix, 12) != 0) continue;
        if (p.announcement.empty() && flood::announced_name(m) == PUB_NAME) {
            p.announcement = m;
            p.spdp_src = d.src_port;
        }
        for (size_t o : flood::submessages(m)) {
            if (o + 32 > m.size()) break;
            if (m[o] == DATA && is_user_writer(m, o + 12) && p.data.empty()) {
                p.data = m;
                p.data_src = d.src_port;
                p.data_dst = d.port;
            }
            if (m[o] == HEARTBEAT && is_user_writer(m, o + 8) && p.heartbeat.empty())
                p.heartbeat = m;
        }
    }
    return p;
}

void put_sn(flood::bytes& m, size_t at, uint64_t sn)
{
    for (int i = 0; i < 4; ++i) {
        m[at + i] = (uint8_t)(sn >> (32 + 8 * i));
        m[at + 4 + i] = (uint8_t)(sn >> (8 * i));
    }
}

/* A captured DATA or HEARTBEAT of the publisher's user writer with forged
 * numbers: the sample numbered `sn`, the heartbeat offering sn .. sn + 9
 * under count `count` (little-endian, as the publisher writes them). */
flood::bytes forged(const flood::bytes& m, uint64_t sn, uint32_t count)
{
    flood::bytes c = m;
    for (size_t o : flood::submessages(c)) {
        if (o + 32 > c.size()) break;
        if (c[o] == DATA && is_user_writer(c, o + 12)) put_sn(c, o + 16, sn);
        if (c[o] == HEARTBEAT && is_user_writer(c, o + 8)) {
            put_sn(c, o + 12, sn);
            put_sn(c, o + 20, sn + 9);
            for (int i = 0; i < 4; ++i)
                c[o + 28 + i] = (uint8_t)(count >> (8 * i));
        }
    }
    return c;
}

/* The flood of the first test, sent with the publisher's own source address
 * and port (127.0.0.1:7400, which its announcements come from) before and
 * after it starts: the publisher is still discovered, as an announcement
 * that repeats a generation later (LUMO_ADMISSION_SEEN_MS) goes ahead of
 * one-off prefixes. Takes about 28 s. */
TEST_F(HostilePeers, FloodFromThePublishersOwnSourceDoesNotKeepItOut)
{
    constexpr uint32_t RATE = 200;
    constexpr int BEFORE_MS = 3000, WINDOW_MS = 25000;
    flood::spoofer sp;
    ASSERT_TRUE(sp.open()) << "a raw socket needs the namespace of tools/netns-run";
    child sub = spawn({watch_sub, "--seconds", "40"}, dir + "/own_src_sub.log");
    sleep_ms(300);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread th([&] {
        sent = flood::pacer(
            RATE, 60000,
            [&](flood::rng& r) {
                sp.send(flood::announcement(r), "127.0.0.1", 7400, "239.255.0.1", 7400);
            },
            &stop, 11);
    });
    sleep_ms(BEFORE_MS);
    const size_t mark = sub.log().size();
    const uint64_t t0 = flood::now_ms();
    child pub = spawn({pub_test, "--count", "0", "--period", "100"}, dir + "/own_src_pub.log");
    const bool got_one = wait_samples(sub, mark, 1, WINDOW_MS);
    const uint64_t first_ms = flood::now_ms() - t0;
    sleep_ms((int)(WINDOW_MS - (first_ms < (uint64_t)WINDOW_MS ? first_ms : WINDOW_MS)));
    stop = true;
    th.join();
    const std::string log = sub.log();
    const size_t got = samples(log, mark).size();
    printf("random announcement flood (%u/s) from the publisher's own 127.0.0.1:7400, %llu sent: "
           "%zu samples of %d due in %d ms after the publisher started (first after %llu ms), "
           "%zu subscriber log lines in %d ms\n",
           RATE, (unsigned long long)sent.load(), got, WINDOW_MS / 100, WINDOW_MS,
           got_one ? (unsigned long long)first_ms : 0ull, log_lines(log, 0), BEFORE_MS + WINDOW_MS);
    EXPECT_TRUE(got_one) << log.substr(0, 6000);
    /* Each side takes the other a generation and an announcement period
     * after its first announcement at most (8 s + 3 s), then discovers its
     * endpoints; then all the rest. */
    EXPECT_GE(got, (size_t)((WINDOW_MS - 17000) / 100 / 2)) << "at least half of what was due";
    EXPECT_LE(log_lines(log, 0), 400u) << log.substr(0, 6000);
    EXPECT_TRUE(running(sub)) << log;
    expect_clean(sub);
    expect_clean(pub);
}

/* Datagrams under the publisher's identity (its GUID prefix, its writer)
 * with forged sequence numbers and counts, and its announcement with a
 * lease of 1 s: first from another address (dropped by the subscriber as
 * not from the publisher's source), then from the publisher's own address
 * and ports. The pair keeps its match, and the reliable subscriber
 * receives again after the forged stream ends. Takes about 10 s. */
TEST_F(HostilePeers, ForgedNumbersUnderThePublishersIdentity)
{
    constexpr uint32_t RATE = 500;
    constexpr int PHASE_MS = 3000;
    flood::spoofer sp;
    ASSERT_TRUE(sp.open()) << "a raw socket needs the namespace of tools/netns-run";
    flood::capture cap;
    ASSERT_TRUE(cap.begin()) << "a packet socket needs the namespace of tools/netns-run";
    child sub = spawn({watch_sub, "--reliable", "--seconds", "40"}, dir + "/forged_sub.log");
    child pub =
        spawn({pub_test, "--reliable", "--count", "0", "--period", "50"}, dir + "/forged_pub.log");
    ASSERT_TRUE(wait_samples(sub, 0, 1, 15000)) << sub.log();
    sleep_ms(1500);
    cap.end();
    const std::vector<flood::capture::datagram> seen = cap.take();
    const flood::bytes original = catch_announcement(PUB_NAME, 8000);
    ASSERT_GE(original.size(), 20u) << "no announcement of " << PUB_NAME;
    uint8_t prefix[12];
    memcpy(prefix, &original[8], 12);
    pub_ports pp = ports_of(seen, prefix);
    ASSERT_FALSE(pp.data.empty()) << "no DATA of the publisher captured";
    ASSERT_FALSE(pp.heartbeat.empty()) << "no HEARTBEAT of the publisher captured";
    if (pp.announcement.empty()) pp.announcement = original, pp.spdp_src = 7400;
    const flood::bytes short_lease = flood::with_lease(pp.announcement, 1);
    ASSERT_FALSE(short_lease.empty());

    /* The same stream from either source: forged numbers far above the
     * writer's, each heartbeat's count above the last, the short lease. */
    auto stream = [&](const char* src, uint16_t spdp_port, uint16_t data_port) {
        uint32_t count = 0x40000000u;
        return flood::pacer(RATE, PHASE_MS, [&](flood::rng& r) {
            const uint64_t sn = ((uint64_t)r.next() << 20) + 1000000;
            switch (r.below(3)) {
            case 0:
                sp.send(forged(pp.data, sn, count), src, data_port, "127.0.0.1", pp.data_dst);
                break;
            case 1:
                sp.send(forged(pp.heartbeat, sn, ++count), src, data_port, "127.0.0.1",
                        pp.data_dst);
                break;
            default:
                sp.send(short_lease, src, spdp_port, "239.255.0.1", 7400);
            }
        });
    };
    const std::string gone = std::string("ptcp proxy destroy: ") + PUB_NAME;
    size_t mark = sub.log().size();
    const uint64_t other = stream("127.0.0.2", pp.spdp_src, pp.data_src);
    const size_t during_other = samples(sub.log(), mark).size();
    const size_t dropped = count_of(sub.log().substr(mark), "not its source");

    mark = sub.log().size();
    const uint64_t own = stream("127.0.0.1", pp.spdp_src, pp.data_src);
    const size_t after_mark = sub.log().size();
    const uint64_t t0 = flood::now_ms();
    const bool resumed = wait_samples(sub, after_mark, 5, 8000);
    const uint64_t resume_ms = flood::now_ms() - t0;
    /* Past the forged lease and the next real announcement. */
    sleep_ms(4000);
    const std::string log = sub.log();
    printf("forged numbers under the publisher's identity (%u/s for %d ms each): from another "
           "address %llu sent, %zu samples meanwhile of %d due, drop logged %zu times; from its "
           "own address and ports %llu sent, %s (5 samples %llu ms after the stream), "
           "publisher removed %zu times, followed back %zu times\n",
           RATE, PHASE_MS, (unsigned long long)other, during_other, PHASE_MS / 50, dropped,
           (unsigned long long)own, resumed ? "receiving again" : "not receiving",
           resumed ? (unsigned long long)resume_ms : 0ull, count_of(log, gone),
           count_of(log, "follows its writer back"));
    EXPECT_GE(during_other * 10, (size_t)(PHASE_MS / 50) * 8) << "hardly a sample lost";
    EXPECT_EQ(1u, dropped) << "logged once, then summed up";
    EXPECT_TRUE(resumed) << log.substr(mark, 8000);
    EXPECT_EQ(0u, count_of(log, gone)) << log.substr(mark, 8000);
    EXPECT_TRUE(running(sub));
    EXPECT_TRUE(running(pub));
    expect_clean(sub);
    expect_clean(pub);
}

/* A newcomer subscriber starts while fresh prefixes flood the group from
 * its own address (127.0.0.1, another port) and the publisher runs: both
 * still discover it and it receives. Takes about 28 s. */
TEST_F(HostilePeers, FreshFloodFromANewcomersAddressDoesNotHideIt)
{
    constexpr uint32_t RATE = 200;
    constexpr int BEFORE_MS = 3000, WINDOW_MS = 25000;
    flood::spoofer sp;
    ASSERT_TRUE(sp.open()) << "a raw socket needs the namespace of tools/netns-run";
    child pub = spawn({pub_test, "--count", "0", "--period", "100"}, dir + "/newcomer_pub.log");
    std::atomic<bool> stop{false};
    std::thread th([&] {
        flood::pacer(
            RATE, 60000,
            [&](flood::rng& r) {
                sp.send(flood::announcement(r), "127.0.0.1", (uint16_t)(20000 + r.below(20000)),
                        "239.255.0.1", 7400);
            },
            &stop, 13);
    });
    sleep_ms(BEFORE_MS);
    const uint64_t t0 = flood::now_ms();
    child sub = spawn({watch_sub, "--seconds", "40"}, dir + "/newcomer_sub.log");
    const bool got_one = wait_samples(sub, 0, 1, WINDOW_MS);
    const uint64_t first_ms = flood::now_ms() - t0;
    sleep_ms((int)(WINDOW_MS - (first_ms < (uint64_t)WINDOW_MS ? first_ms : WINDOW_MS)));
    stop = true;
    th.join();
    const std::string log = sub.log();
    const size_t got = samples(log, 0).size();
    printf("fresh-prefix flood (%u/s) from the newcomer's address 127.0.0.1: %zu samples of %d "
           "due in %d ms after it started (first after %llu ms)\n",
           RATE, got, WINDOW_MS / 100, WINDOW_MS, got_one ? (unsigned long long)first_ms : 0ull);
    EXPECT_TRUE(got_one) << log.substr(0, 6000);
    EXPECT_GE(got, (size_t)((WINDOW_MS - 17000) / 100 / 2)) << "at least half of what was due";
    EXPECT_TRUE(running(sub)) << log;
    expect_clean(sub);
    expect_clean(pub);
}

} // namespace
