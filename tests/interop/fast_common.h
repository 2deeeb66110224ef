// Shared bits of the Fast DDS test peers: the topic, the participant with a
// UDP-only transport (so that a capture sees every byte, and the message size
// can be made small enough for the peer to fragment), QoS from the command
// line and number parsing.
#ifndef FAST_COMMON_H
#define FAST_COMMON_H

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/flowcontrol/FlowControllerDescriptor.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HelloWorldPubSubTypes.h"

namespace fast_peer
{

namespace fdds = eprosima::fastdds::dds;

constexpr int FAST_DOMAIN = 0;
constexpr const char* TOPIC_NAME = "domain_0_topic_0Topic";
constexpr int FAST_EXIT_FAIL = 1;
constexpr int FAST_EXIT_USAGE = 2;

// Strict decimal in [lo, hi]; false on anything else.
inline bool parse_u32(const char* s, uint32_t lo, uint32_t hi, uint32_t* out)
{
    if (s == nullptr || *s < '0' || *s > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Value of "--name V" or "--name=V" at argv[*i]; nullptr when argv[*i] is not
// that option; "" when the value is missing, so that parsing fails visibly.
inline const char* opt_value(int argc, char** argv, int* i, const char* name)
{
    const size_t n = strlen(name);
    const char* a = argv[*i];
    if (strncmp(a, name, n) != 0) return nullptr;
    if (a[n] == '=') return a + n + 1;
    if (a[n] != '\0') return nullptr;
    if (*i + 1 >= argc) return "";
    return argv[++*i];
}

// The options both peers share.
struct common_opts {
    bool reliable = false;
    bool keep_all = false; // keep-all history instead of keep-last
    uint32_t depth = 16;   // keep-last depth
    uint32_t frag = 0;     // writer's largest message (flow controller), 0: no limit
    uint32_t max_msg = 0;  // largest datagram the transport sends, 0: Fast DDS's default
    // With security: the directory of identity_ca.pem, cert.pem, key.pem,
    // permissions_ca.pem, governance.p7s and permissions.p7s; empty: off.
    const char* security = "";
    bool crypto = false; // also the cryptographic plugin
    uint32_t rcvbuf = 0;   // socket receive buffer, 0: the system's default
};

// 1 when argv[*i] was one of the shared options, 0 when not, -1 on a bad value.
inline int parse_common(int argc, char** argv, int* i, common_opts* o)
{
    const char* a = argv[*i];
    const char* v;
    if (strcmp(a, "--reliable") == 0) {
        o->reliable = true;
        return 1;
    }
    if (strcmp(a, "--best-effort") == 0) {
        o->reliable = false;
        return 1;
    }
    if (strcmp(a, "--keep-all") == 0) {
        o->keep_all = true;
        return 1;
    }
    if ((v = opt_value(argc, argv, i, "--depth")) != nullptr) {
        o->keep_all = false;
        return parse_u32(v, 1, 100000, &o->depth) ? 1 : -1;
    }
    if ((v = opt_value(argc, argv, i, "--frag")) != nullptr)
        return parse_u32(v, 64, 65500, &o->frag) ? 1 : -1;
    if ((v = opt_value(argc, argv, i, "--max-message")) != nullptr)
        return parse_u32(v, 576, 65500, &o->max_msg) ? 1 : -1;
    if ((v = opt_value(argc, argv, i, "--security")) != nullptr) {
        o->security = v;
        return *v != '\0' ? 1 : -1;
    }
    if (strcmp(a, "--crypto") == 0) {
        o->crypto = true;
        return 1;
    }
    return 0;
}

#define FAST_COMMON_USAGE                                                                          \
    "  --reliable | --best-effort  reliability (default best-effort)\n"                            \
    "  --keep-all     keep-all history\n"                                                          \
    "  --depth N      keep-last history of depth N, 1..100000 (default 16)\n"                      \
    "  --frag B       writer: at most B bytes per millisecond (a flow controller),\n"              \
    "                 64..65500, so that larger samples go as DATA_FRAG (default: no limit)\n"     \
    "  --max-message B  largest datagram sent, 576..65500 (default: Fast DDS's,\n"                 \
    "                 which packs repairs into datagrams of up to 64 KB)\n"                        \
    "  --security DIR authentication and access control with the files of DIR:\n"                  \
    "                 identity_ca.pem, cert.pem, key.pem, permissions_ca.pem,\n"                   \
    "                 governance.p7s, permissions.p7s\n"                                           \
    "  --crypto       with --security: the cryptographic plugin too\n"

template <typename Q> void apply_qos(const common_opts& o, Q* q)
{
    q->reliability().kind =
        o.reliable ? fdds::RELIABLE_RELIABILITY_QOS : fdds::BEST_EFFORT_RELIABILITY_QOS;
    q->durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    if (o.keep_all) {
        q->history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    } else {
        q->history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        q->history().depth = static_cast<int32_t>(o.depth);
    }
}

constexpr const char* FLOW_NAME = "frag";

// Participant (UDPv4 only, no shared memory; with --frag the flow controller
// that makes the writer fragment: Fast DDS cuts samples to what a controller
// may send at once), registered type and topic; false after a message on
// failure.
inline bool open(const char* prog, const common_opts& o, fdds::DomainParticipant** ptcp,
                 fdds::Topic** topic, fdds::TypeSupport type, const char* topic_name)
{
    fdds::DomainParticipantQos pq = fdds::PARTICIPANT_QOS_DEFAULT;
    pq.name(prog);
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    if (o.max_msg != 0) udp->maxMessageSize = o.max_msg;
    if (o.rcvbuf != 0) udp->receiveBufferSize = o.rcvbuf;
    if (o.frag != 0) {
        auto fc = std::make_shared<eprosima::fastdds::rtps::FlowControllerDescriptor>();
        fc->name = FLOW_NAME;
        fc->max_bytes_per_period = static_cast<int32_t>(o.frag);
        fc->period_ms = 1;
        pq.flow_controllers().push_back(fc);
    }
    if (*o.security != '\0') {
        const std::string d = std::string("file://") + o.security + "/";
        auto& p = pq.properties().properties();
        p.emplace_back("dds.sec.auth.plugin", "builtin.PKI-DH");
        p.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_ca", d + "identity_ca.pem");
        p.emplace_back("dds.sec.auth.builtin.PKI-DH.identity_certificate", d + "cert.pem");
        p.emplace_back("dds.sec.auth.builtin.PKI-DH.private_key", d + "key.pem");
        p.emplace_back("dds.sec.access.plugin", "builtin.Access-Permissions");
        p.emplace_back("dds.sec.access.builtin.Access-Permissions.permissions_ca",
                       d + "permissions_ca.pem");
        p.emplace_back("dds.sec.access.builtin.Access-Permissions.governance",
                       d + "governance.p7s");
        p.emplace_back("dds.sec.access.builtin.Access-Permissions.permissions",
                       d + "permissions.p7s");
        if (o.crypto) p.emplace_back("dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC");
    }
    pq.transport().use_builtin_transports = false;
    pq.transport().user_transports.push_back(udp);
    *ptcp = fdds::DomainParticipantFactory::get_instance()->create_participant(FAST_DOMAIN, pq);
    if (*ptcp == nullptr) {
        fprintf(stderr, "%s: participant not created\n", prog);
        return false;
    }
    if (type.register_type(*ptcp) != ReturnCode_t::RETCODE_OK) {
        fprintf(stderr, "%s: type not registered\n", prog);
        return false;
    }
    *topic = (*ptcp)->create_topic(topic_name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    if (*topic == nullptr) {
        fprintf(stderr, "%s: topic not created\n", prog);
        return false;
    }
    return true;
}

inline bool open(const char* prog, const common_opts& o, fdds::DomainParticipant** ptcp,
                 fdds::Topic** topic)
{
    return open(prog, o, ptcp, topic, fdds::TypeSupport(new LUMO::HelloWorldPubSubType()),
                TOPIC_NAME);
}

inline void close(fdds::DomainParticipant* ptcp)
{
    if (ptcp == nullptr) return;
    ptcp->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(ptcp);
}

inline long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace fast_peer

#endif
