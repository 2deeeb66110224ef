/* lumo_monitor: asks a participant, found by name, about its writers and
 * readers, the remote endpoints they are matched with and their counters,
 * over the diagnostic endpoints. The participant must name "lumo_monitor"
 * in its diagnostics allow-list. */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "diag_client.h"
#include "lumo_monitor.h"

namespace
{

using diag::bytes;

const char* const PROG = "lumo_monitor";
/* Results; the middleware's log lines go elsewhere (diag::take_stdout). */
FILE* out = stdout;

// Goes to standard output for --help and to standard error after a mistake. The arguments must
// keep the order of the two %s: program name, then the options shared with lumo_record.
void usage(FILE* to)
{
    fprintf(to,
            "usage: %s -p NAME [options] [COMMAND]\n"
            "commands:\n"
            "  endpoints        writers and readers: topic, type, matched count (default)\n"
            "  matches TOPIC    remote endpoints matched with the writer / reader of TOPIC\n"
            "  counters TOPIC   samples sent, received, lost, rejected by them\n"
            "  topic TOPIC      what the participant reports for TOPIC\n"
            "options:\n%s"
            "  --json                  JSON instead of a table\n"
            "  --log                   the middleware's log lines on standard error\n"
            "  -h, --help\n"
            "exit status: 0 answered, 1 not found / no answer / no such topic, 2 bad usage\n",
            PROG, diag::common_usage());
}

// One entry of the participant's endpoint list. The names are copied into strings because the
// reply they come from is a static buffer that the next parse overwrites.
struct endpoint {
    bool writer;
    rtps_guid guid;
    int32_t matched;
    std::string topic, type;
};

// State of one run of the tool, with the requests that the show_ functions build on. diag::start()
// leaves the participant pointing into c, so the object must not be copied or moved after that.
struct run {
    diag::client c;
    diag::options o;
    bool json = false;
    std::string participant; /* printable */

    // Passes a request to diag::query() with the user's timeout and explains a failure. The
    // message gives this tool's own participant name, since that is what the allow-list must
    // contain. The parameter out hides the stream of the same name.
    bool ask(int32_t cmd, const rtps_guid* target, const char* topic, std::vector<bytes>* out)
    {
        if (diag::query(&c, cmd, target, topic, o.timeout_ms, out)) return true;
        fprintf(stderr,
                "%s: participant '%s' did not answer within %u ms (does its diagnostics "
                "allow-list name '%s'?)\n",
                PROG, participant.c_str(), (unsigned)o.timeout_ms, c.ptcp->attr->name);
        return false;
    }

    // Gathers the endpoints of the whole participant, which may be spread over several reply
    // messages. True means that it answered; the list can still be empty.
    bool endpoints(std::vector<endpoint>* out)
    {
        // The target's prefix with the participant's own entity id addresses the participant as a
        // whole, not one endpoint.
        const rtps_guid any = {c.target_prefix, ENTITYID_BUILD_IN_PARTICIPANT};
        std::vector<bytes> payloads;
        if (!ask(GET_PTCP_WR_INFO, &any, nullptr, &payloads)) return false;
        static query_reply r;
        for (const bytes& p : payloads) {
            // A message that cannot be parsed is left out; the others still count.
            if (!query_interface_parse_reply(p.data(), p.size(), &r)) continue;
            // kept is the number of entries present in the body and the bound for reading it. The
            // count of a reply can be larger, as show_matches() reports.
            for (uint32_t i = 0; i < r.kept; ++i) {
                const writer_reader_info& e = r.body.endpoints[i];
                out->push_back({e.type == STATICTIC_ENTITY_WRITER, e.guid, e.matched, e.topic_name,
                                e.type_name});
            }
        }
        return true;
    }

    /* The writer and reader of `topic`; false with a message when none. */
    bool of_topic(const char* topic, std::vector<endpoint>* out)
    {
        // The whole list is fetched and filtered here by exact name. A topic can yield a writer
        // and a reader, which is why the callers loop over the result.
        std::vector<endpoint> all;
        if (!endpoints(&all)) return false;
        for (const endpoint& e : all)
            if (e.topic == topic) out->push_back(e);
        if (!out->empty()) return true;
        fprintf(stderr, "%s: participant '%s' has no endpoint of topic '%s'\n", PROG,
                participant.c_str(), diag::printable(topic).c_str());
        return false;
    }

