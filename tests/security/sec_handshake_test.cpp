/* The authentication handshake between two participants in one process:
 * request, reply and final carried as tokens from one side to the other,
 * both key agreements and both signature algorithms, and the refusals of a
 * remote's credentials or of messages changed on the way. The PKI is made
 * here (sec_pki.h); nothing of it is printed. */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "lumo/core/security/sec_access.h"
#include "lumo/core/security/sec_token.h"
#include "lumo/security/sec_arena.h"
#include "lumo/security/sec_handshake.h"
#include "lumo/security/sec_identity.h"
#include "sec_pki.h"

using namespace sec_pki;

namespace
{

// Drives the handshake state machine with real certificates and signed permissions, first directly
// and then through the pool that adds resends, time-outs and a limit on remotes. A side owns one
// participant's credentials and handshake, and a message serialises what one side has to send and
// parses it for the other. One side begins and the other awaits; request, reply and final then
// have to be carried in that order, each written only after the previous one was received. The
// arena is installed during static initialisation, before a test makes the first key, and the keys
// and CAs are shared by all tests.
const int32_t arena_installed = sec_arena_init();
constexpr long DAY = 86400;

int64_t now()
{
    return (int64_t)time(nullptr);
}

const char ALL_TOPICS[] = "<publish><topics><topic>*</topic></topics></publish>"
                          "<subscribe><topics><topic>*</topic></topics></subscribe>";

// Builds one grant with a single allow rule for one domain and DENY as the default, so whatever
// the criteria leave out is refused. The start of validity is fixed in 2020; a not_after of 2021
// thus gives a well-formed grant that has expired.
std::string permissions(const std::string& subject, const char* not_after, const char* domain,
                        const char* criteria = ALL_TOPICS)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dds><permissions>"
                       "<grant name=\"g\"><subject_name>") +
           subject +
           "</subject_name><validity><not_before>2020-01-01T00:00:00</not_before>"
           "<not_after>" +
           not_after + "</not_after></validity><allow_rule><domains><id>" + domain +
           "</id></domains>" + criteria +
           "</allow_rule><default>DENY</default></grant></permissions></dds>\n";
}

// Members are initialised in the order they are declared, so each CA key must stand before the
// certificate made with it. other_ca bears the same name as ca but has another key: a certificate
// it issued names the expected issuer and can only be told apart by its signature.
struct pki {
    key ca_key = make_key(key_kind::ec_p256);
    cert ca = make_cert("Identity CA", ca_key, nullptr, -DAY, 3650 * DAY, true);
    key pca_key = make_key(key_kind::ec_p256);
    cert pca = make_cert("Permissions CA", pca_key, nullptr, -DAY, 3650 * DAY, true, 2);
    key other_key = make_key(key_kind::ec_p256);
    cert other_ca = make_cert("Identity CA", other_key, nullptr, -DAY, 3650 * DAY, true, 3);
    key ec_a = make_key(key_kind::ec_p256);
    key ec_b = make_key(key_kind::ec_p256);
    key rsa_b = make_key(key_kind::rsa_2048);
};

// Made on the first call and then kept for the whole run, so the RSA key is generated once and
// certificates made in different tests chain to the same CAs.
const pki& the_pki()
{
    static const pki p;
    return p;
}

/* One side: identity, documents, GUID from its certificate. */
struct side {
    // local stores pointers into these strings, not copies, so they have to live unchanged as long
    // as the handshake uses local. The constructor takes its pointers from the members and not
    // from its arguments for the same reason.
    std::string cert_pem, perm, pca_pem;
    sec_identity id{};
    sec_hs_local local{};
    sec_handshake hs{};
    uint8_t pdata[16];

    // tag becomes the first byte of the candidate GUID, which keeps the two sides' candidates
    // apart. The final prefix is derived from the candidate and the certificate, so which side
    // ends up with the lower GUID is not known beforehand and the tests have to ask sec_hs_starts.
    side(const std::string& cert, const key& k, const std::string& perm_doc, uint8_t tag,
         uint8_t kagree)
        : cert_pem(cert), perm(perm_doc), pca_pem(the_pki().pca.pem())
    {
        const std::string ca = the_pki().ca.pem();
        const std::string kp = k.pem();
        /* a certificate of another CA is loaded under its own CA */
        sec_identity_result r = sec_identity_load(&id, ca.data(), ca.size(), cert.data(),
                                                  cert.size(), kp.data(), kp.size(), now());
        /* an expired one, at a time it was valid */
        if (r == SEC_ID_EXPIRED)
            r = sec_identity_load(&id, ca.data(), ca.size(), cert.data(), cert.size(), kp.data(),
                                  kp.size(), now() - DAY);
        // Only the certificate issued by other_ca gets here. Loading it under its own CA gives
        // that side a working identity, so the refusal under test happens at the remote and not in
        // this constructor.
        if (r == SEC_ID_UNTRUSTED) {
            const std::string oca = the_pki().other_ca.pem();
            r = sec_identity_load(&id, oca.data(), oca.size(), cert.data(), cert.size(), kp.data(),
                                  kp.size(), now());
        }
        EXPECT_EQ(r, SEC_ID_OK);
        // The first 12 bytes are only a proposal and are replaced by the derived prefix; the last
        // 4, 00 00 01 c1, are the RTPS entity id of a participant and are copied over unchanged.
        uint8_t candidate[16] = {tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 1, 0xc1};
        uint8_t prefix[12];
        EXPECT_TRUE(sec_identity_guid_prefix(&id, candidate, prefix));
        memcpy(local.guid, prefix, 12);
        memcpy(local.guid + 12, candidate + 12, 4);
        // The participant data sent in the handshake is just the 16 bytes of the GUID here.
        memcpy(pdata, local.guid, 16);
        local.id = &id;
        local.cert_pem = cert_pem.data();
        local.cert_len = cert_pem.size();
        local.perm = perm.data();
        local.perm_len = perm.size();
        local.perm_ca_pem = pca_pem.data();
        local.perm_ca_len = pca_pem.size();
        local.pdata = pdata;
        local.pdata_len = sizeof(pdata);
        local.domain_id = 0;
        local.kagree = kagree;
    }
    // The handshake was run with local, which points to id, so it is released before the identity.
    ~side()
    {
        sec_hs_release(&hs);
        sec_identity_release(&id);
    }
};

