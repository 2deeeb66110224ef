// test-labels: cross
/* Replays the fuzz corpora (seeds and kept crashers, tests/fuzz/corpus/<name>/)
 * and the freshly generated seeds through the fuzz entry points, so that the
 * ordinary and sanitizer builds run every kept input.
 *
 * Seed-writer mode: LUMO_FUZZ_WRITE_SEEDS=1 ./fuzz_corpus_test writes the
 * generated seeds into the corpus folders. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "diag_fuzz.h"
#include "frag_fuzz.h"
#include "receiver_fuzz.h"
#include "rpc_fuzz.h"
#include "sec_fuzz.h"

namespace fs = std::filesystem;

namespace
{

uint32_t sends = 0;
// Stands in for a transport's send: it counts the call, sends nothing and returns 0.
int32_t count_sendto(struct transport*, const locator_t*, const uint8_t*, uint32_t)
{
    sends++;
    return 0;
}

// One fuzz entry point with its seed generator. run must return 0 for any input, and each seed
// pairs a name with its bytes.
struct target {
    const char* name;
    int (*run)(const uint8_t*, size_t);
    std::vector<receiver_fuzz::seed> (*seeds)();
};

// The name is also the folder under the corpus directory, so a new entry here needs a folder with
// at least one file, or KeptInputsReplay fails.
const target targets[] = {
    {"receiver", receiver_fuzz::run_receiver, receiver_fuzz::receiver_seeds},
    {"pdp", receiver_fuzz::run_pdp, receiver_fuzz::pdp_seeds},
    {"edp", receiver_fuzz::run_edp, receiver_fuzz::edp_seeds},
    {"rpc", rpc_fuzz::run, rpc_fuzz::seeds},
    {"diag", diag_fuzz::run, diag_fuzz::seeds},
    {"sec", sec_fuzz::run, sec_fuzz::seeds},
    {"frag", frag_fuzz::run, frag_fuzz::seeds},
};

// The build can set the corpus root through the macro. Otherwise it is derived from this source
// path: two levels up from tests/unit/ is tests, then fuzz/corpus/name.
fs::path corpus_dir(const char* name)
{
#ifdef LUMO_FUZZ_CORPUS_DIR
    return fs::path(LUMO_FUZZ_CORPUS_DIR) / name;
#else
    return fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / name;
#endif
}

TEST(FuzzCorpus, GeneratedSeedsRunAndCanBeWritten)
{
    // Only the presence of the variable counts, so setting it to 0 also writes the seeds.
    const bool write = std::getenv("LUMO_FUZZ_WRITE_SEEDS") != nullptr;
    for (const target& t : targets) {
        const auto seeds = t.seeds();
        EXPECT_FALSE(seeds.empty()) << t.name;
        for (const auto& s : seeds) {
            EXPECT_FALSE(s.second.empty()) << t.name << "/" << s.first;
            EXPECT_EQ(0, t.run(s.second.data(), s.second.size())) << t.name << "/" << s.first;
            if (write) {
                // Opening an ofstream does not create missing folders, so they must exist first.
                // An existing seed file of the same name is overwritten.
                fs::create_directories(corpus_dir(t.name));
                std::ofstream out(corpus_dir(t.name) / ("seed_" + s.first), std::ios::binary);
                out.write((const char*)s.second.data(), (std::streamsize)s.second.size());
            }
        }
    }
}

TEST(FuzzCorpus, ReceiverSeedsReachTheReaders)
{
    /* Otherwise the fuzzer would only ever exercise the parsing. */
    for (const auto& s : receiver_fuzz::receiver_seeds())
        receiver_fuzz::run_receiver(s.second.data(), s.second.size());
    // The reader counters are looked at once, after all the seeds have run, so the seeds together
    // must deliver to both readers; no single seed has to.
    const test_config* c = receiver_fuzz::the_env().cfg.get();
    EXPECT_GT(c->readers[0].committed_sample, 0u);
    EXPECT_GT(c->readers[1].committed_sample, 0u);
}