    // Begins a JSON object and leaves it open: the caller appends its own members and the closing
    // brace.
    std::string head_json() const
    {
        return "{\"participant\": " + diag::json_string(participant.c_str()) +
               ", \"guid_prefix\": \"" + prefix_text() +
               "\", \"domain\": " + std::to_string(c.ptcp->attr->domain_id);
    }

    // Formats a GUID with a placeholder entity id and keeps the text before the colon, so the
    // prefix looks the same here as in the GUID columns.
    std::string prefix_text() const
    {
        const rtps_guid g = {c.target_prefix, ENTITYID_UNKNOWN};
        const std::string t = diag::guid_text(g);
        return t.substr(0, t.find(':'));
    }
};

const char* kind(bool writer)
{
    return writer ? "writer" : "reader";
}

/* Rows of cells, left-aligned in columns. */
void table(const std::vector<std::vector<std::string>>& rows)
{
    // First pass: w grows with the longest row and holds the width of the widest cell in each
    // column, counted in bytes.
    std::vector<size_t> w;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (w.size() <= i) w.push_back(0);
            if (r[i].size() > w[i]) w[i] = r[i].size();
        }
    // Second pass: cells are filled up to the column width plus two blanks, except the last, so
    // that lines do not end in padding. With KIND above writer the width is 6, and KIND gets 6 - 4
    // + 2 = 4 blanks.
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r[i] + std::string(w[i] - r[i].size() + 2, ' ') : r[i];
        fprintf(out, "%s\n", line.c_str());
    }
}

// JSON takes the raw topic and type names and escapes them, so nothing is lost. The table passes
// them through printable(), where control characters become question marks.
int show_endpoints(run& m)
{
    std::vector<endpoint> eps;
    if (!m.endpoints(&eps)) return diag::EXIT_FAIL;
    if (m.json) {
        std::string s = m.head_json() + ", \"endpoints\": [";
        for (size_t i = 0; i < eps.size(); ++i) {
            const endpoint& e = eps[i];
            s += std::string(i ? ", " : "") + "{\"kind\": \"" + kind(e.writer) +
                 "\", \"guid\": \"" + diag::guid_text(e.guid) +
                 "\", \"topic\": " + diag::json_string(e.topic.c_str()) +
                 ", \"type\": " + diag::json_string(e.type.c_str()) +
                 ", \"matched\": " + std::to_string(e.matched) + "}";
        }
        fprintf(out, "%s]}\n", s.c_str());
        return diag::EXIT_OK;
    }
    fprintf(out, "participant %s  guid prefix %s  domain %u\n", m.participant.c_str(),
            m.prefix_text().c_str(), (unsigned)m.c.ptcp->attr->domain_id);
    std::vector<std::vector<std::string>> rows = {{"KIND", "GUID", "MATCHED", "TOPIC", "TYPE"}};
    for (const endpoint& e : eps)
        rows.push_back({kind(e.writer), diag::guid_text(e.guid), std::to_string(e.matched),
                        diag::printable(e.topic.c_str()), diag::printable(e.type.c_str())});
    table(rows);
    return diag::EXIT_OK;
}

// Asks for the matches of each endpoint of the topic in turn. Text is printed as the answers come,
// while JSON is collected and printed at the end, so a request that fails midway leaves no
// half-written object on the output.
int show_matches(run& m, const char* topic)
{
    std::vector<endpoint> eps;
    if (!m.of_topic(topic, &eps)) return diag::EXIT_FAIL;
    std::string json =
        m.head_json() + ", \"topic\": " + diag::json_string(topic) + ", \"endpoints\": [";
    for (size_t i = 0; i < eps.size(); ++i) {
        const endpoint& e = eps[i];
        std::vector<bytes> payloads;
        if (!m.ask(GET_WR_MATCH_GUIDS, &e.guid, nullptr, &payloads)) return diag::EXIT_FAIL;
        static query_reply r;
        // r is static and may still hold the previous endpoint's answer. Without the reset, a
        // missing or unreadable reply would show those matches again under the wrong endpoint.
        if (payloads.empty() ||
            !query_interface_parse_reply(payloads[0].data(), payloads[0].size(), &r))
            r.count = r.kept = 0;
        if (!m.json)
            fprintf(out, "%s %s  %s  matched %u\n", kind(e.writer), diag::guid_text(e.guid).c_str(),
                    diag::printable(e.topic.c_str()).c_str(), (unsigned)r.count);
        json += std::string(i ? ", " : "") + "{\"kind\": \"" + kind(e.writer) + "\", \"guid\": \"" +
                diag::guid_text(e.guid) + "\", \"count\": " + std::to_string(r.count) +
                ", \"matched\": [";
        for (uint32_t k = 0; k < r.kept; ++k) {
            const rtps_guid& g = r.body.matches[k];
            // The name comes from this tool's own discovery, not from the reply. It is empty for a
            // participant the tool does not know, and the GUID then has to do.
            const std::string name = diag::name_of(&m.c, g.prefix);
            if (!m.json) fprintf(out, "  %s  %s\n", diag::guid_text(g).c_str(), name.c_str());
            json += std::string(k ? ", " : "") + "{\"guid\": \"" + diag::guid_text(g) +
                    "\", \"participant\": " + diag::json_string(name.c_str()) + "}";
        }
        // With a count of 40 and 32 entries kept, for example, the line says 8 more. JSON gives
        // the full count beside the shorter list.
        if (!m.json && r.count > r.kept)
            fprintf(out, "  ... and %u more\n", (unsigned)(r.count - r.kept));
        json += "]}";
    }
    if (m.json) fprintf(out, "%s]}\n", json.c_str());
    return diag::EXIT_OK;
}