/* A message as it went over the wire, open to changes on the way. */
struct message {
    // After read() the token's values point into bytes. A change made in place is seen through
    // them, but another write() makes them stale, so read() has to follow each write().
    std::vector<uint8_t> bytes;
    sec_token token{};

    bool write(side& from)
    {
        // Room for two files of the largest size, certificate and permissions, plus 8192 bytes for
        // the rest. The vector is cut down to the written length afterwards, so the reader sees no
        // padding.
        bytes.assign(2u * LUMO_SEC_FILE_MAX + 8192u, 0);
        sec_cdr_out out;
        sec_cdr_out_init(&out, bytes.data(), (uint32_t)bytes.size());
        if (!sec_hs_write(&from.hs, &from.local, &out)) return false;
        bytes.resize(out.pos);
        return true;
    }
    /* flips the last byte of a binary property's value */
    void flip(const char* name)
    {
        ASSERT_TRUE(read());
        sec_bytes v;
        ASSERT_TRUE(sec_token_find(&token, name, true, &v)) << name;
        // v.p points into bytes, so the difference is the value's offset: a 32-byte value at
        // offset 100 has byte 131 changed. Only the lowest bit of a value byte is touched and
        // lengths stay as they were, so the message still parses and has to be refused for its
        // content.
        bytes[(size_t)(v.p - bytes.data()) + v.n - 1] ^= 0x01;
    }
    bool read()
    {
        sec_cdr_in in;
        sec_cdr_in_init(&in, bytes.data(), (uint32_t)bytes.size(), true);
        return sec_token_read(&in, &token);
    }
};

std::string subject(const char* cn)
{
    return std::string("CN=") + cn + ",O=Lumo Test,C=DE";
}

// Signs with the Permissions CA that every side is given as its own, so by default the document is
// accepted and only the grant's content can lead to a refusal.
std::string signed_perm(const char* cn, const char* not_after = "2100-01-01T00:00:00",
                        const char* domain = "0")
{
    return sign_smime(permissions(subject(cn), not_after, domain), the_pki().pca);
}