TEST(FuzzCorpus, RpcSeedsReachTheirPaths)
{
    /* Otherwise the fuzzer would only ever see headers refused. */
    rpc_fuzz::reach all = {};
    for (const auto& s : rpc_fuzz::seeds()) {
        rpc_fuzz::run(s.second.data(), s.second.size());
        const rpc_fuzz::reach& r = rpc_fuzz::last();
        // last() describes the latest run, so its counts are added up before the next seed
        // replaces them.
        all.parts += r.parts;
        all.finals += r.finals;
        all.errors += r.errors;
        all.served += r.served;
        all.early_close += r.early_close;
    }
    EXPECT_GT(all.parts, 0u);
    EXPECT_GT(all.finals, all.errors) << "responses, not only time-outs and disconnects";
    EXPECT_GT(all.served, 50u);
    EXPECT_GT(all.early_close, 0u);
}

TEST(FuzzCorpus, DiagSeedsReachTheirPaths)
{
    /* Queries answered, commands applied, copies mirrored: otherwise the
     * fuzzer would only ever see requests refused. */
    auto& e = diag_fuzz::the_env();
    // The environment outlives this test, so the counting function is swapped in here and the
    // dropping one put back at the end. The checks between are EXPECTs, which do not return early
    // and so cannot bypass that.
    e.sink.ops.sendto = count_sendto;
    sends = 0;
    for (const auto& s : diag_fuzz::seeds()) {
        const uint32_t before = sends;
        diag_fuzz::run(s.second.data(), s.second.size());
        // rfind with position 0 can match only at the start, so this tests for a prefix. Seeds
        // outside the list may send or stay silent; neither is checked.
        const bool sends_something = s.first.rfind("query_", 0) == 0 ||
                                     s.first.rfind("command_", 0) == 0 ||
                                     s.first == "mirror_data_e2e_ts";
        if (sends_something) {
            EXPECT_GT(sends, before) << s.first;
        }
    }
    EXPECT_EQ(0u, e.cfg->ptcp.diag.refused);
    EXPECT_EQ(0u, lumo_log_limit_count(&e.cfg->ptcp.diag.malformed));
    e.sink.ops.sendto = receiver_fuzz::drop_sendto;
}

TEST(FuzzCorpus, SecSeedsAreAccepted)
{
    /* Otherwise the fuzzer would only ever see input refused. */
    for (const auto& s : sec_fuzz::seeds()) {
        // The first byte of a seed selects the parser and the rest is its input, so a seed must
        // hold at least that byte for the size below not to wrap.
        const uint8_t* p = s.second.data() + 1;
        const uint32_t n = (uint32_t)s.second.size() - 1;
        bool ok = true;
        switch (s.second[0]) {
        case 0: {
            static sec_governance g;
            ok = sec_access_parse_governance((const char*)p, n, &g);
            break;
        }
        case 1: {
            static sec_permissions pm;
            ok = sec_access_parse_permissions((const char*)p, n, &pm);
            break;
        }
        case 2:
        // Selectors 2 and 3 share the token reader and differ only in the flag passed to
        // sec_cdr_in_init, which is true for 2.
        case 3: {
            sec_cdr_in in;
            sec_cdr_in_init(&in, p, n, s.second[0] == 2);
            static sec_token t;
            ok = sec_token_read(&in, &t);
            break;
        }
        case 4: {
            static sec_generic_message m;
            ok = sec_generic_message_read(p, n, &m);
            break;
        }
#if LUMO_SECURITY
        // Without LUMO_SECURITY this case is not built, and selector 6 falls to the default.
        case 6:
            ok = sec_hs_fuzz::step(p, n) == SEC_HS_OK;
            break;
#endif
        // Other selectors leave ok true, so for them this test shows nothing about acceptance.
        default:
            break;
        }
        EXPECT_TRUE(ok) << s.first;
    }
}

TEST(FuzzCorpus, KeptInputsReplay)
{
    for (const target& t : targets) {
        const fs::path dir = corpus_dir(t.name);
        // This has to be an ASSERT: the directory_iterator below throws if the folder does not
        // exist.
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration. Stream
            // buffer iterators take each byte as it is, including whitespace that formatted
            // reading would drop.
            std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_EQ(0, t.run(b.data(), b.size())) << e.path();
            ++n;
        }
        // An empty folder would pass without replaying anything, so at least one file is required.
        EXPECT_GT(n, 0u) << dir;
    }
}

} // namespace
