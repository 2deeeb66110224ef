/* Replays the RPC fuzz corpus (seeds and kept crashers, tests/fuzz/corpus/rpc/)
 * and the generated seeds through the fuzz entry point, so that the ordinary
 * and sanitizer builds run every kept input.
 *
 * Seed-writer mode: LUMO_FUZZ_WRITE_SEEDS=1 ./rpc_fuzz_corpus_test writes the
 * generated seeds into the corpus folder. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "rpc_fuzz.h"

namespace fs = std::filesystem;

namespace
{

/* Given by the build: __FILE__ is relative when ccache rewrites paths. */
fs::path corpus_dir()
{
#ifdef RPC_FUZZ_CORPUS
    return fs::path(RPC_FUZZ_CORPUS);
#else
    return fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus" / "rpc";
#endif
}

TEST(RpcFuzzCorpus, GeneratedSeedsRunAndReachTheirPaths)
{
    const bool write = std::getenv("LUMO_FUZZ_WRITE_SEEDS") != nullptr;
    rpc_fuzz::reach all = {};
    for (const auto& s : rpc_fuzz::seeds()) {
        EXPECT_EQ(0, rpc_fuzz::run(s.second.data(), s.second.size())) << s.first;
        const rpc_fuzz::reach& r = rpc_fuzz::last();
        all.parts += r.parts;
        all.finals += r.finals;
        all.errors += r.errors;
        all.served += r.served;
        all.early_close += r.early_close;
        if (write) {
            fs::create_directories(corpus_dir());
            std::ofstream out(corpus_dir() / ("seed_" + s.first), std::ios::binary);
            out.write((const char*)s.second.data(), (std::streamsize)s.second.size());
        }
    }
    /* otherwise the fuzzer would only ever see headers refused */
    EXPECT_GT(all.parts, 0u);
    EXPECT_GT(all.finals, all.errors) << "responses, not only time-outs and disconnects";
    EXPECT_GT(all.served, 50u);
    EXPECT_GT(all.early_close, 0u);
}

TEST(RpcFuzzCorpus, KeptInputsReplay)
{
    const fs::path dir = corpus_dir();
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(0, rpc_fuzz::run(b.data(), b.size())) << e.path();
        ++n;
    }
    EXPECT_GT(n, 0u) << dir;
}

} // namespace