TEST(SecHandshake, BothSidesAgreeOnTheSecret)
{
    ASSERT_EQ(arena_installed, 0);
    const pki& p = the_pki();
    // alpha signs with its EC key in all three rows; only beta's key type and the key agreement
    // vary. Both sides are given the same kagree.
    const struct {
        const char* what;
        bool rsa_b;
        uint8_t kagree;
    } cases[] = {
        {"ECDSA both, ECDH", false, SEC_KAGREE_ECDH},
        {"ECDSA and RSA-PSS, ECDH", true, SEC_KAGREE_ECDH},
        {"ECDSA and RSA-PSS, DH MODP-2048", true, SEC_KAGREE_DH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 20).pem(), p.ec_a,
               signed_perm("alpha"), 1, c.kagree);
        const key& kb = c.rsa_b ? p.rsa_b : p.ec_b;
        side b(make_cert("beta", kb, &p.ca, -DAY, DAY, false, 21).pem(), kb, signed_perm("beta"), 2,
               c.kagree);
        /* the lower GUID starts */
        side& first = sec_hs_starts(a.local.guid, b.local.guid) ? a : b;
        side& second = &first == &a ? b : a;
        // Exactly one of the two orders may answer yes. If both did, each side would send a
        // request and wait; if neither did, the exchange would not begin.
        EXPECT_NE(sec_hs_starts(a.local.guid, b.local.guid),
                  sec_hs_starts(b.local.guid, a.local.guid));
        ASSERT_EQ(sec_hs_begin(&first.hs, &first.local, second.local.guid), SEC_HS_OK);
        sec_hs_await(&second.hs, first.local.guid);

        message req, rep, fin;
        ASSERT_TRUE(req.write(first));
        ASSERT_TRUE(req.read());
        EXPECT_TRUE(sec_bytes_is(req.token.class_id, SEC_HANDSHAKE_REQUEST_CLASS_ID));
        EXPECT_EQ(req.token.bin_count, 8u);
        ASSERT_EQ(sec_hs_receive(&second.hs, &second.local, &req.token, now()), SEC_HS_OK);
        // The replying side has checked the request but waits for the final before it trusts the
        // remote. The starting side is done one message earlier, on the reply, as the state checks
        // below show.
        EXPECT_EQ(second.hs.state, SEC_HS_PENDING_FINAL);
        ASSERT_TRUE(rep.write(second));
        ASSERT_TRUE(rep.read());
        EXPECT_EQ(rep.token.bin_count, 12u);
        ASSERT_EQ(sec_hs_receive(&first.hs, &first.local, &rep.token, now()), SEC_HS_OK);
        EXPECT_EQ(first.hs.state, SEC_HS_AUTHENTICATED);
        ASSERT_TRUE(fin.write(first));
        ASSERT_TRUE(fin.read());
        EXPECT_EQ(fin.token.bin_count, 7u);
        ASSERT_EQ(sec_hs_receive(&second.hs, &second.local, &fin.token, now()), SEC_HS_OK);
        EXPECT_EQ(second.hs.state, SEC_HS_AUTHENTICATED);

        // The secrets are compared across the two handshake structures; the secret itself is not
        // among what the test carries between the sides.
        EXPECT_EQ(memcmp(a.hs.shared_secret, b.hs.shared_secret, 32), 0);
        /* public values as sent: the uncompressed point, the group's width */
        const uint16_t pub = c.kagree == SEC_KAGREE_ECDH ? 65 : 256;
        EXPECT_EQ(a.hs.dh1_len, pub);
        EXPECT_EQ(a.hs.dh2_len, pub);
        EXPECT_EQ(memcmp(a.hs.challenge1, b.hs.challenge1, 32), 0);
        EXPECT_EQ(memcmp(a.hs.challenge2, b.hs.challenge2, 32), 0);
        // Each side must have recorded the other's subject. If second is a, then first is beta and
        // has to hold alpha's name.
        EXPECT_EQ(std::string(first.hs.remote_subject), subject(&second == &a ? "alpha" : "beta"));
        // hs starts out zeroed, so two sides that had computed nothing would also compare equal
        // above. This check rules that out.
        const uint8_t zero[32] = {};
        EXPECT_NE(memcmp(a.hs.shared_secret, zero, 32), 0);
        /* a resent final, or a final once done, changes nothing */
        EXPECT_EQ(sec_hs_receive(&second.hs, &second.local, &fin.token, now()), SEC_HS_UNEXPECTED);
        EXPECT_EQ(second.hs.state, SEC_HS_AUTHENTICATED);
    }
    // The failure counter runs on over the life of the process, so zero here also covers the
    // allocations made before this test.
    sec_arena_stats s;
    sec_arena_stats_get(&s);
    EXPECT_EQ(s.failures, 0u);
}

// Names the message that is expected to be refused. It also decides which side starts and how far
// the exchange runs before the refusal.
enum class step { request, reply, final };

