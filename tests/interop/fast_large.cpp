// Fast DDS peer of the fragmentation matrix: publishes or receives LUMO::Large
// samples of one size on "large_topic" and checks every byte (large_pattern.h).
// With --max-message B below the sample Fast DDS sends DATA_FRAG.
//
//   fast_large pub --size S --count N [common options] [--period MS] [--timeout S]
//   fast_large sub --size S --count N [common options] [--min M] [--timeout S]
//
// Ends and exits as cyc_large does (see there); prints the same RESULT line.
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <thread>
#include <vector>

#include "LargePubSubTypes.h"
#include "fast_common.h"
#include "large_pattern.h"

using namespace fast_peer;

namespace
{

void usage(FILE* out)
{
    fprintf(out, "usage: fast_large pub|sub --size S --count N [options]\n" FAST_COMMON_USAGE
                 "  --period MS  pub: pause between samples (default 10)\n"
                 "  --min M      sub, best-effort: whole samples needed (default 1)\n"
                 "  --late K     sub, reliable: may start at sample K+1 (a join race)\n"
                 "  --timeout S  give up after S s (default 60)\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "pub") != 0 && strcmp(argv[1], "sub") != 0)) {
        usage(stderr);
        return FAST_EXIT_USAGE;
    }
    const bool is_pub = strcmp(argv[1], "pub") == 0;
    common_opts o;
    o.reliable = true;
    o.keep_all = true;
    uint32_t size = 0, count = 0, period = 10, min = 1, timeout = 60, late = 0;
    for (int i = 2; i < argc; i++) {
        const char* v;
        bool ok = true;
        int c;
        if ((c = parse_common(argc, argv, &i, &o)) != 0)
            ok = c > 0;
        else if ((v = opt_value(argc, argv, &i, "--size")) != nullptr)
            ok = large_parse_size(v, &size);
        else if ((v = opt_value(argc, argv, &i, "--count")) != nullptr)
            ok = parse_u32(v, 1, 1000000, &count);
        else if ((v = opt_value(argc, argv, &i, "--period")) != nullptr)
            ok = parse_u32(v, 0, 60000, &period);
        else if ((v = opt_value(argc, argv, &i, "--min")) != nullptr)
            ok = parse_u32(v, 0, 1000000, &min);
        else if ((v = opt_value(argc, argv, &i, "--late")) != nullptr)
            ok = parse_u32(v, 0, 1000000, &late);
        else if ((v = opt_value(argc, argv, &i, "--timeout")) != nullptr)
            ok = parse_u32(v, 1, 3600, &timeout);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "fast_large: bad option '%s'\n", argv[i]);
            usage(stderr);
            return FAST_EXIT_USAGE;
        }
    }
    if (count == 0) {
        usage(stderr);
        return FAST_EXIT_USAGE;
    }
    // A socket that takes a burst of a 1 MB sample, as lumo's and Cyclone's
    // peers here have.
    o.rcvbuf = 4u << 20;
    // Best-effort keeps the last few: a slow take must not hold the writer up.
    if (!o.reliable) o.keep_all = false, o.depth = 4;

    fdds::DomainParticipant* ptcp = nullptr;
    fdds::Topic* topic = nullptr;
    int status = FAST_EXIT_FAIL;
    const long long end = now_ms() + 1000LL * timeout;
    // A reliable reader waits out a writer's heartbeat period (Fast DDS's is
    // 3 s) before it gives up on a repair; a best-effort one does not.
    const int idle_s = o.reliable ? 10 : 3;
    if (!open("fast_large", o, &ptcp, &topic, fdds::TypeSupport(new LUMO::LargePubSubType()),
              LARGE_TOPIC)) {
        close(ptcp);
        return FAST_EXIT_FAIL;
    }
    if (is_pub) {
        fdds::Publisher* pub = ptcp->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        fdds::DataWriter* w = nullptr;
        if (pub != nullptr) {
            fdds::DataWriterQos q = fdds::DATAWRITER_QOS_DEFAULT;
            apply_qos(o, &q);
            q.resource_limits().max_samples = 64;
            q.resource_limits().max_samples_per_instance = 64;
            q.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(10, 0);
            // Samples above a message go out of the writer's own thread.
            q.publish_mode().kind = fdds::ASYNCHRONOUS_PUBLISH_MODE;
            if (o.frag != 0) q.publish_mode().flow_controller_name = FLOW_NAME;
            w = pub->create_datawriter(topic, q);
        }
        fdds::PublicationMatchedStatus st;
        while (w != nullptr && now_ms() < end &&
               (w->get_publication_matched_status(st) != ReturnCode_t::RETCODE_OK ||
                st.current_count == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (w != nullptr && st.current_count > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            LUMO::Large s;
            std::vector<uint8_t> data(size);
            bool ok = true;
            for (uint32_t n = 1; n <= count && ok; n++) {
                large_fill(data.data(), n, size);
                s.seq(n);
                s.check(large_check(data.data(), size));
                s.data(data);
                ok = w->write(&s);
                if (period) std::this_thread::sleep_for(std::chrono::milliseconds(period));
            }
            if (ok && o.reliable)
                ok = w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(
                         static_cast<int32_t>(timeout), 0)) == ReturnCode_t::RETCODE_OK;
            if (ok) printf("fast_large: wrote %u samples of %u bytes\n", count, size);
            status = ok ? 0 : FAST_EXIT_FAIL;
        } else {
            fprintf(stderr, "fast_large: no reader\n");
        }
    } else {
        fdds::Subscriber* sub = ptcp->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        fdds::DataReader* r = nullptr;
        if (sub != nullptr) {
            fdds::DataReaderQos q = fdds::DATAREADER_QOS_DEFAULT;
            apply_qos(o, &q);
            q.resource_limits().max_samples = 64;
            q.resource_limits().max_samples_per_instance = 64;
            r = sub->create_datareader(topic, q);
        }
        large_rx rx = {0, 0, 0, 0, 0, 0};
        long long last_rx = 0;
        while (r != nullptr && now_ms() < end && rx.last < count &&
               (last_rx == 0 || now_ms() - last_rx < 1000LL * idle_s)) {
            if (!r->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000))) continue;
            LUMO::Large s;
            fdds::SampleInfo info;
            while (r->take_next_sample(&s, &info) == ReturnCode_t::RETCODE_OK) {
                if (!info.valid_data) continue;
                const std::vector<uint8_t>& d = s.data();
                large_account(&rx, s.seq(),
                              large_ok(s.seq(), s.check(), d.empty() ? nullptr : d.data(),
                                       static_cast<uint32_t>(d.size()), size));
                last_rx = now_ms();
            }
        }
        printf("RESULT received=%u wrong=%u ooo=%u lost=%u first=%u\n", rx.received, rx.wrong,
               rx.ooo, rx.lost + (count - rx.last), rx.first);
        if (o.reliable)
            status = rx.first >= 1 && rx.first <= late + 1 &&
                             rx.received == count - (rx.first - 1) && rx.last == count &&
                             rx.lost == rx.first - 1 && rx.wrong == 0 && rx.ooo == 0
                         ? 0
                         : FAST_EXIT_FAIL;
        else
            status = rx.received >= min && rx.wrong == 0 ? 0 : FAST_EXIT_FAIL;
    }
    close(ptcp);
    return status;
}