// Uses the request that fits the endpoint's kind, since writers and readers keep different
// counters. Table rows and JSON are both built up, and one of them is printed once the answers are
// all in.
int show_counters(run& m, const char* topic)
{
    std::vector<endpoint> eps;
    if (!m.of_topic(topic, &eps)) return diag::EXIT_FAIL;
    std::vector<std::vector<std::string>> rows = {
        {"KIND", "GUID", "TOPIC", "SENT", "RECEIVED", "LOST", "REJECTED"}};
    std::string json =
        m.head_json() + ", \"topic\": " + diag::json_string(topic) + ", \"counters\": [";
    for (size_t i = 0; i < eps.size(); ++i) {
        const endpoint& e = eps[i];
        std::vector<bytes> payloads;
        if (!m.ask(e.writer ? GET_W_SEND_INFO : GET_R_RECV_INFO, &e.guid, nullptr, &payloads))
            return diag::EXIT_FAIL;
        static query_reply r;
        // The tests must stay in this order: payloads[0] exists only after the first, and r
        // belongs to this endpoint only after the second.
        const bool got = !payloads.empty() &&
                         query_interface_parse_reply(payloads[0].data(), payloads[0].size(), &r) &&
                         r.has_body;
        // A dash marks a counter that does not apply to the kind or was not reported, so that it
        // is not taken for zero. A writer with 120 samples shows 120 and three dashes; JSON leaves
        // the missing members out.
        std::string sent = "-", received = "-", lost = "-", rejected = "-";
        if (got && e.writer) sent = std::to_string(r.body.send.send_count);
        if (got && !e.writer) {
            received = std::to_string(r.body.recv.recv_count);
            lost = std::to_string(r.body.recv.lost_count);
            rejected = std::to_string(r.body.recv.rejected_count);
        }
        rows.push_back({kind(e.writer), diag::guid_text(e.guid), diag::printable(e.topic.c_str()),
                        sent, received, lost, rejected});
        json += std::string(i ? ", " : "") + "{\"kind\": \"" + kind(e.writer) + "\", \"guid\": \"" +
                diag::guid_text(e.guid) + "\"";
        if (got && e.writer) json += ", \"sent\": " + sent;
        if (got && !e.writer)
            json += ", \"received\": " + received + ", \"lost\": " + lost +
                    ", \"rejected\": " + rejected;
        json += "}";
    }
    if (m.json)
        fprintf(out, "%s]}\n", json.c_str());
    else
        table(rows);
    return diag::EXIT_OK;
}