TEST(SecHandshake, RefusesCredentialsAndChangedMessages)
{
    const pki& p = the_pki();
    const std::string good_b = make_cert("beta", p.ec_b, &p.ca, -DAY, DAY, false, 31).pem();
    // Rows without a flip carry bad credentials from the start; those with one are valid until a
    // byte changes on the way. The expired certificate ran from two days ago to one second ago:
    // beta loads it as of yesterday, while alpha checks it at the present time. A changed
    // certificate in the request is expected as a hash error, not an identity error, because the
    // hash sent along no longer fits it.
    const struct {
        const char* what;
        std::string cert_b; /* beta's certificate */
        std::string perm_b; /* beta's permissions */
        step at;            /* the message of beta's (or to beta) that is refused */
        const char* flip;   /* binary property changed on the way, or null */
        sec_hs_result want;
    } cases[] = {
        {"certificate of another CA",
         make_cert("beta", p.ec_b, &p.other_ca, -DAY, DAY, false, 32).pem(), signed_perm("beta"),
         step::request, nullptr, SEC_HS_IDENTITY},
        {"expired certificate", make_cert("beta", p.ec_b, &p.ca, -2 * DAY, -1, false, 33).pem(),
         signed_perm("beta"), step::request, nullptr, SEC_HS_IDENTITY},
        {"permissions of another subject", good_b, signed_perm("gamma"), step::request, nullptr,
         SEC_HS_PERMISSIONS},
        {"permissions not signed by the CA", good_b,
         sign_smime(permissions(subject("beta"), "2100-01-01T00:00:00", "0"), p.other_ca),
         step::request, nullptr, SEC_HS_PERMISSIONS},
        {"grant denies the domain", good_b, signed_perm("beta", "2100-01-01T00:00:00", "5"),
         step::request, nullptr, SEC_HS_ACCESS},
        {"grant expired", good_b, signed_perm("beta", "2021-01-01T00:00:00"), step::request,
         nullptr, SEC_HS_ACCESS},
        {"request's hash changed", good_b, signed_perm("beta"), step::request, "hash_c1",
         SEC_HS_HASH},
        {"request's certificate changed", good_b, signed_perm("beta"), step::request, "c.id",
         SEC_HS_HASH},
        {"reply's signature changed", good_b, signed_perm("beta"), step::reply, "signature",
         SEC_HS_SIGNATURE},
        {"reply's public key changed", good_b, signed_perm("beta"), step::reply, "dh2",
         SEC_HS_SIGNATURE},
        {"reply's challenge2 changed", good_b, signed_perm("beta"), step::reply, "challenge2",
         SEC_HS_SIGNATURE},
        {"reply answers another request", good_b, signed_perm("beta"), step::reply, "challenge1",
         SEC_HS_CHALLENGE},
        {"final's signature changed", good_b, signed_perm("beta"), step::final, "signature",
         SEC_HS_SIGNATURE},
        {"final of another exchange", good_b, signed_perm("beta"), step::final, "challenge2",
         SEC_HS_CHALLENGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        /* alpha checks beta's request and reply; beta checks alpha's final:
         * the side that starts is chosen to fit the message under test */
        side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 30).pem(), p.ec_a,
               signed_perm("alpha"), 1, SEC_KAGREE_ECDH);
        // Every row uses beta's one EC key, also for the certificate from the other CA and the
        // expired one, so key and certificate always belong together and loading does not fail for
        // a mismatch.
        side b(c.cert_b, p.ec_b, c.perm_b, 2, SEC_KAGREE_ECDH);
        // For a request row beta starts, so alpha receives the request. For reply and final rows
        // alpha starts: beta's reply then goes to alpha, and alpha's final to beta.
        side& starter = c.at == step::request ? b : a;
        side& other = &starter == &a ? b : a;
        // The roles follow the row and not the GUID order; sec_hs_begin is expected to succeed for
        // whichever side is chosen.
        ASSERT_EQ(sec_hs_begin(&starter.hs, &starter.local, other.local.guid), SEC_HS_OK);
        sec_hs_await(&other.hs, starter.local.guid);
        message req, rep, fin;
        ASSERT_TRUE(req.write(starter));
        // The refusal ends the exchange, so the row stops here. A request row with a null flip is
        // sent as written, since the credentials in it are what is wrong.
        if (c.at == step::request) {
            if (c.flip) req.flip(c.flip);
            ASSERT_TRUE(req.read());
            EXPECT_EQ(sec_hs_receive(&a.hs, &a.local, &req.token, now()), c.want);
            EXPECT_EQ(a.hs.state, SEC_HS_FAILED);
            continue;
        }
        ASSERT_TRUE(req.read());
        // In the remaining rows beta's credentials are good, so the request has to pass before the
        // reply or the final can be tested.
        ASSERT_EQ(sec_hs_receive(&b.hs, &b.local, &req.token, now()), SEC_HS_OK);
        ASSERT_TRUE(rep.write(b));
        if (c.at == step::reply) {
            if (c.flip) rep.flip(c.flip);
            ASSERT_TRUE(rep.read());
            EXPECT_EQ(sec_hs_receive(&a.hs, &a.local, &rep.token, now()), c.want);
            /* a reply to some other request is dropped; a bad one fails */
            EXPECT_EQ(a.hs.state,
                      c.want == SEC_HS_CHALLENGE ? SEC_HS_PENDING_REPLY : SEC_HS_FAILED);
            continue;
        }
        ASSERT_TRUE(rep.read());
        ASSERT_EQ(sec_hs_receive(&a.hs, &a.local, &rep.token, now()), SEC_HS_OK);
        ASSERT_TRUE(fin.write(a));
        // No null check is needed: both final rows name a property to change.
        fin.flip(c.flip);
        ASSERT_TRUE(fin.read());
        EXPECT_EQ(sec_hs_receive(&b.hs, &b.local, &fin.token, now()), c.want);
        // A final with a foreign challenge leaves beta waiting, so the genuine one can still
        // arrive. A bad signature over the right challenge ends the handshake.
        EXPECT_EQ(b.hs.state, c.want == SEC_HS_CHALLENGE ? SEC_HS_PENDING_FINAL : SEC_HS_FAILED);
    }
}

TEST(SecHandshake, GuidOtherThanTheCertificatesIsRefused)
{
    const pki& p = the_pki();
    side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 40).pem(), p.ec_a,
           signed_perm("alpha"), 1, SEC_KAGREE_ECDH);
    side b(make_cert("beta", p.ec_b, &p.ca, -DAY, DAY, false, 41).pem(), p.ec_b,
           signed_perm("beta"), 2, SEC_KAGREE_ECDH);
    uint8_t forged[16];
    memcpy(forged, b.local.guid, 16);
    // Byte 3 lies in the 12-byte prefix that is bound to the certificate. alpha is told to expect
    // this GUID while beta's request stays genuine, so the GUID is the only thing left to refuse.
    forged[3] ^= 0x10;
    sec_hs_await(&a.hs, forged);
    ASSERT_EQ(sec_hs_begin(&b.hs, &b.local, a.local.guid), SEC_HS_OK);
    message req;
    ASSERT_TRUE(req.write(b));
    ASSERT_TRUE(req.read());
    EXPECT_EQ(sec_hs_receive(&a.hs, &a.local, &req.token, now()), SEC_HS_GUID);
}

