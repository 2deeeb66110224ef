/* Handshake messages for the security fuzz target (kind 6 of sec_fuzz.h):
 * a fixed pair of participants whose PKI is made once in process, and one
 * handshake in each state that awaits a message. An input is
 *
 *   byte 0 % 3   the state: 0 awaits a request, 1 a reply, 2 a final
 *   byte 0 & 4   0: the rest is a token (little-endian CDR) as received
 *                4: the rest are patches (offset u16 LE, xor u8) applied
 *                   to the real message the other side sent for that state
 *
 * Properties checked (abort on failure): a refused message leaves the
 * handshake failed or as it was, a taken one moves it on, and everything
 * the library allocated for it is released (the sanitizer's leak check). */
#ifndef LUMO_TESTS_SUPPORT_SEC_HS_FUZZ_H
#define LUMO_TESTS_SUPPORT_SEC_HS_FUZZ_H

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lumo/security/sec_handshake.h"
#include "sec_pki.h"

namespace sec_hs_fuzz
{

using bytes = std::vector<uint8_t>;

inline void check(bool ok)
{
    if (!ok) abort();
}

inline std::string perm_doc(const char* cn)
{
    return std::string("<?xml version=\"1.0\"?>\n<dds><permissions><grant name=\"g\">"
                       "<subject_name>CN=") +
           cn +
           ",O=Lumo Test,C=DE</subject_name><validity><not_before>2020-01-01T00:00:00"
           "</not_before><not_after>2100-01-01T00:00:00</not_after></validity><allow_rule>"
           "<domains><id>0</id></domains><publish><topics><topic>*</topic></topics></publish>"
           "</allow_rule><default>DENY</default></grant></permissions></dds>\n";
}

struct party {
    std::string cert, perm;
    sec_identity id{};
    sec_hs_local local{};
    uint8_t pdata[16] = {};
};

struct fixture {
    sec_pki::key ca_key = sec_pki::make_key(sec_pki::key_kind::ec_p256);
    sec_pki::cert ca =
        sec_pki::make_cert("Identity CA", ca_key, nullptr, -86400, 86400 * 3650, true);
    sec_pki::key pca_key = sec_pki::make_key(sec_pki::key_kind::ec_p256);
    sec_pki::cert pca =
        sec_pki::make_cert("Permissions CA", pca_key, nullptr, -86400, 86400 * 3650, true, 2);
    std::string ca_pem = ca.pem(), pca_pem = pca.pem();
    party us, peer;
    /* ours in PENDING_REPLY and PENDING_FINAL, and the peer's messages */
    sec_handshake awaiting_reply{}, awaiting_final{};
    bytes request, reply, final_msg;

    void make(party& p, const char* cn, uint8_t tag)
    {
        const sec_pki::key k = sec_pki::make_key(sec_pki::key_kind::ec_p256);
        p.cert = sec_pki::make_cert(cn, k, &ca, -86400, 86400 * 365, false, 10 + tag).pem();
        p.perm = sec_pki::sign_smime(perm_doc(cn), pca);
        const std::string kp = k.pem();
        check(sec_identity_load(&p.id, ca_pem.data(), ca_pem.size(), p.cert.data(), p.cert.size(),
                                kp.data(), kp.size(), time(nullptr)) == SEC_ID_OK);
        uint8_t candidate[16] = {tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xc1};
        uint8_t prefix[12];
        check(sec_identity_guid_prefix(&p.id, candidate, prefix));
        p.local = sec_hs_local{&p.id,
                               p.cert.data(),
                               p.cert.size(),
                               p.perm.data(),
                               p.perm.size(),
                               pca_pem.data(),
                               pca_pem.size(),
                               p.pdata,
                               sizeof(p.pdata),
                               {},
                               0,
                               SEC_KAGREE_ECDH,
                               nullptr,
                               nullptr,
                               0};
        memcpy(p.local.guid, prefix, 12);
        memcpy(p.local.guid + 12, candidate + 12, 4);
        memcpy(p.pdata, p.local.guid, 16);
    }

