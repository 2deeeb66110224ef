/* lumo_record: asks a participant, found by name, to mirror the traffic of
 * its writers and readers to this tool, and writes every mirrored message
 * to a pcap file as the RTPS message it was, in a synthesized IPv4/UDP
 * packet. Ctrl-C (or the end of --seconds / --count) turns the mirroring
 * off again and closes the file. The participant must name "lumo_record"
 * in its recorder and diagnostics allow-lists. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag_client.h"
#include "lumo/core/diag/recorder.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo_record.h"
#include "pcap_file.h"

namespace
{

using diag::bytes;

const char* const PROG = "lumo_record";
// sig_atomic_t is a type that a signal handler may write, and volatile makes the main loop read it
// anew.
volatile sig_atomic_t stop_requested = 0;

// Just sets the flag. main() leaves its loop on it, then turns the mirroring off and closes the
// file, even if Ctrl-C is pressed again meanwhile.
void on_signal(int)
{
    stop_requested = 1;
}

void usage(FILE* to)
{
    fprintf(to,
            "usage: %s -p NAME [options]\n"
            "options:\n%s"
            "  -o, --output FILE       pcap file to write (default lumo_record.pcap)\n"
            "  --mode MODE             export: a writer's every message, one per reader\n"
            "                          (default); entrance: one per sample written\n"
            "  --topic TOPIC           only the writer and reader of TOPIC (repeatable;\n"
            "                          default: all endpoints)\n"
            "  --seconds S             stop after S seconds (default: at Ctrl-C)\n"
            "  --count N               stop after N packets\n"
            "  --log                   the middleware's log lines on standard error\n"
            "  -h, --help\n"
            "exit status: 0 recorded, 1 not found / refused / file error, 2 bad usage\n",
            PROG, diag::common_usage());
}

// The command line's values over their defaults. Zero in seconds or count means no limit; it
// cannot be typed, as both options accept values from 1.
struct settings {
    diag::options o;
    std::string output = "lumo_record.pcap";
    uint16_t mode = SOA_CMD_EXPORT;
    std::vector<std::string> topics;
    uint32_t seconds = 0, count = 0;
    bool log = false;
};

/* 0 to run, 1 after --help, EXIT_USAGE on a bad command line. */
int parse(int argc, char** argv, settings* s)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            return 1;
        }
        if (strcmp(a, "--log") == 0) {
            s->log = true;
            continue;
        }
        std::string err;
        // The shared options move i onto their value themselves, so they must skip the i++ at the
        // end of the loop.
        const int taken = diag::parse_common(argc, argv, &i, &s->o, &err);
        if (taken > 0) continue;
        if (taken < 0) {
            fprintf(stderr, "%s: %s\n", PROG, err.c_str());
            return diag::EXIT_USAGE;
        }
        // The value is fetched before the option is known. If there is none, ok is false, and the
        // && in the branches below keeps v from being read.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (strcmp(a, "-o") == 0 || strcmp(a, "--output") == 0) {
            ok = ok && *v != '\0';
            if (ok) s->output = v;
        } else if (strcmp(a, "--mode") == 0) {
            ok = ok && (strcmp(v, "export") == 0 || strcmp(v, "entrance") == 0);
            if (ok) s->mode = strcmp(v, "export") == 0 ? SOA_CMD_EXPORT : SOA_CMD_ENTRANCE;
        } else if (strcmp(a, "--topic") == 0) {
            ok = ok && *v != '\0' && strlen(v) < QUERY_TOPIC_NAME_MAX;
            if (ok) s->topics.push_back(v);
        } else if (strcmp(a, "--seconds") == 0) {
            ok = ok && lumo_parse_u32(v, 1, 86400 * 365, &s->seconds);
        } else if (strcmp(a, "--count") == 0) {
            ok = ok && lumo_parse_u32(v, 1, 0xFFFFFFFFu, &s->count);
        } else {
            // Reached before ok is tested, so an unknown option at the end of the line is reported
            // as unknown and not as lacking a value.
            fprintf(stderr, "%s: unknown option '%s'\n", PROG, a);
            usage(stderr);
            return diag::EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "%s: bad or missing value for '%s'\n", PROG, a);
            return diag::EXIT_USAGE;
        }
        i++;
    }
    if (s->o.target.empty()) {
        usage(stderr);
        return diag::EXIT_USAGE;
    }
    return 0;
}