TEST(SecHandshake, MessagesOutOfTurn)
{
    const pki& p = the_pki();
    side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 50).pem(), p.ec_a,
           signed_perm("alpha"), 1, SEC_KAGREE_ECDH);
    side b(make_cert("beta", p.ec_b, &p.ca, -DAY, DAY, false, 51).pem(), p.ec_b,
           signed_perm("beta"), 2, SEC_KAGREE_ECDH);
    // Which of alpha and beta is lower depends on the derived prefixes, so the test speaks of lo
    // and hi from here on.
    side& lo = sec_hs_starts(a.local.guid, b.local.guid) ? a : b;
    side& hi = &lo == &a ? b : a;
    ASSERT_EQ(sec_hs_begin(&lo.hs, &lo.local, hi.local.guid), SEC_HS_OK);
    sec_hs_await(&hi.hs, lo.local.guid);
    message req, rep;
    ASSERT_TRUE(req.write(lo));
    ASSERT_TRUE(req.read());
    /* a request to the side that started is not taken from the higher GUID */
    ASSERT_EQ(sec_hs_begin(&hi.hs, &hi.local, lo.local.guid), SEC_HS_OK);
    // Both sides have now begun, as happens when two participants discover each other at the same
    // moment. The GUID order settles it: lo drops this request and keeps waiting for its reply,
    // and hi gives up its own request.
    message hi_req;
    ASSERT_TRUE(hi_req.write(hi));
    ASSERT_TRUE(hi_req.read());
    EXPECT_EQ(sec_hs_receive(&lo.hs, &lo.local, &hi_req.token, now()), SEC_HS_UNEXPECTED);
    EXPECT_EQ(lo.hs.state, SEC_HS_PENDING_REPLY);
    /* ... while the higher one yields to the lower one's request */
    ASSERT_EQ(sec_hs_receive(&hi.hs, &hi.local, &req.token, now()), SEC_HS_OK);
    ASSERT_TRUE(rep.write(hi));
    /* the request again (our reply was lost): the same reply state */
    uint8_t secret[32];
    // Copied because the repeated request goes to the same handshake. Were a new key pair made for
    // it, the secret would change and the reply already written above would no longer fit.
    memcpy(secret, hi.hs.shared_secret, 32);
    EXPECT_EQ(sec_hs_receive(&hi.hs, &hi.local, &req.token, now()), SEC_HS_OK);
    EXPECT_EQ(memcmp(secret, hi.hs.shared_secret, 32), 0);
    ASSERT_TRUE(rep.read());
    /* a reply the waiting side did not ask for, and an unknown class */
    EXPECT_EQ(sec_hs_receive(&hi.hs, &hi.local, &rep.token, now()), SEC_HS_UNEXPECTED);
    // The copy shares the property bytes with rep, so only the class differs from a reply that is
    // otherwise valid. Both rep.bytes and cls have to outlive its use.
    sec_token other = rep.token;
    const char cls[] = "DDS:Auth:PKI-DH:1.0+Other";
    other.class_id = sec_bytes{(const uint8_t*)cls, (uint32_t)strlen(cls)};
    EXPECT_EQ(sec_hs_receive(&lo.hs, &lo.local, &other, now()), SEC_HS_MALFORMED);
    // The genuine reply is still accepted after the malformed one, so a message of an unknown
    // class must not move the state.
    ASSERT_EQ(sec_hs_receive(&lo.hs, &lo.local, &rep.token, now()), SEC_HS_OK);
}

TEST(SecHandshake, TheRemotesGrantDecidesEachOfOurTopics)
{
    const pki& p = the_pki();
    side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 57).pem(), p.ec_a,
           signed_perm("alpha"), 1, SEC_KAGREE_ECDH);
    side b(make_cert("beta", p.ec_b, &p.ca, -DAY, DAY, false, 58).pem(), p.ec_b,
           sign_smime(permissions(subject("beta"), "2100-01-01T00:00:00", "0",
                                  "<publish><topics><topic>speed</topic></topics></publish>"
                                  "<subscribe><topics><topic>brake_*</topic></topics>"
                                  "</subscribe>"),
                      p.pca),
           2, SEC_KAGREE_ECDH);
    /* alpha reads speed and gear, writes brake_front and steering */
    const struct {
        // The kinds are seen from beta: what alpha reads, beta must be allowed to publish, and
        // what alpha writes, beta must be allowed to subscribe. brake_rear matches the pattern
        // brake_* but only in the subscribe rule, so publishing it is denied.
        const char* topic;
        uint8_t kind; /* what beta must be allowed to do */
        bool allowed;
    } topics[] = {
        {"speed", SEC_TOPIC_PUBLISH, true},         {"gear", SEC_TOPIC_PUBLISH, false},
        {"brake_front", SEC_TOPIC_SUBSCRIBE, true}, {"steering", SEC_TOPIC_SUBSCRIBE, false},
        {"brake_rear", SEC_TOPIC_PUBLISH, false}, /* beta may only subscribe it */
    };
    const char* names[5];
    uint8_t kinds[5];
    for (int i = 0; i < 5; i++) {
        names[i] = topics[i].topic;
        kinds[i] = topics[i].kind;
    }
    // local takes the arrays by pointer, so they have to stay in scope through the whole exchange.
    // They are set before alpha receives the request that carries beta's permissions.
    a.local.topics = names;
    a.local.topic_kinds = kinds;
    a.local.topic_count = 5;
    // beta starts whatever the GUID order, which makes alpha the side that waits for the final.
    // That leaves a point where alpha has accepted beta's request but has not authenticated it
    // yet.
    ASSERT_EQ(sec_hs_begin(&b.hs, &b.local, a.local.guid), SEC_HS_OK);
    sec_hs_await(&a.hs, b.local.guid);
    message req, rep, fin;
    ASSERT_TRUE(req.write(b));
    ASSERT_TRUE(req.read());
    ASSERT_EQ(sec_hs_receive(&a.hs, &a.local, &req.token, now()), SEC_HS_OK);
    EXPECT_FALSE(sec_hs_topic_allowed(&a.hs, 0)) << "not before the remote authenticated";
    ASSERT_TRUE(rep.write(a));
    ASSERT_TRUE(rep.read());
    ASSERT_EQ(sec_hs_receive(&b.hs, &b.local, &rep.token, now()), SEC_HS_OK);
    ASSERT_TRUE(fin.write(b));
    ASSERT_TRUE(fin.read());
    ASSERT_EQ(sec_hs_receive(&a.hs, &a.local, &fin.token, now()), SEC_HS_OK);
    for (uint16_t i = 0; i < 5; i++)
        EXPECT_EQ(sec_hs_topic_allowed(&a.hs, i), topics[i].allowed) << topics[i].topic;
    // Index 5 is one past the topics that were set, and SEC_HS_MAX_TOPICS is past the limit
    // itself. Both have to give a plain no.
    EXPECT_FALSE(sec_hs_topic_allowed(&a.hs, 5));
    EXPECT_FALSE(sec_hs_topic_allowed(&a.hs, SEC_HS_MAX_TOPICS));
}