    static bytes write(sec_handshake* hs, const sec_hs_local* l)
    {
        bytes b(2u * LUMO_SEC_FILE_MAX + 8192u);
        sec_cdr_out o;
        sec_cdr_out_init(&o, b.data(), (uint32_t)b.size());
        check(sec_hs_write(hs, l, &o));
        b.resize(o.pos);
        return b;
    }

    static void read(const bytes& b, sec_token* t)
    {
        sec_cdr_in in;
        sec_cdr_in_init(&in, b.data(), (uint32_t)b.size(), true);
        check(sec_token_read(&in, t));
    }

    fixture()
    {
        make(us, "us", 1);
        make(peer, "peer", 2);
        const int64_t now = time(nullptr);
        sec_token t;
        /* we start: the peer's reply answers our request */
        check(sec_hs_begin(&awaiting_reply, &us.local, peer.local.guid) == SEC_HS_OK);
        sec_handshake p1{};
        sec_hs_await(&p1, us.local.guid);
        const bytes our_request = write(&awaiting_reply, &us.local);
        read(our_request, &t); /* t points into our_request */
        check(sec_hs_receive(&p1, &peer.local, &t, now) == SEC_HS_OK);
        reply = write(&p1, &peer.local);
        sec_hs_release(&p1);
        /* the peer starts: its final answers our reply */
        sec_handshake p2{};
        check(sec_hs_begin(&p2, &peer.local, us.local.guid) == SEC_HS_OK);
        request = write(&p2, &peer.local);
        sec_hs_await(&awaiting_final, peer.local.guid);
        read(request, &t);
        check(sec_hs_receive(&awaiting_final, &us.local, &t, now) == SEC_HS_OK);
        const bytes our_reply = write(&awaiting_final, &us.local);
        read(our_reply, &t);
        check(sec_hs_receive(&p2, &peer.local, &t, now) == SEC_HS_OK);
        final_msg = write(&p2, &peer.local);
        sec_hs_release(&p2);
    }
};

inline fixture& the_fixture()
{
    static fixture* f = new fixture();
    return *f;
}

/* A copy of a handshake that owns its own references. */
inline void copy(sec_handshake* to, const sec_handshake* from)
{
    *to = *from;
    if (to->dh_key) EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(to->dh_key));
    if (to->remote_key) EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(to->remote_key));
}

/* What the handshake made of one input. */
inline sec_hs_result step(const uint8_t* data, size_t size)
{
    if (size < 1) return SEC_HS_MALFORMED;
    fixture& f = the_fixture();
    const uint8_t state = data[0] % 3;
    const bool patch = (data[0] & 4) != 0;
    bytes msg;
    if (patch) {
        msg = state == 0 ? f.request : state == 1 ? f.reply : f.final_msg;
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = (size_t)(data[i] | data[i + 1] << 8);
            if (at < msg.size()) msg[at] ^= data[i + 2];
        }
    } else {
        msg.assign(data + 1, data + size);
    }
    sec_cdr_in in;
    sec_cdr_in_init(&in, msg.data(), (uint32_t)msg.size(), true);
    sec_token t;
    if (!sec_token_read(&in, &t)) return SEC_HS_MALFORMED;
    sec_handshake hs{};
    if (state == 0)
        sec_hs_await(&hs, f.peer.local.guid);
    else
        copy(&hs, state == 1 ? &f.awaiting_reply : &f.awaiting_final);
    const uint8_t before = hs.state;
    const sec_hs_result r = sec_hs_receive(&hs, &f.us.local, &t, time(nullptr));
    if (r == SEC_HS_OK)
        check(hs.state == (state == 0 ? SEC_HS_PENDING_FINAL : SEC_HS_AUTHENTICATED));
    else
        check(hs.state == before || hs.state == SEC_HS_FAILED);
    sec_hs_release(&hs);
    return r;
}

inline int run(const uint8_t* data, size_t size)
{
    step(data, size);
    return 0;
}

} // namespace sec_hs_fuzz

#endif