// Lays out a recorder command: command and endpoint count, both 16 bits with the low byte first,
// then the entity ids byte for byte. 300 endpoints give the count bytes 2c 01. main() sends the
// same list twice, with the recording mode and later with SOA_CMD_DISABLE.
bytes command_payload(uint16_t cmd, const std::vector<rtps_entity_id>& eids)
{
    bytes b = {(uint8_t)cmd, (uint8_t)(cmd >> 8), (uint8_t)eids.size(),
               (uint8_t)(eids.size() >> 8)};
    for (const rtps_entity_id& e : eids)
        b.insert(b.end(), (const uint8_t*)&e, (const uint8_t*)&e + sizeof(e));
    return b;
}

/* The packet's addresses and ports: the trailer gives the low 16 bits of
 * both addresses, the recorded participant's announced locator the rest and
 * its own port; the other side's port is that of the one known participant
 * at that address, else the domain's user multicast port. */
struct addressing {
    diag::client* c;
    uint16_t fallback_port;

    // Looked up through c->target at each call, so it follows the target when a command switches
    // to a new proxy.
    const locator_t& own() const
    {
        return ptcp_proxy_pairs(c->target)->dfl_uc_loc;
    }
    diag::endpoint_addr at_app(uint16_t app) const
    {
        diag::endpoint_addr e = {
            {own().ipv4_addr[0], own().ipv4_addr[1], (uint8_t)(app >> 8), (uint8_t)app},
            fallback_port};
        return e;
    }
    diag::endpoint_addr of_proxy(const participant_proxy* p) const
    {
        const locator_t& l = ptcp_proxy_pairs(const_cast<participant_proxy*>(p))->dfl_uc_loc;
        diag::endpoint_addr e = {{l.ipv4_addr[0], l.ipv4_addr[1], l.ipv4_addr[2], l.ipv4_addr[3]},
                                 l.port};
        return e;
    }
    /* The port of the one other participant at that address. */
    void other_port(diag::endpoint_addr* e) const
    {
        const participant_proxy* found = nullptr;
        int n = 0;
        participant_proxy* p;
        foreach_ptcp_proxy(c->ptcp, p)
        {
            // The recorded participant is not its own peer, though a peer on the same machine can
            // share its address.
            if (p == c->target) continue;
            if (memcmp(ptcp_proxy_pairs(p)->dfl_uc_loc.ipv4_addr, e->addr, 4) != 0) continue;
            found = p;
            n++;
        }
        // Several participants at one address cannot be told apart by the trailer, so the fallback
        // port stays unless exactly one matches.
        if (n == 1) e->port = of_proxy(found).port;
    }

    // Fills in both ends of the packet. For a message that the recorded participant sent, the peer
    // is worked out from the trailer; for one that it received, the source is looked up by the
    // sender named in the message itself.
    void of(const diag::mirror& m, diag::endpoint_addr* src, diag::endpoint_addr* dst) const
    {
        if (m.from_writer) {
            *src = at_app(m.from_app);
            src->port = own().port;
            *dst = at_app(m.to_app);
            other_port(dst);
            return;
        }
        *dst = at_app(m.to_app);
        dst->port = own().port;
        rtps_guid_prefix sender;
        // In an RTPS message the 12 bytes from offset 8 are the sender's GUID prefix. It
        // identifies the sender fully, where the trailer has just half of an address.
        memcpy(sender.id, m.rtps.data() + 8, sizeof(sender.id));
        const participant_proxy* p = ptcp_get_proxy_with_guid_prefix(c->ptcp, &sender);
        if (p != nullptr) {
            *src = of_proxy(p);
        } else {
            /* This system's prefixes start with the sender's address. */
            *src = {{sender.id[0], sender.id[1], sender.id[2], sender.id[3]}, fallback_port};
        }
    }
};

} // namespace

