// Fast DDS publisher of LUMO::HelloWorld for the interoperation tests.
// Waits for a matched reader, publishes ids 1..N with msg "hello <id>",
// lets reliable delivery finish and leaves the domain.
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>

#include <thread>

#include "fast_common.h"

using namespace fast_peer;

namespace
{

// Publishes a numbered run of HelloWorld samples and reports through its exit status whether the
// run went out. The options filled in by parse steer run, which opens the participant, creates the
// writer, polls until a reader is matched, pauses, and then writes on a fixed schedule. A reliable
// run succeeds only once the samples are acknowledged; a best-effort one just waits briefly before
// leaving. Setup, match and write failures all jump to one exit label, where the participant is
// closed.
struct pub_opts {
    common_opts c;
    uint32_t count = 10;
    uint32_t period_ms = 100;
    uint32_t timeout_s = 30;
    uint32_t settle_ms = 500;
    uint32_t first_id = 1;
    uint32_t msg_size = 0; // text padded in front to this length, 0: "hello <id>"
};

void usage(FILE* out, const char* prog)
{
    // FAST_COMMON_USAGE is pasted into the format string, so a percent sign in it would be taken
    // as a conversion and shift the three arguments at the end.
    fprintf(out,
            "usage: %s [options]\n" FAST_COMMON_USAGE
            "  --count N      samples to publish, 1..1000000 (default 10)\n"
            "  --period MS    time between samples, 1..60000 ms (default 100)\n"
            "  --timeout S    give up (exit 1) without a reader after S s, 1..3600 (default 30)\n"
            "  --settle MS    pause after the match before the first sample, 0..60000 (default "
            "500)\n"
            "  --first-id N   id of the first sample, 1..1000000 (default 1)\n"
            "  --msg-size N   pad the text in front to N characters, 0..64 (a larger sample)\n"
            "Topic \"%s\", type LUMO::HelloWorld, domain %d. Exit 0 when all samples were\n"
            "written (and acknowledged when reliable), 1 on failure, 2 on a bad command line.\n",
            prog, TOPIC_NAME, FAST_DOMAIN);
}

// 0 to run, 1 after --help, FAST_EXIT_USAGE on a bad command line.
int parse(int argc, char** argv, pub_opts* o)
{
    for (int i = 1; i < argc; i++) {
        // Kept because the helpers below get the address of i and may move it on to the value; the
        // messages then still name the option.
        const char* a = argv[i];
        const char* v;
        bool ok = true;
        int c;
        // Zero means that the option is not a common one and falls through to the tests below; a
        // negative result is a common option with a bad value.
        if ((c = parse_common(argc, argv, &i, &o->c)) != 0) {
            ok = c > 0;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout, argv[0]);
            return 1;
        } else if ((v = opt_value(argc, argv, &i, "--count")) != nullptr) {
            ok = parse_u32(v, 1, 1000000, &o->count);
        } else if ((v = opt_value(argc, argv, &i, "--period")) != nullptr) {
            ok = parse_u32(v, 1, 60000, &o->period_ms);
        } else if ((v = opt_value(argc, argv, &i, "--timeout")) != nullptr) {
            ok = parse_u32(v, 1, 3600, &o->timeout_s);
        } else if ((v = opt_value(argc, argv, &i, "--msg-size")) != nullptr) {
            // The upper limit keeps the padded text within the 80-byte buffer in run.
            ok = parse_u32(v, 0, 64, &o->msg_size);
        } else if ((v = opt_value(argc, argv, &i, "--first-id")) != nullptr) {
            ok = parse_u32(v, 1, 1000000, &o->first_id);
        } else if ((v = opt_value(argc, argv, &i, "--settle")) != nullptr) {
            ok = parse_u32(v, 0, 60000, &o->settle_ms);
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

// Polls every 20 ms. The match is tested before the clock, so a reader found on the last round
// still counts; a failed status call ends the wait at once, as a timeout does.
bool wait_for_reader(fdds::DataWriter* w, uint32_t timeout_s)
{
    const long long end = now_ms() + 1000LL * timeout_s;
    for (;;) {
        fdds::PublicationMatchedStatus st;
        if (w->get_publication_matched_status(st) != ReturnCode_t::RETCODE_OK) return false;
        if (st.current_count > 0) return true;
        if (now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run(const pub_opts& o)
{
    // The variables used after the label are declared before the first goto, since C++ does not
    // allow a jump past an initialisation into its scope.
    fdds::DomainParticipant* ptcp = nullptr;
    fdds::Topic* topic = nullptr;
    int status = FAST_EXIT_FAIL;
    fdds::Publisher* pub = nullptr;
    fdds::DataWriter* w = nullptr;
    if (!open("fast_pub", o.c, &ptcp, &topic)) goto out;
    pub = ptcp->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    if (pub != nullptr) {
        fdds::DataWriterQos q = fdds::DATAWRITER_QOS_DEFAULT;
        apply_qos(o.c, &q);
        // Samples are small and few: no flow control, and keep-all needs room
        // for the whole run.
        q.resource_limits().max_samples = 5000;
        // Raised together with the total, which Fast DDS does not accept below the per-instance
        // limit.
        q.resource_limits().max_samples_per_instance = 5000;
        q.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
        // A nonzero frag moves sending from the thread that calls write to a Fast DDS thread paced
        // by the flow controller, whose name has to be registered with the participant.
        if (o.c.frag != 0) {
            q.publish_mode().kind = fdds::ASYNCHRONOUS_PUBLISH_MODE;
            q.publish_mode().flow_controller_name = FLOW_NAME;
        }
        w = pub->create_datawriter(topic, q);
    }
    if (w == nullptr) {
        fprintf(stderr, "fast_pub: writer not created\n");
        goto out;
    }
    printf("fast_pub: %s, %s, waiting for a reader\n", o.c.reliable ? "reliable" : "best-effort",
           o.c.keep_all ? "keep-all" : "keep-last");
    if (!wait_for_reader(w, o.timeout_s)) {
        fprintf(stderr, "fast_pub: no reader matched within %u s\n", (unsigned)o.timeout_s);
        goto out;
    }
    printf("fast_pub: reader matched\n");
    // The match is only the writer's view. The reader may finish its side a little later and could
    // miss a first sample sent at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
    {
        // The braces end the scope of next before the label, so that the earlier gotos do not jump
        // over its initialisation.
        auto next = std::chrono::steady_clock::now();
        for (uint32_t k = 1; k <= o.count; k++) {
            // With first_id 5 and count 3 the ids are 5, 6 and 7. The highest the option ranges
            // allow is 1999999, which fits the signed id field.
            const uint32_t id = o.first_id + k - 1;
            LUMO::HelloWorld s;
            s.id(static_cast<int32_t>(id));
            char text[80];
            const int len = snprintf(text, sizeof(text), "hello %u", (unsigned)id);
            // For id 7 and msg_size 20, "hello 7" has 7 characters, so pad is 13 and the text
            // comes to 20. A msg_size at or below the plain length gives no padding and never
            // shortens the text.
            const int pad = (int)o.msg_size > len ? (int)o.msg_size - len : 0;
            snprintf(text, sizeof(text), "%.*shello %u", pad,
                     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                     (unsigned)id);
            s.msg() = text;
            if (!w->write(&s)) {
                fprintf(stderr, "fast_pub: write of id %u failed\n", (unsigned)id);
                goto out;
            }
            printf("sent id=%u msg=%s\n", (unsigned)id, text);
            if (k < o.count) {
                // Advances from the planned time, not from now, so the time spent in write does
                // not add up: at 100 ms the samples are due at 100, 200, 300 after the first.
                // After a long write sleep_until returns at once and the run catches up.
                next += std::chrono::milliseconds(o.period_ms);
                std::this_thread::sleep_until(next);
            }
        }
    }
    if (o.c.reliable) {
        // Closing ends the writer and with it any resending, so lost samples have to be repaired
        // before that.
        if (w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)) !=
            ReturnCode_t::RETCODE_OK) {
            fprintf(stderr, "fast_pub: samples not acknowledged\n");
            goto out;
        }
    } else {
        // Best-effort has no acknowledgement to wait for; the pause only gives the last sample
        // time to leave.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("fast_pub: published %u samples\n", (unsigned)o.count);
    status = 0;
// status stays at failure until the line above, so a jump from any earlier step reports failure.
out:
    close(ptcp);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    pub_opts o;
    const int p = parse(argc, argv, &o);
    if (p == 1) return 0;
    if (p != 0) return p;
    // Line buffering lets a test that reads this output through a pipe see each line as it is
    // printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(o);
}
