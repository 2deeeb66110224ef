// Resolving types against the IDL files and the checks that need the whole
// configuration: unique names, topics and user ids, pool sizes that fit the
// 16-bit pool records, interface indices, counts that fit their fields.
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "confgen.h"

namespace confgen
{

namespace
{

// Throws, so the first problem found ends the run and later checks never see a half-valid
// configuration. The message has the form file:line: text.
[[noreturn]] void fail(const Config& cfg, int line, const std::string& msg)
{
    throw Error(cfg.file + ":" + std::to_string(line) + ": " + msg);
}

// stat follows symbolic links, so a link to a regular file counts. A directory, or a path that
// stat cannot reach, gives false.
bool is_file(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string upper(std::string s)
{
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char above 127 may have.
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string stem(const std::string& path)
{
    // The directory is cut off before the dot is looked for, so a dot in a directory name does no
    // harm. Only the last extension goes: "types/a.b.idl" gives "a.b".
    const size_t slash = path.find_last_of('/');
    std::string s = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = s.find_last_of('.');
    return dot == std::string::npos ? s : s.substr(0, dot);
}

// Finds, reads and parses one IDL file, then overwrites its path with the place where it was
// found. Must run before resolve_type, which searches f->doc.
void load_idl(Config* cfg, IdlFile* f, const Options& opt, const std::string& xml_dir)
{
    std::vector<std::string> tried;
    std::string found;
    // An absolute path is tried as it stands. A relative one is tried beside the XML file first,
    // then in the idl_dirs in their order.
    if (!f->path.empty() && f->path[0] == '/') {
        tried.push_back(f->path);
    } else {
        tried.push_back(xml_dir + "/" + f->path);
        for (const std::string& d : opt.idl_dirs)
            tried.push_back(d + "/" + f->path);
    }
    // The found.empty() test keeps the first hit, so an earlier directory hides a file of the same
    // name in a later one.
    for (const std::string& p : tried)
        if (found.empty() && is_file(p)) found = p;
    if (found.empty()) {
        std::string where;
        for (const std::string& p : tried)
            where += (where.empty() ? "" : ", ") + p;
        fail(*cfg, f->line, "IDL file '" + f->path + "' not found (looked for " + where + ")");
    }
    std::ifstream in(found, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // Tests the input stream, which has failed if the file did not open. An empty file marks only
    // the output stream as failed, so it goes on to the parser as empty text.
    if (!in) fail(*cfg, f->line, "cannot read IDL file '" + found + "'");
    try {
        f->doc = idl::parse(s.str(), found);
    } catch (const idl::Error& e) {
        // Puts the line of the XML entry in front of the parser's own message, so the user sees
        // both the entry and the fault in the IDL.
        throw Error(cfg->file + ":" + std::to_string(f->line) + ": in IDL file: " + e.what());
    }
    // From here on the path is the located file; inputs() hands out this value.
    f->path = found;
    // A header given in the XML wins. Otherwise "types/Foo.idl" gives "FooPlugin.h".
    if (f->header.empty()) f->header = stem(found) + "Plugin.h";
}

// Takes the first struct of that name in the order the IDL files are listed. The decl and file
// pointers it stores do not own anything; they point into objects held by cfg.idl, so those must
// live as long as the endpoint.
void resolve_type(const Config& cfg, TypeUse* t)
{
    for (const auto& f : cfg.idl) {
        for (const auto& d : f->doc.decls) {
            // Declarations of other kinds are passed over even if their name matches, so an
            // endpoint's type has to be a struct.
            if (d->kind != idl::Decl::Struct || d->idl_name() != t->idl_name) continue;
            t->decl = d.get();
            t->file = f.get();
            t->c_name = d->c_name();
            try {
                t->max_size = idl::size_constant(*d);
            } catch (const idl::Error& e) {
                // A type the generator cannot size is the endpoint's mistake too.
                fail(cfg, t->line, "type '" + t->idl_name + "': " + e.what());
            }
            // A C name of "Foo" gives "FOO_SIZE".
            t->size_macro = upper(t->c_name) + "_SIZE";
            return;
        }
    }
    fail(cfg, t->line,
         cfg.idl.empty() ? "type '" + t->idl_name + "' is unknown: no IDL file is listed in <types>"
                         : "type '" + t->idl_name + "' is not declared in the listed IDL files");
}

// Integer division drops the remainder, so adding a - 1 first lifts v to the next multiple: 13
// with a = 8 gives 20 / 8 * 8 = 16, while 16 stays 16. The alignment a must not be zero.
uint64_t round_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

// The pool record counts slots in 16 bits and slot data and the storage of
// all slots in 32 (mem_pool.h); the unit asserts the same for its target.
// Slots hold at most `blk_limit` bytes: 64 KiB, but a history keeps whole
// samples of its type.
void check_pool(const Config& cfg, int line, const std::string& what, uint64_t blocks,
                uint64_t data_size, uint64_t blk_limit = 0xFFFF)
{
    const CoreSizes& cs = core_sizes();
    // Header and data are rounded up together, so the room left for data can exceed data_size.
    // With a header of 8 and an alignment of 8, 13 bytes of data make a block of 24, which leaves
    // 16.
    const uint64_t blk = round_up(cs.blk_hdr + data_size, cs.blk_align);
    // Worked out in 64 bits so that a total beyond 32 bits can be seen by the test below and
    // printed, rather than wrap to a small number.
    const uint64_t total = blocks * blk;
    // Compares the rounded size, so padding counts too. With a header of 8 and an alignment of 8,
    // 65530 bytes of data round up to 65536 and fail the default limit of 65535.
    if (blk - cs.blk_hdr > blk_limit)
        fail(cfg, line,
             what + " has blocks of " + std::to_string(blk - cs.blk_hdr) +
                 " bytes; a block holds at most " + std::to_string(blk_limit) + " bytes");
    if (blocks > 0xFFFF || total > 0xFFFFFFFFull)
        fail(cfg, line,
             what + " needs " + std::to_string(total) + " bytes (" + std::to_string(blocks) +
                 " blocks of " + std::to_string(blk) +
                 "); a pool holds at most 65535 blocks and 4294967295 bytes");
}

// A writer's fragment size: its own, else the participant's. One fragment and
// the heads of its datagram (RTPS header 20, INFO_TS 12, INFO_E2E 12,
// DATA_FRAG 36) fit the transmit buffer; whole words.
void check_frag_size(const Config& cfg, Endpoint& ep)
{
    // frag_line is set only when the writer has its own fragment_size; an inherited value is
    // reported at the participant's line.
    const int line = ep.frag_line ? ep.frag_line : cfg.line;
    // The inherited size is written back into the endpoint, so later users of the model find the
    // effective value there.
    if (ep.frag_size == 0) ep.frag_size = cfg.frag_size;
    if (ep.frag_size == 0) return;
    // A tx_buffer of 0 means it was not configured, and the core's default applies.
    const uint32_t tx = cfg.udp_tx ? cfg.udp_tx : core_sizes().udp_tx_default;
    const uint32_t heads = 20 + 12 + 12 + 36;
    if (ep.frag_size % 4 != 0)
        fail(cfg, line,
             "fragment_size " + std::to_string(ep.frag_size) + " of writer '" + ep.key +
                 "' is not a multiple of 4");
    // The heads come to 80 bytes, so a transmit buffer of 1500 allows fragments up to 1420. The
    // test is skipped once an ipc element is present.
    if (!cfg.ipc && ep.frag_size + heads > tx)
        fail(cfg, line,
             "fragment_size " + std::to_string(ep.frag_size) + " of writer '" + ep.key +
                 "' and the " + std::to_string(heads) +
                 " bytes of heads of its datagram exceed "
                 "the tx_buffer of " +
                 std::to_string(tx) + " bytes");
}

// The switch has no default, so a compiler can warn when a Role is added without a name. The empty
// string is for values outside the enum.
const char* kind_name(Role r)
{
    switch (r) {
    case Role::Reader:
        return "reader";
    case Role::Writer:
        return "writer";
    case Role::RemoteReader:
        return "remote reader";
    case Role::RemoteWriter:
        return "remote writer";
    }
    return "";
}

// Works on one list at a time, so a reader and a writer may carry the same user id. The map keeps
// the line of the first use for the message.
void check_unique_user_ids(const Config& cfg, const std::vector<Endpoint>& eps)
{
    std::map<int, int> first;
    for (const Endpoint& ep : eps) {
        // Endpoints without an id are left out, so several of them do not clash.
        if (!ep.has_user_id) continue;
        auto it = first.find(ep.user_id);
        if (it != first.end())
            fail(cfg, ep.user_id_line,
                 std::string(kind_name(ep.role)) + " user id " + std::to_string(ep.user_id) +
                     " is listed twice (first at line " + std::to_string(it->second) + ")");
        first[ep.user_id] = ep.user_id_line;
    }
}

// Also checks a single list, so one reader and one writer may share a topic. The map points into
// eps, which must not change during the loop.
void check_unique_topics(const Config& cfg, const std::vector<Endpoint>& eps)
{
    std::map<std::string, const Endpoint*> first;
    for (const Endpoint& ep : eps) {
        auto it = first.find(ep.topic);
        if (it != first.end())
            fail(cfg, ep.topic_line,
                 std::string(kind_name(ep.role)) + " '" + ep.key + "' uses topic '" + ep.topic +
                     "' of " + kind_name(ep.role) + " '" + it->second->key + "' (line " +
                     std::to_string(it->second->line) + "); one " + kind_name(ep.role) +
                     " per topic");
        first[ep.topic] = &ep;
    }
}

} // namespace

// The security files as the program will open them: six different paths,
// and where a file can be read now, the kind of content it must hold. A
// file's content is never part of a message (one is the private key).
void check_security(const Config& cfg)
{
    const Config::Security& s = cfg.security;
    if (!s.on) return;
    // The paths are kept as pointers into the configuration, so comparing a pointer with
    // &s.private_key tells which entry is at hand, whatever text the paths hold.
    const struct {
        const char* what;
        const std::string* path;
        const char* shape;
    } files[] = {
        {"identity_ca", &s.identity_ca, "-----BEGIN CERTIFICATE-----"},
        {"identity_certificate", &s.identity_certificate, "-----BEGIN CERTIFICATE-----"},
        {"private_key", &s.private_key, "PRIVATE KEY-----"},
        {"permissions_ca", &s.permissions_ca, "-----BEGIN CERTIFICATE-----"},
        {"governance", &s.governance, "multipart/signed"},
        {"permissions", &s.permissions, "multipart/signed"},
    };
    for (const auto& f : files) {
        if (f.path->empty()) fail(cfg, s.line, std::string("<security> ") + f.what + " is empty");
        // A shared path is refused only when one of the two entries is the private key. The two CA
        // entries, for instance, may name the same file.
        for (const auto& g : files)
            if (&f != &g && *f.path == *g.path &&
                (f.path == &s.private_key || g.path == &s.private_key))
                fail(cfg, s.line,
                     std::string("<security> ") + f.what + " and " + g.what + " name one file");
        std::ifstream in(*f.path, std::ios::binary);
        if (!in) continue; /* deployed later */
        // Only the first 4096 bytes are searched, so the marker must lie wholly within them.
        std::string head(4096, '\0');
        in.read(&head[0], (std::streamsize)head.size());
        // Cuts the buffer to what was really read. An empty file leaves an empty head, in which no
        // marker is found, so it is reported.
        head.resize((size_t)in.gcount());
        // A search anywhere in the head, so text may stand before the marker. The private key's
        // marker leaves out the start of the line and thus fits both "BEGIN PRIVATE KEY" and
        // "BEGIN EC PRIVATE KEY".
        if (head.find(f.shape) == std::string::npos)
            fail(cfg, s.line,
                 std::string("<security> ") + f.what + " '" + *f.path + "' does not hold " +
                     (f.path == &s.governance || f.path == &s.permissions
                          ? "an S/MIME signed document"
                      : f.path == &s.private_key ? "a PEM private key"
                                                 : "a PEM certificate"));
    }
}

// Completes the model as well as checking it: it fills in the parsed IDL, the resolved types,
// inherited fragment sizes and the timer count. The order matters, as types need the IDL files and
// the pool checks need the type sizes.
void resolve(Config* cfg, const Options& opt, const std::string& xml_dir)
{
    check_security(*cfg);
    for (auto& f : cfg->idl)
        load_idl(cfg, f.get(), opt, xml_dir);

    const CoreSizes& cs = core_sizes();
    const size_t links = cfg->interfaces.size();

    // The static tables are resolved too, so a remote endpoint's type must also be declared in a
    // listed IDL file.
    for (auto* list : {&cfg->readers, &cfg->writers, &cfg->static_readers, &cfg->static_writers})
        for (Endpoint& ep : *list)
            resolve_type(*cfg, &ep.type);
    for (Endpoint& ep : cfg->writers)
        check_frag_size(*cfg, ep);

    if (cfg->readers.size() > 255 || cfg->writers.size() > 255)
        fail(*cfg, cfg->line, "at most 255 readers and 255 writers per participant");
    if (cfg->static_readers.size() > 255 || cfg->static_writers.size() > 255)
        fail(*cfg, cfg->line,
             "at most 255 remote readers and 255 remote writers in the static "
             "tables");

    // Endpoint names are unique across readers and writers.
    std::map<std::string, const Endpoint*> names;
    // Remote endpoints are left out because they have no name attribute.
    for (const auto* list : {&cfg->readers, &cfg->writers})
        for (const Endpoint& ep : *list) {
            auto it = names.find(ep.key);
            if (it != names.end())
                fail(*cfg, ep.line,
                     "duplicate endpoint name '" + ep.key + "' (first at line " +
                         std::to_string(it->second->line) + ")");
            names[ep.key] = &ep;
        }
    check_unique_topics(*cfg, cfg->readers);
    check_unique_topics(*cfg, cfg->writers);
    check_unique_user_ids(*cfg, cfg->readers);
    check_unique_user_ids(*cfg, cfg->writers);
    // Each static table is checked on its own, so a remote reader may carry the id of a local
    // reader or of a remote writer.
    check_unique_user_ids(*cfg, cfg->static_readers);
    check_unique_user_ids(*cfg, cfg->static_writers);

    if (!cfg->static_edp && (!cfg->static_readers.empty() || !cfg->static_writers.empty())) {
        const Endpoint& ep =
            cfg->static_readers.empty() ? cfg->static_writers[0] : cfg->static_readers[0];
        fail(*cfg, ep.line, "static tables need <discovery mode=\"static\">");
    }
    // Only local endpoints need the test here; read_endpoint already demands a user_id for remote
    // ones.
    if (cfg->static_edp)
        for (const auto* list : {&cfg->readers, &cfg->writers})
            for (const Endpoint& ep : *list)
                if (!ep.has_user_id)
                    fail(*cfg, ep.line,
                         std::string(kind_name(ep.role)) + " '" + ep.key +
                             "' needs a user_id: static discovery finds "
                             "endpoints by it");

    for (const auto* list : {&cfg->readers, &cfg->writers})
        for (const Endpoint& ep : *list) {
            // The index counts from 0: with two interfaces 0 and 1 pass, and 2 is refused.
            if (ep.locator_selector >= links)
                fail(*cfg, ep.locator_selector_line,
                     std::string(kind_name(ep.role)) + " '" + ep.key + "' uses interface " +
                         std::to_string(ep.locator_selector) + ", but only " +
                         std::to_string(links) + " is configured (counted from 0)");
            const bool r = ep.role == Role::Reader;
            // Each block holds one sample at its largest size behind the core's own record. The
            // cast makes the sum 64 bits wide, and the last argument lifts the 64 KiB limit.
            check_pool(*cfg, ep.line,
                       std::string("history pool of ") + kind_name(ep.role) + " '" + ep.key + "'",
                       ep.history_blocks,
                       (r ? cs.reader_cc : cs.writer_cc) + (uint64_t)ep.type.max_size,
                       0x7FFFFFFF);
            // The proxies are those of the other side: a reader keeps writer proxies and a writer
            // keeps reader proxies. The window is counted in bits, so a window of 256 adds 32
            // bytes to each block.
            check_pool(*cfg, ep.line,
                       std::string(r ? "writer" : "reader") + "-proxy pool of " +
                           kind_name(ep.role) + " '" + ep.key + "'",
                       ep.max_matched, (r ? cs.writer_proxy : cs.reader_proxy) + ep.window / 8);
        }

    // Each remote participant's block has one locator pair per configured interface, so adding
    // interfaces enlarges the pool.
    check_pool(*cfg, cfg->line, "remote-participant pool", cfg->max_proxies,
               cs.ptcp_proxy + links * cs.locator_pair);

    // The limits element accepts timers from 1 up, so 0 can only mean that none was given. A given
    // number is taken as it is, without the sum below.
    if (cfg->max_timers == 0) {
        // SPDP, three built-in heartbeats, two liveliness announcers; a lease
        // per remote participant; per writer heartbeat, deadline, lifespan and
        // liveliness; per reader deadline, lifespan and liveliness, plus one
        // per matched writer when that liveliness is by topic.
        uint64_t n = 6 + cfg->max_proxies + 4 * cfg->writers.size() + 3 * cfg->readers.size();
        // The value 2 is "manual_by_topic" in read_qos_child. With 10 remote participants, 2
        // writers and 3 readers the sum is 6 + 10 + 8 + 9 = 33; one such reader with 8 matched
        // writers raises it to 41.
        for (const Endpoint& ep : cfg->readers)
            if (ep.qos.liveliness == 2) n += ep.max_matched;
        if (n > 255)
            fail(*cfg, cfg->line,
                 "the participant needs " + std::to_string(n) +
                     " timers, more than the 255 a timer handle can name; "
                     "lower the limits or set <limits timers=...>");
        cfg->max_timers = (uint16_t)n;
    }
    // Comes after the derivation so that a given and a derived count pass the same check.
    check_pool(*cfg, cfg->line, "timer pool", cfg->max_timers, cs.timer);

    const uint32_t rx = cfg->udp_rx ? cfg->udp_rx : cs.udp_rx_default;
    // With rx_buffer at 1500 the ring needs 2 * 1508 = 3016 bytes, so a ring of 2048 is refused
    // and one of 4096 passes.
    if (cfg->udp_ring < 2 * (rx + 8)) // 8: the ring's record header
        fail(*cfg, cfg->line,
             "the UDP ring of " + std::to_string(cfg->udp_ring) +
                 " bytes holds less than two datagrams of " + std::to_string(rx) + " bytes");
}

// The XML file comes first, then the IDL files in listed order. The IDL paths are the located ones
// only after resolve has run.
std::vector<std::string> inputs(const Config& cfg)
{
    std::vector<std::string> v = {cfg.file};
    for (const auto& f : cfg.idl)
        v.push_back(f->path);
    return v;
}

} // namespace confgen
