/* Fast DDS subscriber of the large test types (Blob.idl), the counterpart of
 * cyc_blob_sub: byte i of sample id must be (id + 7 * i) mod 256, reliable
 * ids must follow each other. Exit 0 after N good samples, 1 on a bad sample
 * or timeout, 2 on a bad command line. */
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BlobPubSubTypes.h"
#include "fast_common.h"

using namespace fast_peer;

namespace
{

/* The sample's id and bytes, whatever its size. */
template <typename T> bool check(T& s, bool reliable, uint32_t* got, int32_t* prev)
{
    // T needs only id() and a data() with size() and indexing, so one body serves all blob sizes.
    // On a false return got and prev still describe the last good sample.
    const int32_t id = s.id();
    const auto& d = s.data();
    for (size_t i = 0; i < d.size(); ++i) {
        // The cast takes the sum modulo 256: for id 3 and i 40 it is 283, so the byte must be 27.
        // The id shifts the whole pattern, so bytes left over from the sample before would show.
        if (d[i] != (uint8_t)(id + 7u * i)) {
            fprintf(stderr, "fast_blob_sub: ERROR: sample %d byte %zu is %u\n", (int)id, i,
                    (unsigned)d[i]);
            return false;
        }
    }
    // The first sample may have any id. After id 4 a reliable reader accepts only 5, while a
    // best-effort one may lose samples and accepts any higher id; neither accepts a repeat.
    if (*got > 0 && (reliable ? id != *prev + 1 : id <= *prev)) {
        fprintf(stderr, "fast_blob_sub: ERROR: id %d after %d\n", (int)id, (int)*prev);
        return false;
    }
    // The 4 added bytes are the id, so the figure covers both fields.
    printf("id=%d bytes=%zu t=%lld\n", (int)id, d.size() + 4, now_ms());
    *prev = id;
    ++*got;
    return true;
}

template <typename T, typename PS>
int run(const char* topic_name, bool reliable, uint32_t count, uint32_t timeout_s)
{
    fdds::DomainParticipantQos pq = fdds::PARTICIPANT_QOS_DEFAULT;
    pq.name("fast_blob_sub");
    // Without this the default transports, shared memory among them, would stay active beside the
    // UDP one added next.
    pq.transport().use_builtin_transports = false;
    pq.transport().user_transports.push_back(
        std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
    fdds::DomainParticipant* ptcp =
        fdds::DomainParticipantFactory::get_instance()->create_participant(FAST_DOMAIN, pq);
    if (ptcp == nullptr) return FAST_EXIT_FAIL;
    int status = FAST_EXIT_FAIL;
    // TypeSupport takes ownership of the new object, so it is not deleted here.
    fdds::TypeSupport type(new PS());
    fdds::Topic* topic = nullptr;
    fdds::Subscriber* sub = nullptr;
    fdds::DataReader* r = nullptr;
    // The type must be registered before a topic can name it. Each step runs only if the one
    // before succeeded, and r stays null otherwise.
    if (type.register_type(ptcp) == ReturnCode_t::RETCODE_OK)
        topic = ptcp->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    if (topic != nullptr) sub = ptcp->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    if (sub != nullptr) {
        fdds::DataReaderQos q = fdds::DATAREADER_QOS_DEFAULT;
        common_opts o;
        o.reliable = reliable;
        // Keep-last could replace an unread sample with a newer one, which the strict id check of
        // the reliable case would report as a gap.
        o.keep_all = reliable;
        apply_qos(o, &q);
        r = sub->create_datareader(topic, q);
    }
    // This one test covers the type, topic, subscriber and reader, as a failure in any of them
    // leaves r null.
    if (r == nullptr) {
        fprintf(stderr, "fast_blob_sub: reader not created\n");
        close(ptcp);
        return FAST_EXIT_FAIL;
    }
    printf("fast_blob_sub: %s %s, waiting for %u samples\n", topic_name,
           reliable ? "reliable" : "best-effort", (unsigned)count);
    const long long end = now_ms() + 1000LL * timeout_s;
    uint32_t got = 0;
    int32_t prev = 0;
    // On the heap because T can hold 1 MiB, a large part of a usual stack. One object is reused
    // for each take. It is declared ahead of the loop since C++ does not allow a goto past an
    // initialisation into its scope.
    std::unique_ptr<T> s(new T());
    while (got < count) {
        if (now_ms() >= end) {
            fprintf(stderr, "fast_blob_sub: ERROR: timeout with %u of %u samples\n", (unsigned)got,
                    (unsigned)count);
            goto out;
        }
        // Waits at most 0.1 s, so a silent topic still gets back to the deadline test regularly.
        if (!r->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000))) continue;
        fdds::SampleInfo info;
        // Drains what has arrived before waiting again. The count is tested before the take, so a
        // surplus sample stays in the reader.
        while (got < count && r->take_next_sample(s.get(), &info) == ReturnCode_t::RETCODE_OK) {
            // Without valid data s was not filled for this entry, and checking it would judge the
            // previous content again.
            if (!info.valid_data) continue;
            if (!check(*s, reliable, &got, &prev)) goto out;
        }
    }
    printf("fast_blob_sub: received %u samples\n", (unsigned)got);
    status = 0;
out:
    // Deletes the contained reader, subscriber and topic first, as Fast DDS refuses to delete a
    // participant that still has entities.
    close(ptcp);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // kib starts at 0, which no case below accepts, so leaving out --size ends in the usage text.
    uint32_t kib = 0, count = 5, timeout_s = 30;
    bool reliable = false;
    for (int i = 1; i < argc; i++) {
        const char* v;
        bool ok = true;
        if (strcmp(argv[i], "--reliable") == 0)
            reliable = true;
        else if ((v = opt_value(argc, argv, &i, "--size")) != nullptr)
            ok = parse_u32(v, 1, 1024, &kib);
        else if ((v = opt_value(argc, argv, &i, "--count")) != nullptr)
            ok = parse_u32(v, 1, 100000, &count);
        else if ((v = opt_value(argc, argv, &i, "--timeout")) != nullptr)
            ok = parse_u32(v, 1, 3600, &timeout_s);
        else
            ok = false;
        if (!ok) kib = 0;
    }
    // The type is fixed at compile time, so each size needs its own instance of run. parse_u32
    // accepts anything from 1 to 1024; a size such as 3 is turned down only here.
    switch (kib) {
    case 2:
        return run<LUMO::Blob2K, LUMO::Blob2KPubSubType>("Blob2K", reliable, count, timeout_s);
    case 64:
        return run<LUMO::Blob64K, LUMO::Blob64KPubSubType>("Blob64K", reliable, count, timeout_s);
    case 256:
        return run<LUMO::Blob256K, LUMO::Blob256KPubSubType>("Blob256K", reliable, count,
                                                             timeout_s);
    case 1024:
        return run<LUMO::Blob1M, LUMO::Blob1MPubSubType>("Blob1M", reliable, count, timeout_s);
    default:
        fprintf(stderr, "usage: %s --size 2|64|256|1024 [--reliable] [--count N] [--timeout S]\n",
                argv[0]);
        return FAST_EXIT_USAGE;
    }
}
