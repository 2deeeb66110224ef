// Configuration generator: an application's XML description becomes its
// static configuration unit (participant, entities, pools, buffers).
#ifndef CONFGEN_CONFGEN_H
#define CONFGEN_CONFGEN_H

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "idl.h"

namespace confgen
{

// The message carries its place: "file:line: text".
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Duration {
    int32_t sec = 0;
    uint32_t nsec = 0;
    static Duration infinite()
    {
        return {0x7fffffff, 0xffffffffu};
    }
    static Duration ms(uint32_t v)
    {
        return {(int32_t)(v / 1000), (v % 1000) * 1000000u};
    }
    bool is_infinite() const
    {
        return sec == 0x7fffffff && nsec == 0xffffffffu;
    }
};

// Values as the endpoint's packed QoS word holds them.
enum : uint8_t { REL_BEST_EFFORT = 1, REL_RELIABLE = 2 };
enum : uint8_t { HISTORY_KEEP_LAST = 0, HISTORY_KEEP_ALL = 1 };

struct IdlFile {
    std::string path;   // as resolved
    std::string header; // name the unit includes
    int line = 0;
    idl::Document doc;
};

struct TypeUse {
    std::string idl_name; // as written, e.g. "LUMO::HelloWorld"
    int line = 0;
    const idl::Decl* decl = nullptr;
    const IdlFile* file = nullptr;
    std::string c_name;     // LUMO_HelloWorld
    uint32_t max_size = 0;  // <T>_SIZE: largest serialized sample with header
    std::string size_macro; // LUMO_HELLOWORLD_SIZE
};

struct E2e {
    bool protection = false;
    uint32_t data_id = 0;
    Duration liveliness_lease = {0, 500000000u};
    uint16_t liveliness_kind = 2;
    uint16_t min_data_length = 0;
    uint16_t max_data_length = 4090;
    uint16_t max_delta_counter = 10;
    uint16_t deadline_counter = 2;
};

struct Qos {
    uint8_t reliability = REL_BEST_EFFORT;
    Duration max_blocking_time;
    uint8_t durability = 0;
    uint8_t ownership = 0;
    uint16_t strength = 0;
    uint8_t liveliness = 0;
    Duration lease = Duration::infinite();
    Duration announcement_period = Duration::infinite();
    uint8_t history = HISTORY_KEEP_LAST;
    uint16_t depth = 1;
    uint16_t max_samples = 0; // 0 until set or derived
    uint8_t max_instances = 1;
    uint8_t max_samples_per_instance = 0;
    Duration lifespan = Duration::infinite();
    Duration deadline = Duration::infinite();
    E2e e2e;
};

enum class Role { Reader, Writer, RemoteReader, RemoteWriter };

struct Endpoint {
    Role role = Role::Reader;
    int line = 0;
    std::string key;
    std::string topic;
    int topic_line = 0;
    TypeUse type;
    Qos qos;
    bool has_user_id = false;
    int16_t user_id = 0;
    int user_id_line = 0;
    uint32_t agent_flag = 0;
    uint16_t period_ms = 0;
    uint8_t locator_selector = 0;
    int locator_selector_line = 0;
    bool backup = false;
    bool crc16 = false;
    uint8_t recorder = 0;
    uint16_t max_matched = 5; // writer proxies of a reader, reader proxies of a writer
    uint32_t window = 64;     // sequence numbers tracked per matched endpoint
    bool enforce_unicast = false;
    // Reliable writer: repeated requests for one repair within this many ms
    // are served once; 0 is off. Set to the build's default for writers.
    uint16_t nack_suppression_ms = 0;
    // Writer batching: 0 delay is off; 0 bytes is the participant's tx buffer.
    uint32_t batch_delay_us = 0;
    uint32_t batch_bytes = 0;
    // Writer: samples above this many bytes go as DATA_FRAG; 0: the
    // participant's fragment_size, and without it the build's default.
    uint32_t frag_size = 0;
    int frag_line = 0;
    // Reader: on_matched, on_data, on_irq, on_e2e_exception, on_deadline_missed,
    // on_liveliness_changed.
    // Writer: on_matched, on_deadline_missed. Empty: null.
    std::vector<std::string> listener;
    uint16_t history_blocks = 0; // derived from the QoS
    // Reader: buffers that reassemble fragmented samples, each of the
    // history block's sample size; -1: derived (frag_buffers_of).
    int32_t frag_buffers = -1;