// Names the topic in the request instead of an endpoint, so the participant does the lookup and
// the endpoint list is not needed. All four counters are shown whatever the kind, unlike in
// show_counters().
int show_topic(run& m, const char* topic)
{
    std::vector<bytes> payloads;
    if (!m.ask(GET_TOPIC_INFO, nullptr, topic, &payloads)) return diag::EXIT_FAIL;
    static query_reply r;
    // A reply without a body means that the participant answered but has nothing to report. That
    // differs from no answer at all, which ask() has already explained.
    if (payloads.empty() ||
        !query_interface_parse_reply(payloads[0].data(), payloads[0].size(), &r) || !r.has_body) {
        fprintf(stderr,
                "%s: participant '%s' reports nothing for topic '%s' (no endpoint of it, or "
                "both a writer and a reader)\n",
                PROG, m.participant.c_str(), diag::printable(topic).c_str());
        return diag::EXIT_FAIL;
    }
    const topic_info& t = r.body.topic;
    const bool writer = t.type == STATICTIC_ENTITY_WRITER;
    if (m.json) {
        fprintf(out,
                "%s, \"topic\": %s, \"kind\": \"%s\", \"guid\": \"%s\", \"sent\": %u, "
                "\"received\": %u, \"lost\": %u, \"rejected\": %u}\n",
                m.head_json().c_str(), diag::json_string(topic).c_str(), kind(writer),
                diag::guid_text(t.guid).c_str(), (unsigned)t.send_count, (unsigned)t.recv_count,
                (unsigned)t.lost_count, (unsigned)t.rejected_count);
        return diag::EXIT_OK;
    }
    table({{"KIND", "GUID", "TOPIC", "SENT", "RECEIVED", "LOST", "REJECTED"},
           {kind(writer), diag::guid_text(t.guid), diag::printable(topic),
            std::to_string(t.send_count), std::to_string(t.recv_count),
            std::to_string(t.lost_count), std::to_string(t.rejected_count)}});
    return diag::EXIT_OK;
}

} // namespace

// Checks the whole command line before any network work, then starts the client, finds the
// participant and runs one command, whose result becomes the exit status.
int main(int argc, char** argv)
{
    run m;
    bool log = false;
    std::vector<const char*> words;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            return diag::EXIT_OK;
        }
        if (strcmp(a, "--json") == 0) {
            m.json = true;
            continue;
        }
        if (strcmp(a, "--log") == 0) {
            log = true;
            continue;
        }
        std::string err;
        // Must come before the test for a leading dash, or -p would count as unknown. When an
        // option is taken, i already stands on its value.
        const int taken = diag::parse_common(argc, argv, &i, &m.o, &err);
        if (taken < 0) {
            fprintf(stderr, "%s: %s\n", PROG, err.c_str());
            return diag::EXIT_USAGE;
        }
        if (taken > 0) continue;
        if (a[0] == '-') {
            fprintf(stderr, "%s: unknown option '%s'\n", PROG, a);
            usage(stderr);
            return diag::EXIT_USAGE;
        }
        // Words that are not options are gathered in order, so options may stand before, between
        // or after the command and its topic.
        words.push_back(a);
    }
    const std::string cmd = words.empty() ? "endpoints" : words[0];
    const bool needs_topic = cmd == "matches" || cmd == "counters" || cmd == "topic";
    // The number of words must fit exactly: two for a command with a topic, one for endpoints,
    // none when the default applies. Past this test words[1] exists whenever needs_topic is set.
    if (m.o.target.empty() || (cmd != "endpoints" && !needs_topic) ||
        words.size() != (needs_topic     ? 2u
                         : words.empty() ? 0u
                                         : 1u)) {
        usage(stderr);
        return diag::EXIT_USAGE;
    }
    // The limit includes the final zero byte. diag::query() would cut a longer name and so ask
    // about a different topic.
    if (needs_topic && strlen(words[1]) >= QUERY_TOPIC_NAME_MAX) {
        fprintf(stderr, "%s: topic names have at most %d characters\n", PROG,
                QUERY_TOPIC_NAME_MAX - 1);
        return diag::EXIT_USAGE;
    }

    // Placed after --help, which needs the real stdout, and before start(), so that log lines from
    // bringing up the participant do not land among the results.
    out = diag::take_stdout(log);
    std::string err;
    if (!diag::start(&m.c, Rte_Dds_GetParticipant(), m.o, &err) || !diag::find(&m.c, m.o, &err)) {
        fprintf(stderr, "%s: %s\n", PROG, err.c_str());
        return diag::EXIT_FAIL;
    }
    // Kept as a copy, since a request may switch the target to a new proxy.
    m.participant = diag::printable(m.c.target->ptcp_name);
    int rc;
    if (cmd == "endpoints")
        rc = show_endpoints(m);
    else if (cmd == "matches")
        rc = show_matches(m, words[1]);
    else if (cmd == "counters")
        rc = show_counters(m, words[1]);
    else
        rc = show_topic(m, words[1]);
    // Reached after a failed command too, so the others learn in both cases that the tool leaves.
    diag::stop(&m.c);
    return rc;
}