TEST(SecHandshake, TravelsAsAGenericMessage)
{
    const pki& p = the_pki();
    side a(make_cert("alpha", p.ec_a, &p.ca, -DAY, DAY, false, 55).pem(), p.ec_a,
           signed_perm("alpha"), 1, SEC_KAGREE_ECDH);
    side b(make_cert("beta", p.ec_b, &p.ca, -DAY, DAY, false, 56).pem(), p.ec_b,
           signed_perm("beta"), 2, SEC_KAGREE_ECDH);
    ASSERT_EQ(sec_hs_begin(&a.hs, &a.local, b.local.guid), SEC_HS_OK);
    sec_hs_await(&b.hs, a.local.guid);
    sec_generic_message m = {};
    // Only the 12-byte prefix is taken from alpha; the entity id is set apart, to 00 00 00 c3. The
    // destination below is beta's whole GUID.
    memcpy(m.source_guid, a.local.guid, 12);
    m.source_guid[15] = 0xc3;
    m.sequence_number = 7;
    memcpy(m.destination_participant_guid, b.local.guid, 16);
    std::vector<uint8_t> buf(2u * LUMO_SEC_FILE_MAX);
    sec_cdr_out out;
    sec_cdr_out_init(&out, buf.data(), (uint32_t)buf.size());
    ASSERT_TRUE(sec_hs_write_message(&a.hs, &a.local, &m, &out));
    sec_generic_message r;
    // Only the out.pos bytes written are handed to the parser, not the whole buffer.
    ASSERT_TRUE(sec_generic_message_read(buf.data(), out.pos, &r));
    EXPECT_EQ(r.sequence_number, 7);
    EXPECT_EQ(memcmp(r.destination_participant_guid, b.local.guid, 16), 0);
    EXPECT_TRUE(sec_bytes_is(r.message_class_id, SEC_GENERIC_MESSAGE_CLASS_AUTH));
    // The token read back is received before buf is written again below, since its values may lie
    // in that buffer.
    EXPECT_EQ(sec_hs_receive(&b.hs, &b.local, &r.token, now()), SEC_HS_OK);
    /* a buffer too small for it fails whole */
    sec_cdr_out_init(&out, buf.data(), 600);
    EXPECT_FALSE(sec_hs_write_message(&a.hs, &a.local, &m, &out));
}

/* Two sides each with its pool, messages carried by hand. */
struct pooled {
    // The pools hold handshakes run with the sides' local data. The destructor's body
    // deinitialises both pools before the members a and b are destroyed, so the identities are
    // still there at that time.
    side a, b;
    sec_hs_pool pa, pb;
    pooled()
        : a(make_cert("alpha", the_pki().ec_a, &the_pki().ca, -DAY, DAY, false, 60).pem(),
            the_pki().ec_a, signed_perm("alpha"), 1, SEC_KAGREE_ECDH),
          b(make_cert("beta", the_pki().ec_b, &the_pki().ca, -DAY, DAY, false, 61).pem(),
            the_pki().ec_b, signed_perm("beta"), 2, SEC_KAGREE_ECDH)
    {
        sec_hs_pool_init(&pa);
        sec_hs_pool_init(&pb);
    }
    ~pooled()
    {
        sec_hs_pool_deinit(&pa);
        sec_hs_pool_deinit(&pb);
    }
    // Asks for the order on each call and returns a reference into this object. hi() is defined
    // through it, so the two can never name the same side.
    side& lo()
    {
        return sec_hs_starts(a.local.guid, b.local.guid) ? a : b;
    }
    side& hi()
    {
        return &lo() == &a ? b : a;
    }
    // Tells the sides apart by address, so it takes only a or b of this object; any other side
    // would be given pb.
    sec_hs_pool& pool_of(side& s)
    {
        return &s == &a ? pa : pb;
    }
    /* writes from's message to to and gives the result there */
    sec_hs_result carry(side& from, sec_handshake* fhs, side& to, int64_t ms)
    {
        message m;
        // message::write works on the handshake inside a side, while the live one is in the pool.
        // The two are exchanged for the write and put back at once, before the result is looked
        // at, so that a failed write too leaves each owner with its own handshake and nothing is
        // released twice.
        std::swap(from.hs, *fhs);
        const bool ok = m.write(from);
        std::swap(from.hs, *fhs);
        // A message that could not be written or parsed gives SEC_HS_INTERNAL, which none of the
        // callers expects, so a broken carry fails the test.
        if (!ok || !m.read()) return SEC_HS_INTERNAL;
        return sec_hs_pool_receive(&pool_of(to), sec_hs_pool_find(&pool_of(to), from.local.guid),
                                   &to.local, &m.token, now(), ms);
    }
};

