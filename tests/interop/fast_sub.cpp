// Fast DDS subscriber of LUMO::HelloWorld for the interoperation tests.
// Prints "id=<id> msg=<msg> t=<ms>" per sample and exits 0 after N samples
// whose ids rise and whose msg ends in " <id>".
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <string>

#include "fast_common.h"

using namespace fast_peer;

namespace
{

// Receives HelloWorld samples and checks each one as it arrives, stopping with failure at the
// first bad one. After parse has filled the options, run opens the participant, creates the reader
// and alternates between short waits and draining what has arrived. Each valid sample is printed,
// compared with the id before it and checked against its own text, and only then counted. The run
// ends at the wanted count or at the deadline, which is a failure unless a duration was given. All
// paths out of run after the open close the participant.
struct sub_opts {
    common_opts c;
    bool consecutive = false;
    bool unordered = false; // several writers: ids in any order
    uint32_t count = 10;
    uint32_t timeout_s = 30;
    uint32_t duration_s = 0; // run this long and succeed, 0: until count
};

void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s [options]\n" FAST_COMMON_USAGE
            "  --count N      samples to receive, 1..1000000 (default 10)\n"
            "  --timeout S    give up (exit 1) after S s, 1..3600 (default 30)\n"
            "  --consecutive  ids must follow each other without gaps\n"
            "  --unordered    ids in any order (several writers)\n"
            "  --duration S   stop after S s with exit 0 however many samples came, 1..3600\n"
            "Topic \"%s\", type LUMO::HelloWorld, domain %d. Exit 0 after N good samples,\n"
            "1 on a bad sample or timeout, 2 on a bad command line.\n",
            prog, TOPIC_NAME, FAST_DOMAIN);
}

// Returns 0 to run, 1 after the help text and FAST_EXIT_USAGE on a bad command line; main turns
// the 1 into exit status 0.
int parse(int argc, char** argv, sub_opts* o)
{
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v;
        bool ok = true;
        int c;
        // The common options are tried first: zero passes the option on to the tests below, a
        // negative result is a bad value.
        if ((c = parse_common(argc, argv, &i, &o->c)) != 0) {
            ok = c > 0;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout, argv[0]);
            return 1;
        } else if (strcmp(a, "--unordered") == 0) {
            o->unordered = true;
        } else if (strcmp(a, "--consecutive") == 0) {
            o->consecutive = true;
        } else if ((v = opt_value(argc, argv, &i, "--count")) != nullptr) {
            ok = parse_u32(v, 1, 1000000, &o->count);
        } else if ((v = opt_value(argc, argv, &i, "--timeout")) != nullptr) {
            ok = parse_u32(v, 1, 3600, &o->timeout_s);
        } else if ((v = opt_value(argc, argv, &i, "--duration")) != nullptr) {
            ok = parse_u32(v, 1, 3600, &o->duration_s);
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", argv[0], a);
            usage(stderr, argv[0]);
            return FAST_EXIT_USAGE;
        }
        if (!ok) {
            fprintf(stderr, "%s: bad value for '%s'\n", argv[0], a);
            usage(stderr, argv[0]);
            return FAST_EXIT_USAGE;
        }
    }
    return 0;
}

// The publishers put the id last in the text: "hello 7", "HelloWorld 7".
bool msg_names_id(const std::string& msg, int32_t id)
{
    // For "hello 7" the part after the last space is "7", which has to equal the id in plain
    // decimal, so "hello 07" does not pass. The npos test has to come first: npos + 1 wraps to 0,
    // and a bare "7" without a space would be accepted.
    const size_t sp = msg.rfind(' ');
    return sp != std::string::npos && msg.substr(sp + 1) == std::to_string(id);
}

