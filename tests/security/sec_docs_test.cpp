/* The certificates and documents docs/security.md tells how to make, made
 * with its own openssl commands into a temporary directory, load and give
 * the decisions the page describes. Nothing of them is printed. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/security/sec_doc.h"
#include "lumo/security/sec_identity.h"

namespace
{

// Follows a documentation page as a reader would: it takes the fenced blocks out of the page,
// writes the first two XML blocks and the first shell block into a temporary directory and runs
// the script there. The certificates, key and signed documents that come out are then read back
// and loaded. The identity is loaded first because its subject name selects the grant, and the
// grant in turn gives the time at which the topics are checked. The order of the blocks in the
// page therefore matters.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The fenced blocks of a kind ("sh", "xml") of the page, in order. */
std::vector<std::string> blocks(const std::string& page, const std::string& kind)
{
    std::vector<std::string> out;
    std::istringstream in(page);
    std::string line, cur;
    bool on = false;
    while (std::getline(in, line)) {
        // The opening line must be exactly the fence and the kind, so a fence with anything after
        // the kind is passed over. Any line beginning with a fence closes a block, and one still
        // open at the end of the page is dropped.
        if (!on && line == "```" + kind) {
            on = true;
            cur.clear();
        } else if (on && line.rfind("```", 0) == 0) {
            on = false;
            out.push_back(cur);
        } else if (on) {
            cur += line + "\n";
        }
    }
    return out;
}

TEST(SecDocs, ThePagesCommandsMakeWhatLoads)
{
    const std::string page = slurp(std::string(LUMO_SOURCE_DIR) + "/docs/security.md");
    const auto sh = blocks(page, "sh");
    const auto xml = blocks(page, "xml");
    ASSERT_GE(sh.size(), 1u);
    ASSERT_GE(xml.size(), 2u);
    const std::string dir = ::testing::TempDir() + "/lumo_sec_docs";
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    std::ofstream(dir + "/governance.xml") << xml[0];
    std::ofstream(dir + "/permissions.xml") << xml[1];
    // With set -e the first failing command ends the script with a non-zero status, which the
    // assertion on system() below then sees.
    std::ofstream(dir + "/make.sh") << "set -e\n" << sh[0];
    ASSERT_EQ(system(("cd " + dir + " && sh ./make.sh >/dev/null 2>&1").c_str()), 0);

    const std::string ca = slurp(dir + "/identity_ca.pem"), cert = slurp(dir + "/alpha.pem"),
                      key = slurp(dir + "/alpha.key"), pca = slurp(dir + "/permissions_ca.pem"),
                      gov = slurp(dir + "/governance.p7s"), perm = slurp(dir + "/permissions.p7s");
    const int64_t now = (int64_t)time(nullptr);
    sec_identity id;
    ASSERT_EQ(sec_identity_load(&id, ca.data(), ca.size(), cert.data(), cert.size(), key.data(),
                                key.size(), now),
              SEC_ID_OK);
    EXPECT_EQ(id.algo, SEC_ALGO_ECDSA_P256);
    static sec_governance g;
    static sec_permissions p;
    ASSERT_EQ(sec_doc_load_governance(pca.data(), pca.size(), gov.data(), gov.size(), now, &g),
              SEC_DOC_OK);
    ASSERT_EQ(sec_doc_load_permissions(pca.data(), pca.size(), perm.data(), perm.size(), now, &p),
              SEC_DOC_OK);
    ASSERT_NE(sec_access_gov_domain(&g, 0), nullptr);
    // The lookup uses the subject name read from the certificate, so the page's certificate
    // command and its permissions XML have to name the same subject.
    const sec_perm_grant* grant = sec_access_grant(&p, id.subject_name);
    ASSERT_NE(grant, nullptr) << "the page's subject name is the certificate's";
    /* the page's example dates lie around now; check within them */
    const int64_t at = grant->not_before + 1;
    EXPECT_EQ(sec_access_check_topic(&p, grant, 0, "vehicle_speed", SEC_TOPIC_PUBLISH, at),
              SEC_ACCESS_OK);
    EXPECT_EQ(sec_access_check_topic(&p, grant, 0, "brake_front", SEC_TOPIC_SUBSCRIBE, at),
              SEC_ACCESS_OK);
    // The same topic and time passed for subscribing just above, so the refusal comes from the
    // direction alone. The next check changes only the domain, from 0 to 1, and gets a different
    // result code.
    EXPECT_EQ(sec_access_check_topic(&p, grant, 0, "brake_front", SEC_TOPIC_PUBLISH, at),
              SEC_ACCESS_TOPIC_DENIED);
    EXPECT_EQ(sec_access_check_topic(&p, grant, 1, "vehicle_speed", SEC_TOPIC_PUBLISH, at),
              SEC_ACCESS_DOMAIN_DENIED);
    /* the identity CA did not sign the documents */
    EXPECT_EQ(sec_doc_load_permissions(ca.data(), ca.size(), perm.data(), perm.size(), now, &p),
              SEC_DOC_BAD_SIGNATURE);
    sec_identity_release(&id);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