TEST(SecHandshakePool, FullExchangeAndALostFinal)
{
    pooled t;
    side& lo = t.lo();
    side& hi = t.hi();
    bool started_lo = false, started_hi = false;
    // Both sides open a handshake for the other, as after discovery. Only the lower GUID is
    // reported as started; the other gets an entry that waits for the request.
    sec_handshake* hl = sec_hs_pool_open(&t.pool_of(lo), &lo.local, hi.local.guid, 0, &started_lo);
    sec_handshake* hh = sec_hs_pool_open(&t.pool_of(hi), &hi.local, lo.local.guid, 0, &started_hi);
    ASSERT_TRUE(hl && hh);
    EXPECT_TRUE(started_lo);
    EXPECT_FALSE(started_hi);
    EXPECT_EQ(hh->state, SEC_HS_PENDING_REQUEST);
    // Preset to true so that the check below shows the call really wrote false.
    bool again = true;
    EXPECT_EQ(sec_hs_pool_open(&t.pool_of(lo), &lo.local, hi.local.guid, 0, &again), hl);
    EXPECT_FALSE(again) << "a known remote keeps its handshake";

    ASSERT_EQ(t.carry(lo, hl, hi, 10), SEC_HS_OK);
    ASSERT_EQ(t.carry(hi, hh, lo, 20), SEC_HS_OK);
    EXPECT_TRUE(sec_hs_pool_authenticated(&t.pool_of(lo), hi.local.guid));
    EXPECT_FALSE(sec_hs_pool_authenticated(&t.pool_of(hi), lo.local.guid));
    /* the final is lost: the waiting side resends its reply, which the
     * other answers with its final again */
    int resent = 0;
    // The waiting side last took a message at 10 ms, so a tick at 20 ms plus the resend interval
    // is past the first resend. The callback only counts; the test carries the reply itself
    // afterwards.
    sec_hs_pool_tick(
        &t.pool_of(hi), 20 + LUMO_SEC_HS_RESEND_MS,
        [](void* ctx, sec_handshake*) { ++*static_cast<int*>(ctx); }, &resent);
    EXPECT_EQ(resent, 1);
    // lo is authenticated already, yet it has to take the repeated reply and stay authenticated,
    // because its final is what the other side still lacks.
    ASSERT_EQ(t.carry(hi, hh, lo, 1100), SEC_HS_OK);
    EXPECT_TRUE(sec_hs_pool_authenticated(&t.pool_of(lo), hi.local.guid));
    ASSERT_EQ(t.carry(lo, hl, hi, 1200), SEC_HS_OK);
    EXPECT_TRUE(sec_hs_pool_authenticated(&t.pool_of(hi), lo.local.guid));
    EXPECT_EQ(t.pool_of(hi).stats.authenticated, 1u);
    // lo received the reply twice but counts one authentication.
    EXPECT_EQ(t.pool_of(lo).stats.authenticated, 1u);
    /* authenticated ones stay: no resend, no time-out */
    sec_hs_pool_tick(
        &t.pool_of(hi), 1000000, [](void*, sec_handshake*) { ADD_FAILURE(); }, nullptr);
    EXPECT_TRUE(sec_hs_pool_authenticated(&t.pool_of(hi), lo.local.guid));
    sec_hs_pool_close(&t.pool_of(hi), lo.local.guid);
    EXPECT_EQ(sec_hs_pool_find(&t.pool_of(hi), lo.local.guid), nullptr);
}