// The order matters: find the participant, list its endpoints, open the file, set on_mirror, and
// only then turn the mirroring on. An error before that point can end the tool with nothing to
// undo at the participant.
int main(int argc, char** argv)
{
    settings s;
    const int parsed = parse(argc, argv, &s);
    // 1 is parse()'s mark for --help here, not EXIT_FAIL, although the numbers are equal.
    if (parsed == 1) return diag::EXIT_OK;
    if (parsed != 0) return parsed;

    FILE* out = diag::take_stdout(s.log);
    struct sigaction sa;
    // Zero flags also mean no SA_RESTART, so a signal can break off a blocking system call and the
    // flag is seen sooner. A signal that comes before the recording loop is not lost: the loop
    // then ends at its first test.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    diag::client c;
    std::string err;
    if (!diag::start(&c, Rte_Dds_GetParticipant(), s.o, &err) || !diag::find(&c, s.o, &err)) {
        fprintf(stderr, "%s: %s\n", PROG, err.c_str());
        return diag::EXIT_FAIL;
    }
    const std::string name = diag::printable(c.target->ptcp_name);

    /* The endpoints to record. */
    const rtps_guid any = {c.target_prefix, ENTITYID_BUILD_IN_PARTICIPANT};
    std::vector<bytes> payloads;
    if (!diag::query(&c, GET_PTCP_WR_INFO, &any, nullptr, s.o.timeout_ms, &payloads)) {
        fprintf(stderr,
                "%s: participant '%s' did not answer within %u ms (does its diagnostics "
                "allow-list name '%s'?)\n",
                PROG, name.c_str(), (unsigned)s.o.timeout_ms, c.ptcp->attr->name);
        return diag::EXIT_FAIL;
    }
    std::vector<rtps_entity_id> eids;
    std::vector<std::string> described;
    static query_reply r;
    for (const bytes& p : payloads) {
        if (!query_interface_parse_reply(p.data(), p.size(), &r)) continue;
        for (uint32_t i = 0; i < r.kept; ++i) {
            const writer_reader_info& e = r.body.endpoints[i];
            // Without --topic all endpoints are wanted; otherwise one exact match among the given
            // names is enough.
            bool wanted = s.topics.empty();
            for (const std::string& t : s.topics)
                wanted = wanted || t == e.topic_name;
            if (!wanted) continue;
            // The entity id is enough for the command, as the endpoints all belong to the target.
            eids.push_back(e.guid.eid);
            described.push_back(
                std::string(e.type == STATICTIC_ENTITY_WRITER ? "writer " : "reader ") +
                diag::printable(e.topic_name));
        }
    }
    // Tested before the file is opened, so the output file is not touched when there is nothing to
    // record.
    if (eids.empty()) {
        fprintf(stderr, "%s: participant '%s' has no endpoint to record%s\n", PROG, name.c_str(),
                s.topics.empty() ? "" : " of the topics given");
        return diag::EXIT_FAIL;
    }

    diag::pcap_writer pcap;
    if (!pcap.open(s.output, &err)) {
        fprintf(stderr, "%s: %s\n", PROG, err.c_str());
        return diag::EXIT_FAIL;
    }
    // The RTPS rule for the user multicast port: 7400, plus 250 per domain, plus 1. Domain 3 gives
    // 8151; domain 232, the highest that --domain takes, gives 65401, which still fits 16 bits.
    const uint16_t user_mc = (uint16_t)(7400 + 250 * c.ptcp->attr->domain_id + 1);
    const addressing addr = {&c, user_mc};
    uint64_t undecoded = 0;
    bool write_failed = false;
    // Set before the command goes out, because copies can arrive ahead of its echo. It refers to
    // local variables of main(), so no messages may be processed once those are gone.
    c.on_mirror = [&](const uint8_t* msg, size_t len, const query_data_view& v) {
        diag::mirror m;
        if (!diag::mirror_decode(msg, len, v, &m)) {
            undecoded++;
            return;
        }
        diag::endpoint_addr src, dst;
        addr.of(m, &src, &dst);
        // The write stands first so that it is tried even after an earlier failure. Once true,
        // write_failed stays true and ends the loop below.
        write_failed = !pcap.write(src, dst, m.rtps.data(), m.rtps.size()) || write_failed;
    };

    if (!diag::command(&c, command_payload(s.mode, eids), s.o.timeout_ms)) {
        fprintf(stderr,
                "%s: participant '%s' did not confirm the recorder command (does its recorder "
                "allow-list name '%s'?)\n",
                PROG, name.c_str(), c.ptcp->attr->name);
        pcap.close();
        return diag::EXIT_FAIL;
    }
    fprintf(
        out, "recording %s (%s, %s) into %s\n", name.c_str(),
        s.mode == SOA_CMD_EXPORT ? "export" : "entrance",
        [&] {
            std::string t;
            for (size_t i = 0; i < described.size(); ++i)
                t += (i ? ", " : "") + described[i];
            return t;
        }()
            .c_str(),
        s.output.c_str());

    const bool tty = isatty(STDERR_FILENO) != 0;
    // The cast must come before the multiplication: the longest time, 31536000 s, is 31536000000
    // ms and does not fit 32 bits. An end of 0 stands for no limit.
    const uint64_t end = s.seconds != 0 ? diag::now_ms() + (uint64_t)s.seconds * 1000 : 0;
    uint64_t shown = 0;
    while (!stop_requested && !write_failed && (end == 0 || diag::now_ms() < end) &&
           (s.count == 0 || pcap.packets() < s.count)) {
        // A signal or a reached packet count ends the slice early, while a failed write or the end
        // of --seconds is noticed when its 100 ms are over.
        diag::run_for(&c, 100, [&] {
            return stop_requested != 0 || (s.count != 0 && pcap.packets() >= s.count);
        });
        // At most four updates a second, each written over the last by the carriage return, and
        // none when standard error is not a terminal.
        if (tty && diag::now_ms() - shown >= 250) {
            shown = diag::now_ms();
            fprintf(stderr, "\r%llu packets, %llu bytes", (unsigned long long)pcap.packets(),
                    (unsigned long long)pcap.bytes());
        }
    }
    if (tty) fprintf(stderr, "\n");

    /* Off again; copies that arrive meanwhile still go to the file. */
    const bool off = diag::command(&c, command_payload(SOA_CMD_DISABLE, eids), s.o.timeout_ms);
    diag::stop(&c);
    // close() is called first so that the file is closed after a failed write too.
    const bool closed = pcap.close() && !write_failed;
    // The totals include copies that came in while the mirroring was being turned off, so they can
    // exceed --count.
    fprintf(out, "%llu packets, %llu bytes written to %s\n", (unsigned long long)pcap.packets(),
            (unsigned long long)pcap.bytes(), s.output.c_str());
    if (undecoded != 0)
        fprintf(stderr, "%s: %llu mirrored messages without a trailer were skipped\n", PROG,
                (unsigned long long)undecoded);
    if (!closed) fprintf(stderr, "%s: writing %s failed\n", PROG, s.output.c_str());
    if (!off)
        fprintf(stderr, "%s: participant '%s' did not confirm that recording is off\n", PROG,
                name.c_str());
    // Success needs both a completely written file and a confirmed end of the mirroring; the
    // messages above tell which one was missing.
    return closed && off ? diag::EXIT_OK : diag::EXIT_FAIL;
}