int run(const sub_opts& o)
{
    fdds::DomainParticipant* ptcp = nullptr;
    fdds::Topic* topic = nullptr;
    fdds::Subscriber* sub = nullptr;
    fdds::DataReader* r = nullptr;
    int status = FAST_EXIT_FAIL;
    const long long start = now_ms();
    // The clock starts before the participant is opened, so discovery uses up part of the time. A
    // duration replaces the timeout altogether.
    const long long end = start + 1000LL * (o.duration_s != 0 ? o.duration_s : o.timeout_s);
    uint32_t got = 0;
    // prev means nothing until this is set, so the first sample may carry any id, as when the
    // reader joins late.
    bool have_prev = false;
    int32_t prev = 0;
    if (!open("fast_sub", o.c, &ptcp, &topic)) goto out;
    sub = ptcp->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    if (sub != nullptr) {
        fdds::DataReaderQos q = fdds::DATAREADER_QOS_DEFAULT;
        apply_qos(o.c, &q);
        // Bounds the samples that can wait in the reader between takes; the per-instance limit may
        // not be above the total.
        q.resource_limits().max_samples = 5000;
        q.resource_limits().max_samples_per_instance = 5000;
        r = sub->create_datareader(topic, q);
    }
    if (r == nullptr) {
        fprintf(stderr, "fast_sub: reader not created\n");
        goto out;
    }
    printf("fast_sub: %s, %s, waiting for %u samples\n", o.c.reliable ? "reliable" : "best-effort",
           o.c.keep_all ? "keep-all" : "keep-last", (unsigned)o.count);
    // The count and the deadline both end this loop, whichever is reached first, also when a
    // duration is set.
    while (got < o.count) {
        const long long now = now_ms();
        if (now >= end) {
            // With a duration, time running out is the normal end and leads to success even if
            // nothing came.
            if (o.duration_s != 0) break;
            fprintf(stderr, "fast_sub: ERROR: timeout after %u s with %u of %u samples\n",
                    (unsigned)o.timeout_s, (unsigned)got, (unsigned)o.count);
            goto out;
        }
        // At least 1 here, as the deadline was tested just above. With 30 ms left the wait is
        // 30000000 ns, with 5000 ms left it is capped at 100000000 ns, which keeps the nanosecond
        // part below one second.
        const long long left = end - now;
        const eprosima::fastrtps::Duration_t wait(
            0, static_cast<uint32_t>((left < 100 ? left : 100) * 1000000));
        // Nothing came within the slice; going round again tests the deadline.
        if (!r->wait_for_unread_message(wait)) continue;
        LUMO::HelloWorld s;
        fdds::SampleInfo info;
        // One wake-up can stand for several samples, so take until the reader is empty. Testing
        // got here too leaves samples beyond the count untaken and unchecked.
        while (got < o.count && r->take_next_sample(&s, &info) == ReturnCode_t::RETCODE_OK) {
            // Such an entry only tells of a change of instance state, for example a writer that
            // has gone, and carries no data to check or count.
            if (!info.valid_data) continue;
            const std::string msg = s.msg().to_string();
            if (got == 0) printf("fast_sub: first sample %lld ms after start\n", now_ms() - start);
            printf("id=%ld msg=%s t=%lld\n", (long)s.id(), msg.c_str(), now_ms());
            // After id 5 the default accepts 8 but not 5 or 4, so gaps pass while repeats and
            // steps back fail; consecutive accepts only 6. unordered switches the test off, even
            // if consecutive is given as well.
            if (have_prev && !o.unordered &&
                (o.consecutive ? s.id() != prev + 1 : s.id() <= prev)) {
                fprintf(stderr, "fast_sub: ERROR: id %ld after %ld, expected %s\n", (long)s.id(),
                        (long)prev, o.consecutive ? "the next id" : "a higher id");
                goto out;
            }
            if (!msg_names_id(msg, s.id())) {
                fprintf(stderr, "fast_sub: ERROR: msg \"%s\" does not end in id %ld\n", msg.c_str(),
                        (long)s.id());
                goto out;
            }
            // Reached only by samples that passed both checks, so prev and got never reflect a bad
            // one.
            have_prev = true;
            prev = s.id();
            got++;
        }
    }
    printf("fast_sub: received %u samples\n", (unsigned)got);
    status = 0;
// The gotos arrive here with status still at failure; only the normal end of the loop sets it to
// 0.
out:
    close(ptcp);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    sub_opts o;
    const int p = parse(argc, argv, &o);
    if (p == 1) return 0;
    if (p != 0) return p;
    // Each sample line goes out when it is printed, also into a pipe, so a test can follow the
    // run.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(o);
}