    bool is_reader() const
    {
        return role == Role::Reader || role == Role::RemoteReader;
    }
    bool is_local() const
    {
        return role == Role::Reader || role == Role::Writer;
    }
};

struct Interface {
    uint8_t addr[4] = {0, 0, 0, 0};
    uint8_t mask[4] = {255, 255, 255, 0};
    bool multicast = true;
    int line = 0;
};

struct NameEntry {
    std::string name;
    int line = 0;
};

// <admission><allow participant="..." network="a.b.c.d/n"/>: either or both.
struct AdmissionEntry {
    std::string name; // empty: any
    bool has_network = false;
    uint8_t network[4] = {0, 0, 0, 0};
    uint8_t prefix_len = 0;
    int line = 0;
};

struct Config {
    std::string file; // the XML file, as given

    // <participant>
    std::string name;
    int line = 0;
    uint8_t domain = 0;
    int participant_id = -1; // -1: the transport chooses
    bool writable_attributes = false;
    uint32_t frag_size = 0; // writers' fragment size; 0: the build's default

    std::vector<std::unique_ptr<IdlFile>> idl;

    // <udp>
    uint32_t udp_ring = 32768;
    uint32_t udp_rx = 0; // 0: the build's LUMO_UDP_RXBUFSIZE
    uint32_t udp_tx = 0;
    uint32_t udp_sockbuf = 0; // 0: the system's socket receive buffer
    std::vector<Interface> interfaces;
    // <local>
    bool local = false;
    uint32_t local_ring = 8192;
    // <ipc>
    bool ipc = false;
    uint32_t ipc_ring = 16384;
    uint32_t ipc_rx = 4090;
    uint32_t ipc_tx = 4090;
    std::string ipc_local; // empty: the platform sets its driver up
    std::string ipc_peer;

    // <discovery>
    bool static_edp = false;
    std::string role = "participant";
    Duration lease = {20, 0};
    Duration announce_period = {5, 0};
    Duration initial_announce_period = {3, 0};
    uint16_t initial_announce_count = 50;
    uint8_t hb_per_max_samples = 5;
    Duration hb_period = {5, 0};
    std::vector<NameEntry> preferred;
    // <admission>: new participants per second and source, the burst of a
    // quiet source, and the list (empty: everyone may be admitted)
    uint16_t admission_rate = 5;
    uint16_t admission_burst = 20;
    std::vector<AdmissionEntry> admission;

    // <limits>
    uint16_t max_proxies = 20;
    uint16_t max_timers = 0; // 0: derived from the entities

    std::vector<NameEntry> diag_allow;
    std::vector<NameEntry> recorder_allow;

    std::vector<Endpoint> readers, writers, static_readers, static_writers;
};

struct Options {
    std::vector<std::string> idl_dirs; // searched after the XML file's own directory
};

// Reads, resolves and checks a configuration; throws Error at the first
// fault. `text` is the file's content, `file` its name (for messages and to
// resolve relative IDL paths).
Config load_text(const std::string& text, const std::string& file, const Options& opt = {});
Config load_file(const std::string& file, const Options& opt = {});

// The unit: `base`.h and `base`.cpp.
struct Output {
    std::string header;
    std::string source;
};
Output emit(const Config& cfg, const std::string& base);

// Files the unit was made from (the XML and every IDL), for build tools.
std::vector<std::string> inputs(const Config& cfg);

// Sizes of the core records on the machine that runs the generator; the
// generated unit checks the target's with static_assert.
struct CoreSizes {
    uint32_t blk_hdr, blk_align;
    uint32_t reader_cc, writer_cc;
    uint32_t writer_proxy, reader_proxy;
    uint32_t ptcp_proxy, locator_pair;
    uint32_t timer;
    uint32_t udp_rx_default, udp_tx_default;
    uint32_t udp_links_max;
    uint32_t topic_name_max, type_name_max, ptcp_name_max;
    uint32_t nack_suppression_ms; // a reliable writer's default
    uint32_t frag_slots_max;      // reassembly buffers a reader gets at most when derived
};
const CoreSizes& core_sizes();

} // namespace confgen

#endif