TEST(SecHandshakePool, ResendsAreBoundedAndAStallIsGivenUp)
{
    pooled t;
    side& lo = t.lo();
    side& hi = t.hi();
    bool started;
    ASSERT_NE(sec_hs_pool_open(&t.pool_of(lo), &lo.local, hi.local.guid, 0, &started), nullptr);
    ASSERT_NE(sec_hs_pool_open(&t.pool_of(hi), &hi.local, lo.local.guid, 0, &started), nullptr);
    int resent = 0;
    // Runs for twice the time-out in steps of 100 ms, so the handshakes expire about halfway and
    // the later ticks meet pools without them.
    for (int64_t ms = 0; ms < 2 * (int64_t)LUMO_SEC_HS_TIMEOUT_MS; ms += 100) {
        sec_hs_pool_tick(
            &t.pool_of(lo), ms, [](void* ctx, sec_handshake*) { ++*static_cast<int*>(ctx); },
            &resent);
        // This side waits for a request and has sent nothing yet, so a resend callback here is an
        // error.
        sec_hs_pool_tick(
            &t.pool_of(hi), ms, [](void*, sec_handshake*) { ADD_FAILURE() << "nothing out"; },
            nullptr);
    }
    EXPECT_GE(resent, 1);
    EXPECT_LE(resent, (int)LUMO_SEC_HS_RESENDS);
    EXPECT_EQ(sec_hs_pool_find(&t.pool_of(lo), hi.local.guid), nullptr);
    EXPECT_EQ(sec_hs_pool_find(&t.pool_of(hi), lo.local.guid), nullptr);
    // Still one after all the ticks that follow the expiry, so an entry given up is not counted
    // again.
    EXPECT_EQ(t.pool_of(lo).stats.timed_out, 1u);
    EXPECT_EQ(t.pool_of(hi).stats.timed_out, 1u);
}

TEST(SecHandshakePool, AFailedRemoteIsHeldAndAFullPoolRefuses)
{
    pooled t;
    /* the lower side comes again with permissions of another subject */
    side& good_lo = t.lo();
    side& a = t.hi();
    const bool lo_is_alpha = &good_lo == &t.a;
    // Same certificate, key and tag as the lower side, so the same GUID is derived; only the
    // permissions differ. The assertion below holds the test to that, since the pool finds a
    // remote by its GUID.
    side b(good_lo.cert_pem, lo_is_alpha ? the_pki().ec_a : the_pki().ec_b, signed_perm("gamma"),
           lo_is_alpha ? 1 : 2, SEC_KAGREE_ECDH);
    ASSERT_EQ(memcmp(b.local.guid, good_lo.local.guid, 16), 0);
    sec_hs_pool& pool = t.pool_of(a);
    bool started;
    // The pool belongs to the higher side, so opening does not start anything and the entry waits
    // for the request that b sends from outside any pool.
    sec_handshake* h = sec_hs_pool_open(&pool, &a.local, b.local.guid, 0, &started);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, SEC_HS_PENDING_REQUEST);
    ASSERT_EQ(sec_hs_begin(&b.hs, &b.local, a.local.guid), SEC_HS_OK);
    message m;
    ASSERT_TRUE(m.write(b));
    ASSERT_TRUE(m.read());
    EXPECT_EQ(sec_hs_pool_receive(&pool, h, &a.local, &m.token, now(), 10), SEC_HS_PERMISSIONS);
    EXPECT_EQ(h->state, SEC_HS_FAILED);
    EXPECT_EQ(pool.stats.failed, 1u);
    EXPECT_FALSE(sec_hs_pool_authenticated(&pool, b.local.guid));
    /* held: no new attempt, no message taken, until the hold passes */
    EXPECT_EQ(sec_hs_pool_open(&pool, &a.local, b.local.guid, 20, &started), h);
    EXPECT_EQ(h->state, SEC_HS_FAILED);
    EXPECT_EQ(sec_hs_pool_receive(&pool, h, &a.local, &m.token, now(), 30), SEC_HS_UNEXPECTED);
    // The hold counts from the failure at 10 ms and not from the opening at 0: one millisecond
    // before 10 plus the time-out the entry is still there, and at that time it is gone. No
    // callback is given because a failed handshake has nothing to resend.
    sec_hs_pool_tick(&pool, 10 + LUMO_SEC_HS_TIMEOUT_MS - 1, nullptr, nullptr);
    EXPECT_EQ(sec_hs_pool_find(&pool, b.local.guid), h);
    sec_hs_pool_tick(&pool, 10 + LUMO_SEC_HS_TIMEOUT_MS, nullptr, nullptr);
    EXPECT_EQ(sec_hs_pool_find(&pool, b.local.guid), nullptr);
    EXPECT_EQ(pool.stats.timed_out, 0u) << "a failure is not a time-out";

    /* the pool holds LUMO_SEC_MAX_HANDSHAKES remotes */
    sec_hs_pool_deinit(&pool);
    // The pool is filled again without another init, so deinit has to leave it empty and usable.
    // The fixture's destructor deinitialises it once more at the end.
    for (uint32_t i = 0; i < LUMO_SEC_MAX_HANDSHAKES; i++) {
        uint8_t g[16] = {};
        g[0] = 0xff; /* remotes of no certificate: the pool only counts them */
        g[15] = (uint8_t)i;
        EXPECT_NE(sec_hs_pool_open(&pool, &a.local, g, 0, &started), nullptr);
    }
    // Byte 1 sets this GUID apart from all those above, where it is 0. With a GUID already in the
    // pool the call would return the existing entry instead of refusing.
    uint8_t g[16] = {0xff, 1};
    EXPECT_EQ(sec_hs_pool_open(&pool, &a.local, g, 0, &started), nullptr);
    EXPECT_EQ(pool.stats.pool_full, 1u);
    sec_hs_pool_deinit(&pool);
}

} // namespace
