/* The configuration generator: the mistakes a user makes, each with its
 * message and line; the values it derives from the QoS; and the tool itself,
 * which writes nothing when the description is wrong. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "confgen.h"

namespace
{

using confgen::Config;

// Built anew for each call, so a test may add its own IDL directory, as PoolLimits does, without
// changing what the other tests search.
confgen::Options opts()
{
    confgen::Options o;
    o.idl_dirs.push_back(LUMO_IDL_DIR);
    return o;
}

/* Lines 1-3 are fixed; `body` starts on line 4. */
std::string doc(const std::string& body, const std::string& ptcp_attrs = "")
{
    return "<participant name=\"p\"" + ptcp_attrs + ">\n" +
           "  <types><idl file=\"HelloWorld.idl\"/></types>\n" +
           "  <udp><interface address=\"127.0.0.1\"/></udp>\n" + body + "</participant>\n";
}

// The start tag is left open on purpose. Callers add attributes to it and then close it with "/>",
// or with ">" followed by child elements and "</reader>".
const std::string R0 = "<reader name=\"r0\" topic=\"t\" type=\"LUMO::HelloWorld\"";

// Turns the outcome into text so that a table can compare it. A description that loads gives "(no
// error)", which no expected message equals. Only confgen::Error is caught; another exception type
// leaves this function and fails the test.
std::string load_error(const std::string& text, const std::string& file = "app.xml")
{
    try {
        confgen::load_text(text, file, opts());
    } catch (const confgen::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Some rows sit just past a limit. A fragment of 1424 with 80 bytes of heads makes 1504, over the
// 1500 of the tx buffer. The IPC name is a slash and 107 letters, 108 characters against a limit
// of 107. The timer row adds 6 + 20 + 3 * 2 readers + 200 * 2 matched writers = 432, over 255.
// DerivedValues shows the same sum for a description that fits.
TEST(Confgen, MistakesAreReportedWithTheirLine)
{
    // One character more than the 63 the messages allow, so these strings are the shortest that
    // must be refused.
    const std::string long_topic(64, 'x');
    const std::string long_name(64, 'n');
    struct Case {
        const char* what;
        std::string text;
        int line;
        std::string message; /* a trailing '*' matches any rest */
    } const cases[] = {
        {"unclosed element", doc(R0 + ">\n"), 4,
         "malformed XML: an end tag does not match its element"},
        {"unquoted attribute", doc("<limits timers=25/>\n"), 4,
         "malformed XML: an attribute is malformed"},
        {"empty file", "", 1, "malformed XML: the document is empty"},
        {"wrong root", "<config/>\n", 1,
         "unknown element <config> (the document's root is <participant>)"},
        {"unknown element", doc("<readr name=\"r0\"/>\n"), 4,
         "unknown element <readr> in <participant>"},
        {"unknown QoS element", doc(R0 + ">\n  <histroy depth=\"3\"/>\n</reader>\n"), 5,
         "unknown element <histroy> in <reader>"},
        {"unknown attribute", doc(R0 + " depth=\"5\"/>\n"), 4,
         "unknown attribute 'depth' of <reader>"},
        {"writer attribute on a reader", doc(R0 + " enforce_unicast=\"true\"/>\n"), 4,
         "unknown attribute 'enforce_unicast' of <reader>"},
        {"unknown reliability", doc(R0 + ">\n<reliability kind=\"sometimes\"/></reader>\n"), 5,
         "unknown kind 'sometimes' in <reliability> (expected one of: best_effort, reliable)"},
        {"unknown durability", doc(R0 + "><durability kind=\"transient\"/></reader>\n"), 4,
         "unknown kind 'transient' in <durability> (expected one of: volatile, transient_local)"},
        {"unknown liveliness", doc(R0 + "><liveliness kind=\"manual\"/></reader>\n"), 4,
         "unknown kind 'manual' in <liveliness> (expected one of: automatic, "
         "manual_by_participant, manual_by_topic)"},
        {"unknown recorder mode", doc(R0 + " recorder=\"on\"/>\n"), 4,
         "unknown recorder 'on' in <reader> (expected one of: off, entrance, export)"},
        {"type not in the IDL", doc("<reader name=\"r0\" topic=\"t\"\n type=\"LUMO::Nope\"/>\n"), 5,
         "type 'LUMO::Nope' is not declared in the listed IDL files"},
        {"IDL file missing",
         "<participant name=\"p\">\n<types><idl file=\"Nope.idl\"/></types>\n"
         "<udp><interface address=\"127.0.0.1\"/></udp></participant>\n",
         2, "IDL file 'Nope.idl' not found (looked for ./Nope.idl, " LUMO_IDL_DIR "/Nope.idl)"},
        {"duplicate endpoint name",
         doc(R0 + "/>\n<writer name=\"r0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"), 5,
         "duplicate endpoint name 'r0' (first at line 4)"},
        {"duplicate topic",
         doc(R0 + "/>\n<reader name=\"r1\" type=\"LUMO::HelloWorld\"\n topic=\"t\"/>\n"), 6,
         "reader 'r1' uses topic 't' of reader 'r0' (line 4); one reader per topic"},
        {"duplicate local user id",
         doc("<writer name=\"w0\" topic=\"a\" type=\"LUMO::HelloWorld\" user_id=\"9\"/>\n"
             "<writer name=\"w1\" topic=\"b\" type=\"LUMO::HelloWorld\" user_id=\"9\"/>\n"),
         5, "writer user id 9 is listed twice (first at line 4)"},
        {"static table with duplicate user ids",
         doc("<discovery mode=\"static\"/>\n" + R0 +
             " user_id=\"1\"/>\n<static_discovery>\n"
             "<remote_writer user_id=\"7\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"
             "<remote_writer user_id=\"7\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"
             "</static_discovery>\n"),
         8, "remote writer user id 7 is listed twice (first at line 7)"},
        {"static tables in dynamic mode",
         doc(R0 + "/>\n<static_discovery>\n"
                  "<remote_writer user_id=\"7\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"
                  "</static_discovery>\n"),
         6, "static tables need <discovery mode=\"static\">"},
        {"static mode without a user id", doc("<discovery mode=\"static\"/>\n" + R0 + "/>\n"), 5,
         "reader 'r0' needs a user_id: static discovery finds endpoints by it"},
        {"batching delay not whole microseconds",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\">\n"
             "<batching max_delay=\"1.5us\"/></writer>\n"),
         5, "'max_delay' of <batching> = 1.5us must be whole microseconds from 1us to 1s"},
        {"batching on a reader", doc(R0 + ">\n<batching max_delay=\"1ms\"/></reader>\n"), 5,
         "unknown element <batching> in <reader>"},
        {"fragment size not whole words",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\" "
             "fragment_size=\"1001\"/>\n"),
         4, "fragment_size 1001 of writer 'w0' is not a multiple of 4"},
        {"fragment size below 64",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\" fragment_size=\"60\"/>\n"),
         4, "'fragment_size' of <writer> = 60 is out of range (64..65532)"},
        {"fragment size and heads beyond the tx buffer",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\" "
             "fragment_size=\"1424\"/>\n"),
         4,
         "fragment_size 1424 of writer 'w0' and the 80 bytes of heads of its datagram exceed "
         "the tx_buffer of 1500 bytes"},
        {"participant's fragment size beyond the tx buffer",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n",
             " fragment_size=\"2000\""),
         1, "fragment_size 2000 of writer 'w0' and the 80 bytes of heads *"},
        {"fragment size on a reader", doc(R0 + " fragment_size=\"512\"/>\n"), 4,
         "unknown attribute 'fragment_size' of <reader>"},
        {"NACK suppression not whole milliseconds",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\">\n"
             "<reliability nack_suppression=\"1500us\"/></writer>\n"),
         5,
         "'nack_suppression' of <reliability> = 1500us must be whole milliseconds up to 65535ms"},
        {"NACK suppression beyond 16 bits",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\">\n"
             "<reliability nack_suppression=\"66s\"/></writer>\n"),
         5, "'nack_suppression' of <reliability> = 66s must be whole milliseconds up to 65535ms"},
        {"NACK suppression on a best-effort writer",
         doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\">\n"
             "<reliability kind=\"best_effort\" nack_suppression=\"10ms\"/></writer>\n"),
         5,
         "'nack_suppression' of <reliability> applies to reliable writers only (kind is "
         "best_effort)"},
        {"NACK suppression on a reader",
         doc(R0 + ">\n<reliability kind=\"reliable\" nack_suppression=\"10ms\"/></reader>\n"), 5,
         "unknown attribute 'nack_suppression' of <reliability>"},
        {"keep all without a bound", doc(R0 + ">\n<history kind=\"keep_all\"/></reader>\n"), 5,
         "<reader> 'r0' keeps all samples: give <resource_limits max_samples=...>, which sizes "
         "its history"},
        {"ring not a power of two", doc("<local ring_size=\"5000\"/>\n"), 4,
         "ring_size 5000 of <local> is not a power of two"},
        {"IPC channel with one end", doc("<ipc local=\"@a\"/>\n"), 4,
         "<ipc> needs both local and peer, or neither"},
        {"IPC abstract name empty", doc("<ipc local=\"@\" peer=\"@b\"/>\n"), 4,
         "IPC name '@' has no abstract name after the '@'"},
        {"IPC ends the same", doc("<ipc local=\"/tmp/x\" peer=\"/tmp/x\"/>\n"), 4,
         "<ipc> local and peer are the same name '/tmp/x'"},
        {"IPC name longer than a socket address",
         doc("<ipc local=\"@a\" peer=\"/" + std::string(107, 'p') + "\"/>\n"), 4,
         "IPC name '/" + std::string(107, 'p') + "' is longer than 107 characters"},
        {"topic longer than its field",
         doc("<reader name=\"r0\" type=\"LUMO::HelloWorld\" topic=\"" + long_topic + "\"/>\n"), 4,
         "topic name '" + long_topic + "' is longer than 63 characters"},
        {"participant name longer than its field", "<participant name=\"" + long_name + "\"/>\n", 1,
         "participant name '" + long_name + "' is longer than 63 characters"},
        {"missing attribute", doc("<reader name=\"r0\" type=\"LUMO::HelloWorld\"/>\n"), 4,
         "<reader> needs the attribute 'topic'"},
        {"duration without a unit", doc("<discovery lease_duration=\"20\"/>\n"), 4,
         "'lease_duration' of <discovery> is '20'; expected a duration such as 20s, 500ms, 0.5s "
         "or infinite"},
        {"number out of range", doc("", " domain=\"300\""), 1,
         "'domain' of <participant> = 300 is out of range (0..231)"},
        {"not a number", doc("<limits timers=\"many\"/>\n"), 4,
         "'timers' of <limits> is not a whole number: 'many'"},
        {"not a boolean", doc(R0 + " backup_links=\"yes\"/>\n"), 4,
         "'backup_links' of <reader> is 'yes'; expected true or false"},
        {"window not in 64-bit steps", doc(R0 + " window=\"96\"/>\n"), 4,
         "'window' of <reader> = 96 is not a multiple of 64"},
        {"more reassembly buffers than a reader scans", doc(R0 + " frag_buffers=\"65\"/>\n"), 4,
         "'frag_buffers' of <reader> = 65 is out of range (0..64)"},
        {"setting given twice",
         doc(R0 + ">\n<history depth=\"2\"/>\n<history depth=\"3\"/>\n</reader>\n"), 6,
         "<history> appears twice in <reader> (first at line 5)"},
        {"stray text", doc(R0 + ">depth 5</reader>\n"), 4, "unexpected text in <reader>"},
        {"no interface", "<participant name=\"p\">\n<udp/>\n</participant>\n", 1,
         "the participant needs <udp> with at least one <interface address=...>"},
        {"bad address",
         "<participant name=\"p\"><udp>\n<interface address=\"127.0.0.256\"/>"
         "</udp></participant>\n",
         2, "'address' of <interface> is not an IPv4 address: '127.0.0.256'"},
        {"interface index beyond the list", doc(R0 + " interface=\"1\"/>\n"), 4,
         "reader 'r0' uses interface 1, but only 1 is configured (counted from 0)"},
        {"listener not a C name", doc(R0 + ">\n<listener on_data=\"my-hook\"/></reader>\n"), 5,
         "'on_data' of <listener> is 'my-hook'; expected the name of a C function or none"},
        {"too many timers",
         doc("<reader name=\"a\" topic=\"a\" type=\"LUMO::HelloWorld\" max_matched_writers=\"200\">"
             "<liveliness kind=\"manual_by_topic\"/></reader>\n"
             "<reader name=\"b\" topic=\"b\" type=\"LUMO::HelloWorld\" max_matched_writers=\"200\">"
             "<liveliness kind=\"manual_by_topic\"/></reader>\n"),
         1,
         "the participant needs 432 timers, more than the 255 a timer handle can name; lower "
         "the limits or set <limits timers=...>"},
        {"admission entry of neither kind",
         doc("<discovery><admission>\n<allow/></admission></discovery>\n"), 5,
         "<allow> in <admission> needs participant, network or both"},
        {"admission network without a prefix",
         doc("<discovery><admission>\n<allow network=\"10.0.0.0\"/></admission></discovery>\n"), 5,
         "'network' of <allow> is '10.0.0.0'; expected a network such as 192.168.1.0/24"},
        {"admission network with a prefix beyond 32",
         doc("<discovery><admission>\n<allow network=\"10.0.0.0/33\"/>"
             "</admission></discovery>\n"),
         5, "'network' of <allow> is '10.0.0.0/33'; expected a network such as 192.168.1.0/24"},
        {"admission network with host bits",
         doc("<discovery><admission>\n<allow network=\"10.1.2.3/16\"/>"
             "</admission></discovery>\n"),
         5, "'network' of <allow> = 10.1.2.3/16 has address bits beyond its prefix length"},
        {"admission burst of 0", doc("<discovery>\n<admission burst=\"0\"/></discovery>\n"), 5,
         "'burst' of <admission> = 0 is out of range (1..65535)"},
        {"admission given twice", doc("<discovery><admission/>\n<admission/></discovery>\n"), 5,
         "<admission> appears twice in <discovery> (first at line 4)"},
        {"E2E lengths reversed",
         doc(R0 + "><e2e min_data_length=\"10\" max_data_length=\"4\"/></reader>\n"), 4,
         "<e2e> min_data_length 10 is above max_data_length 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the full text a user sees, file and line included, such as "app.xml:4:
        // ring_size 5000 of <local> is not a power of two". The file name is the default of
        // load_error.
        const std::string want = "app.xml:" + std::to_string(c.line) + ": " + c.message;
        const std::string got = load_error(c.text);
        // A pattern ending in '*' is compared up to the star. For "fragment_size 2000 of writer
        // 'w0' and the 80 bytes of heads *" the text after "heads " is left open. Cutting `got` to
        // that length is fine when it is shorter, since substr stops at the end of the string; the
        // comparison then simply fails.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        else
            EXPECT_EQ(got, want);
    }
}

// The first description has no <discovery> element at all, so the rate of 5 and burst of 20 come
// from the generator's own defaults. The empty list goes with admission being open.
TEST(Confgen, AdmissionIsOpenAtABoundedRateByDefault)
{
    const Config d = confgen::load_text(doc(""), "app.xml", opts());
    EXPECT_EQ(d.admission_rate, 5);
    EXPECT_EQ(d.admission_burst, 20);
    EXPECT_TRUE(d.admission.empty());
    const Config n =
        confgen::load_text(doc("<discovery><admission rate=\"0\">\n<allow network=\"0.0.0.0/0\"/>"
                               "</admission></discovery>\n"),
                           "app.xml", opts());
    EXPECT_EQ(n.admission_rate, 0) << "0: no limit";
    ASSERT_EQ(n.admission.size(), 1u);
    EXPECT_TRUE(n.admission[0].has_network);
    EXPECT_EQ(n.admission[0].prefix_len, 0);
    EXPECT_TRUE(n.admission[0].name.empty());
}

/* Pools count their storage in 32 bits: a hundred and more remote
 * participants, a deep history, or a history of samples beyond 16 bits are
 * taken. */
TEST(Confgen, PoolLimits)
{
    const Config many =
        confgen::load_text(doc("<limits remote_participants=\"200\"/>\n"), "app.xml", opts());
    EXPECT_EQ(many.max_proxies, 200);
    // Guards the test's own premise. If a proxy shrank below 328 bytes, 200 of them would no
    // longer pass 65535 (200 * 327 = 65400), and the case above would stop showing anything about
    // the 16-bit limit.
    EXPECT_GT(200u * confgen::core_sizes().ptcp_proxy, 0xFFFFu) << "the pool is beyond 16 bits";
    const Config deep = confgen::load_text(
        doc(R0 + " max_matched_writers=\"2000\"><history depth=\"1000\"/></reader>\n"), "app.xml",
        opts());
    ASSERT_EQ(deep.readers.size(), 1u);
    EXPECT_EQ(deep.readers[0].history_blocks, 1000);
    EXPECT_EQ(deep.readers[0].max_matched, 2000);

    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/confgen_pool.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before load_text opens it.
    std::ofstream(dir + "/Big.idl") << "module T { @final struct Big { octet fill[70000]; }; };\n";
    confgen::Options o = opts();
    // Needed because the description is called "app.xml" with no directory, so the IDL file is
    // looked for in the working directory and the listed ones. LargeTypes takes the other way and
    // names its description inside the temporary directory.
    o.idl_dirs.push_back(dir);
    // Keeps the outcome past the clean-up below, so the files are removed before the result is
    // judged.
    std::string e = "(no error)";
    try {
        confgen::load_text("<participant name=\"p\">\n  <types><idl file=\"Big.idl\"/></types>\n"
                           "  <udp><interface address=\"127.0.0.1\"/></udp>\n"
                           "<reader name=\"r0\" topic=\"t\" type=\"T::Big\"/>\n</participant>\n",
                           "app.xml", o);
    } catch (const confgen::Error& err) {
        e = err.what();
    }
    unlink((dir + "/Big.idl").c_str());
    // rmdir takes only an empty directory, so the IDL file has to go first.
    rmdir(dir.c_str());
    // The type holds 70000 bytes, more than a 16-bit size (65535) can express.
    EXPECT_EQ(e, "(no error)") << "a reader's history keeps whole samples of its type";
}

/* Types far past a datagram: their largest serialized size is taken in full,
 * writer and reader histories hold them (32-bit pools), and what cannot be
 * held is refused with the size it would need, not a truncated one. */
TEST(Confgen, LargeTypes)
{
    char dir[] = "/tmp/confgen_large_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string idl = std::string(dir) + "/Big.idl";
    {
        // The braces around this stream matter: it must be closed and flushed before the first
        // load_text reads the IDL file.
        std::ofstream o(idl);
        // The expected sizes follow from these types. Flat is 1048576 + 4 bytes of header. Seq
        // adds 4 for `n` and 4 for the element count, giving 1048588. Nested is 2 + 3 * 70000 + 4
        // = 210006, rounded up to 210008. In Huge, `a` and `b` together make 2147483652 bytes,
        // past 2^31, and the message names `b`, the member that crosses it.
        o << "module B {\n"
             "struct Flat { octet data[1048576]; };\n"
             "struct Seq { unsigned long n; sequence<octet, 1048576> data; };\n"
             "struct Inner { octet block[70000]; };\n"
             "struct Nested { short tag; Inner parts[3]; };\n"
             "struct Small { sequence<octet, 15000> data; };\n"
             "struct Huge { octet a[2147483644]; octet b[8]; };\n"
             "};\n";
    }
    // No such file is written; load_text gets the text directly. The path serves the messages and
    // gives the directory in which Big.idl is found, so these cases need no extra IDL directory.
    const std::string file = std::string(dir) + "/app.xml";
    auto cfg = [](const std::string& ep) {
        return "<participant name=\"p\">\n  <types><idl file=\"Big.idl\"/></types>\n"
               "  <udp><interface address=\"127.0.0.1\"/></udp>\n" +
               ep + "\n</participant>\n";
    };
    struct Case {
        const char* endpoint;
        uint32_t max_size;   // accepted with this <T>_SIZE; 0: refused
        const char* refusal; // start of the message after "app.xml:4: "
        // The payload alone, without the pool's own bytes per sample: 5000 * 1048580 = 5242900000.
        // A value of 0 marks a refusal that names no pool size.
        uint64_t need;       // refused pool: at least this many bytes named
    };
    const Case cases[] = {
        {"<writer name=\"w\" topic=\"t\" type=\"B::Flat\"><history depth=\"2\"/></writer>", 1048580,
         nullptr, 0},
        {"<writer name=\"w\" topic=\"t\" type=\"B::Seq\"><history depth=\"4\"/></writer>", 1048588,
         nullptr, 0},
        {"<writer name=\"w\" topic=\"t\" type=\"B::Nested\"><history depth=\"1\"/></writer>",
         210008, nullptr, 0},
        {"<reader name=\"r\" topic=\"t\" type=\"B::Small\"><history depth=\"4\"/></reader>", 15008,
         nullptr, 0},
        {"<reader name=\"r\" topic=\"t\" type=\"B::Flat\"><history depth=\"3\"/></reader>", 1048580,
         nullptr, 0},
        {"<reader name=\"r\" topic=\"t\" type=\"B::Seq\"><history depth=\"5\"/></reader>", 1048588,
         nullptr, 0},
        {"<reader name=\"r\" topic=\"t\" type=\"B::Flat\"><history kind=\"keep_all\"/>"
         "<resource_limits max_samples=\"5000\"/></reader>",
         0, "history pool of reader 'r' needs ", 5000ull * 1048580},
        // 5000 samples of 1 MB pass 32 bits.
        {"<writer name=\"w\" topic=\"t\" type=\"B::Flat\"><history kind=\"keep_all\"/>"
         "<resource_limits max_samples=\"5000\"/></writer>",
         0, "history pool of writer 'w' needs ", 5000ull * 1048580},
        {"<writer name=\"w\" topic=\"t\" type=\"B::Huge\"/>", 0,
         "type 'B::Huge': member b of B::Huge is too large", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        std::string err;
        // Declared outside the try block, because the checks below read it after loading has
        // succeeded.
        Config conf;
        try {
            conf = confgen::load_text(cfg(c.endpoint), file, opts());
        } catch (const confgen::Error& e) {
            err = e.what();
        }
        if (c.max_size != 0) {
            ASSERT_EQ(err, "");
            // Each case declares a single endpoint, either a writer or a reader, so the list that
            // is not empty is the one to look at.
            const auto& eps = conf.writers.empty() ? conf.readers : conf.writers;
            ASSERT_EQ(eps.size(), 1u);
            EXPECT_EQ(eps[0].type.max_size, c.max_size);
            // Accepted rows must stop here. Their `refusal` is null, and building the expected
            // text below from a null pointer would be undefined.
            continue;
        }
        const std::string want = file + ":4: " + c.refusal;
        // Compares only the start of the message, since the exact byte count that may follow
        // depends on the pool's layout.
        ASSERT_EQ(err.compare(0, want.size(), want), 0) << err;
        if (c.need != 0) {
            unsigned long long total = 0;
            // Reading starts right after the matched prefix. The refusal texts with a size
            // therefore end in "needs " so that the number comes next.
            ASSERT_EQ(sscanf(err.c_str() + want.size(), "%llu", &total), 1) << err;
            // At least, not equal, because the pool adds its own bytes to each sample. A total cut
            // to 32 bits would show: 5242900000 - 4294967296 = 947932704 is far below the need.
            EXPECT_GE(total, c.need) << err;
        }
    }
    unlink(idl.c_str());
    rmdir(dir);
}

/* A writer's NACK suppression: the build's default, off, or as given. */
TEST(Confgen, NackSuppressionOfWriters)
{
    // The second topic differs from the first, and the third from both. The first writer says
    // nothing about suppression, the second says 0 and the third gives a value in seconds.
    const Config c = confgen::load_text(
        doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"
            "<writer name=\"w1\" topic=\"t1\" type=\"LUMO::HelloWorld\">"
            "<reliability nack_suppression=\"0ms\"/></writer>\n"
            "<writer name=\"w2\" topic=\"t2\" type=\"LUMO::HelloWorld\">"
            "<reliability kind=\"reliable\" nack_suppression=\"1.25s\"/></writer>\n"),
        "app.xml", opts());
    ASSERT_EQ(c.writers.size(), 3u);
    // Pins the build's default to 20 ms. The next line compares with the constant itself, so alone
    // it would not notice a change of that default.
    EXPECT_EQ(20u, confgen::core_sizes().nack_suppression_ms);
    EXPECT_EQ(c.writers[0].nack_suppression_ms, confgen::core_sizes().nack_suppression_ms);
    // An explicit 0 has to survive as 0 and must not be taken for "not given", which would bring
    // back the 20 ms.
    EXPECT_EQ(c.writers[1].nack_suppression_ms, 0);
    // 1.25 s is 1250 ms. A fraction is accepted as long as the result is a whole number of
    // milliseconds.
    EXPECT_EQ(c.writers[2].nack_suppression_ms, 1250);
}

/* A writer's fragment size: its own, else the participant's, else 0 (the
 * build's default at run time); checked against the tx buffer given. */
TEST(Confgen, FragmentSizeOfWriters)
{
    // The second writer is the largest that fits: 3920 + 80 bytes of heads = 4000, exactly the
    // tx_buffer given here. The first has no size of its own and takes the participant's 1000.
    const Config c = confgen::load_text(
        "<participant name=\"p\" fragment_size=\"1000\">\n"
        "  <types><idl file=\"HelloWorld.idl\"/></types>\n"
        "  <udp tx_buffer=\"4000\"><interface address=\"127.0.0.1\"/></udp>\n"
        "<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"
        "<writer name=\"w1\" topic=\"t1\" type=\"LUMO::HelloWorld\" fragment_size=\"3920\"/>\n"
        "</participant>\n",
        "app.xml", opts());
    ASSERT_EQ(c.writers.size(), 2u);
    EXPECT_EQ(c.writers[0].frag_size, 1000u);
    EXPECT_EQ(c.writers[1].frag_size, 3920u);
    const Config d = confgen::load_text(
        doc("<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"), "app.xml", opts());
    // The generator leaves 0 in place and does not fill in a number, so the choice stays open
    // until run time.
    EXPECT_EQ(d.writers[0].frag_size, 0u);
}

/* What the generator derives where the description is silent. */
TEST(Confgen, DerivedValues)
{
    const Config c = confgen::load_text(
        doc(R0 + "><history depth=\"5\"/></reader>\n" /* line 4 */
                 "<reader name=\"r1\" topic=\"t1\" type=\"LUMO::HelloWorld\">"
                 "<history depth=\"10\"/><resource_limits max_samples=\"4\"/></reader>\n"
                 "<reader name=\"r2\" topic=\"t2\" type=\"LUMO::HelloWorld\">"
                 "<history kind=\"keep_all\"/><resource_limits max_samples=\"12\"/></reader>\n"
                 "<reader name=\"r3\" topic=\"t3\" type=\"LUMO::HelloWorld\">"
                 "<history depth=\"300\"/><liveliness kind=\"manual_by_topic\" "
                 "lease_duration=\"3s\"/></reader>\n"
                 "<writer name=\"w0\" topic=\"t\" type=\"LUMO::HelloWorld\"/>\n"),
        "app.xml", opts());
    struct {
        // Refers into `c` without copying, so the configuration must outlive this table.
        const confgen::Endpoint& ep;
        // `blocks` is the number of samples the history pool holds, the smaller of depth and
        // max_samples under keep-last. r1 asks for depth 10 but allows 4 samples, so it gets 4
        // blocks while its depth stays 10.
        uint16_t blocks, depth, max_samples;
        // One byte wide, so the value stops at 255: r3 has depth 300 and expects 255 here. Where
        // the samples fit, it follows the depth and not max_samples, as in r1 with 10 against 4.
        uint8_t per_instance;
    } const cases[] = {
        {c.readers[0], 5, 5, 5, 5},     /* keep last: depth bounds the history */
        {c.readers[1], 4, 10, 4, 10},   /* max_samples below depth wins */
        {c.readers[2], 12, 12, 12, 12}, /* keep all: max_samples sizes it */
        {c.readers[3], 300, 300, 300, 255}, {c.writers[0], 1, 1, 1, 1}, /* keep last 1 by default */
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ep.key);
        EXPECT_EQ(tc.ep.history_blocks, tc.blocks);
        EXPECT_EQ(tc.ep.qos.depth, tc.depth);
        EXPECT_EQ(tc.ep.qos.max_samples, tc.max_samples);
        EXPECT_EQ(tc.ep.qos.max_samples_per_instance, tc.per_instance);
        EXPECT_EQ(tc.ep.qos.max_instances, 1);
    }
    /* Readers best-effort, writers reliable with 100 ms blocking. */
    EXPECT_EQ(c.readers[0].qos.reliability, confgen::REL_BEST_EFFORT);
    EXPECT_EQ(c.readers[0].qos.max_blocking_time.nsec, 0u);
    EXPECT_EQ(c.writers[0].qos.reliability, confgen::REL_RELIABLE);
    EXPECT_EQ(c.writers[0].qos.max_blocking_time.nsec, 100000000u);
    EXPECT_EQ(c.readers[0].qos.durability, 0);
    /* A finite lease is announced twice per lease unless told otherwise. */
    EXPECT_TRUE(c.readers[0].qos.lease.is_infinite());
    // An infinite lease needs no renewal, so the derived announcement period is infinite as well.
    EXPECT_TRUE(c.readers[0].qos.announcement_period.is_infinite());
    // r3 has a lease of 3 s, and half of it is 1 s + 500000000 ns.
    EXPECT_EQ(c.readers[3].qos.announcement_period.sec, 1);
    EXPECT_EQ(c.readers[3].qos.announcement_period.nsec, 500000000u);
    /* Entity numbers follow the order of the description. */
    EXPECT_EQ(c.readers[2].key, "r2");
    /* Timers: 6 + 20 remote participants + 4 per writer + 3 per reader + one per matched
     * writer of the by-topic reader. */
    EXPECT_EQ(c.max_timers, 6 + 20 + 4 * 1 + 3 * 4 + 5);
    // The default number of remote participants, and the same 20 that goes into the timer sum
    // above. Changing the default moves both expectations.
    EXPECT_EQ(c.max_proxies, 20);
    EXPECT_EQ(c.udp_ring, 32768u);
    EXPECT_EQ(c.lease.sec, 20);
}

/* Durations are exact to the nanosecond over the whole range of digits a
 * value may carry (up to 12 after the point with a unit of seconds). */
TEST(Confgen, DurationsAreExact)
{
    // A duration as written and the parts it must be split into. Several rows put pressure on the
    // arithmetic: "4.294967296s" is 2^32 ns in all, and the digits of "2147483646.999999999000s"
    // read as one integer would not fit in 64 bits.
    struct Case {
        const char* text;
        int32_t sec;
        uint32_t nsec;
    } const cases[] = {
        {"20s", 20, 0},
        {"1.5s", 1, 500000000u},
        {"1.500000000000s", 1, 500000000u},
        {"0.000000001000s", 0, 1u},
        {"4.294967296s", 4, 294967296u},
        {"2147483646.999999999000s", 2147483646, 999999999u},
        {"1500ms", 1, 500000000u},
        {"0.000001ms", 0, 1u},
        {"999999999999ms", 999999999, 999000000u},
        {"2500000.001us", 2, 500000001u},
        {"1000000000000ns", 1000, 0},
        {"7ns", 0, 7u},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        Config c;
        try {
            // The lease is just a convenient carrier: an attribute that takes a duration and is
            // kept in the configuration as seconds and nanoseconds.
            c = confgen::load_text(
                doc(std::string("<discovery lease_duration=\"") + tc.text + "\"/>\n"), "app.xml",
                opts());
        } catch (const confgen::Error& e) {
            ADD_FAILURE() << e.what();
            // Goes on with the next text. After a failed load `c` still holds its default lease,
            // and comparing it would only add misleading failures.
            continue;
        }
        EXPECT_EQ(c.lease.sec, tc.sec);
        EXPECT_EQ(c.lease.nsec, tc.nsec);
    }
    // Digits past the ninth decimal of a second are refused only when they carry a value:
    // "0.000000001000s" passes above, while "0.123456789012s" does not. The longest finite value
    // is just under 2147483647 s, so that number of seconds is already too long.
    struct Bad {
        const char* text;
        const char* message;
    } const bad[] = {
        {"0.123456789012s", "is finer than a nanosecond"},
        {"0.0000000001s", "is finer than a nanosecond"},
        {"0.5ns", "is finer than a nanosecond"},
        {"2147483647s", "is too long (use infinite)"},
        {"999999999999.5s", "is too long (use infinite)"},
    };
    for (const Bad& tc : bad) {
        SCOPED_TRACE(tc.text);
        const std::string err =
            load_error(doc(std::string("<discovery lease_duration=\"") + tc.text + "\"/>\n"));
        // Looks for the reason anywhere in the message, because the text around it repeats the
        // attribute and its value.
        EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    }
}

/* ---- the tool ---- */

struct Tool : ::testing::Test {
    // A fresh directory for each test. The description, the generated files, the dependency file
    // and the captured error output all go there, so one test cannot see another's files.
    std::string dir;
    // A fatal failure here makes gtest skip the test body, so the tests can rely on `dir` being
    // set.
    void SetUp() override
    {
        char tmpl[] = "/tmp/confgen_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Lists the files a run may leave behind. Names that do not exist are skipped without
    // complaint, but rmdir fails on a directory that still holds something, so a new output file
    // of the tool must be added to this list.
    void TearDown() override
    {
        for (const char* f : {"app.xml", "app.h", "app.cpp", "app.d", "err"})
            unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }
    // Replaces an earlier description, which lets one test go through several versions. The
    // temporary stream is closed on return, so the tool then reads the complete text.
    void write(const std::string& text)
    {
        std::ofstream(dir + "/app.xml") << text;
    }
    // A file that cannot be opened gives an empty string just as an empty file does; use exists()
    // where the difference matters.
    std::string read(const std::string& name)
    {
        std::ifstream in(dir + "/" + name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name)
    {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0;
    }
    // Runs the real tool through the shell and returns its exit code, or -1 if it did not exit
    // normally, for instance when a signal ended it. Error output goes to "err", which each run
    // overwrites, so read it before the next one.
    int run()
    {
        const std::string cmd = std::string(LUMO_CONFGEN) +
                                " --idl-dir " LUMO_IDL_DIR " --depfile " + dir + "/app.d " + dir +
                                "/app.xml " + dir + " app 2>" + dir + "/err";
        // system() returns a wait status and not the exit code, so it must be unpacked with the
        // two macros.
        const int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

// The steps share one directory and depend on their order. The checks that no file exists only
// mean something before the first good run, and the last step needs the files which that run left.
TEST_F(Tool, WritesNothingWhenTheDescriptionIsWrong)
{
    write(doc(R0 + " depth=\"5\"/>\n"));
    EXPECT_EQ(run(), 1);
    // Compares the whole error output, final newline included, so additional lines would fail too.
    EXPECT_EQ(read("err"), dir + "/app.xml:4: unknown attribute 'depth' of <reader>\n");
    EXPECT_FALSE(exists("app.h"));
    EXPECT_FALSE(exists("app.cpp"));
    // The dependency file counts as output as well: a failed run must not leave one.
    EXPECT_FALSE(exists("app.d"));

    write(doc(R0 + "/>\n"));
    ASSERT_EQ(run(), 0) << read("err");
    // The declaration of the entry point shows that the header holds generated content and was not
    // merely created.
    EXPECT_NE(read("app.h").find("Rte_Dds_Participant Rte_Dds_GetParticipant(void);"),
              std::string::npos);
    EXPECT_NE(read("app.cpp").find("#include \"app.h\""), std::string::npos);
    /* The build reruns the generator when the description or an IDL file changes. */
    const std::string dep = read("app.d");
    EXPECT_NE(dep.find(dir + "/app.xml"), std::string::npos);
    EXPECT_NE(dep.find("HelloWorld.idl"), std::string::npos);

    /* A later mistake leaves the last good unit as it was. */
    const std::string good = read("app.cpp");
    write(doc(R0 + "><reliability kind=\"maybe\"/></reader>\n"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(read("app.cpp"), good);
}

// Exit code 2 marks a wrong call of the tool, unlike the 1 returned for a wrong description, so a
// build script can tell them apart.
TEST_F(Tool, RefusesABadCommandLine)
{
    const std::string cmd = std::string(LUMO_CONFGEN) + " only-one-argument 2>/dev/null";
    const int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

} // namespace

namespace
{

// Reads a file from the source tree as raw bytes, since the callers compare text exactly. A
// missing file gives an empty string, and callers have to check for that themselves.
std::string source_file(const std::string& rel)
{
    std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The documentation's examples are what the generator accepts. */
TEST(Confgen, DocumentedExamplesHold)
{
    const std::string doc_md = source_file("docs/configuration.md");
    // The heading is the anchor: the first xml block after it is taken as the example. Another xml
    // block placed between the two would be tested instead.
    const size_t at = doc_md.find("## A complete example");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = doc_md.find("```xml\n", at);
    ASSERT_NE(begin, std::string::npos);
    // The search begins 7 characters on, the length of the opening fence with its line break (3 +
    // 3 + 1), so the example's text starts there and ends at the closing fence.
    const size_t end = doc_md.find("```\n", begin + 7);
    ASSERT_NE(end, std::string::npos);
    const std::string example = doc_md.substr(begin + 7, end - begin - 7);
    Config c;
    try {
        // Given only the example's text, so line numbers in an error count from the start of the
        // example and not of the document.
        c = confgen::load_text(example, "configuration.md", opts());
    } catch (const confgen::Error& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(c.readers.size(), 1u);
    ASSERT_EQ(c.writers.size(), 1u);
    EXPECT_EQ(c.readers[0].qos.deadline.nsec, 200000000u);
    // Hooks are kept by position, and 4 is the slot of the missed-deadline hook. Reordering the
    // hooks in the generator breaks this check.
    EXPECT_EQ(c.readers[0].listener[4], "door_deadline_missed");
    EXPECT_EQ(c.readers[0].listener[2], "");
    EXPECT_EQ(c.writers[0].history_blocks, 8);
    EXPECT_EQ(c.max_timers, 40);
    ASSERT_EQ(c.recorder_allow.size(), 1u);
    // Loading covers the description alone; this shows that a unit can also be generated from it.
    EXPECT_NO_THROW(confgen::emit(c, "configuration"));

    /* The README's worked example is the one that is built and run. */
    const std::string readme = source_file("README.md");
    const std::string xml = source_file("examples/hello_pubsub/hello_config.xml");
    const std::string main_c = source_file("examples/hello_pubsub/main.c");
    // An empty string here would make the searches below look for an empty code block, and the
    // message would point at the README and not at the file that could not be read.
    ASSERT_FALSE(xml.empty());
    ASSERT_FALSE(main_c.empty());
    // The README must hold the file byte for byte. The closing fence follows at once, so the
    // file's own final line break is part of the match.
    EXPECT_NE(readme.find("```xml\n" + xml + "```"), std::string::npos);
    EXPECT_NE(readme.find("```c\n" + main_c + "```"), std::string::npos);
    /* Its type, as the IDL file has it. */
    const std::string idl = source_file("gen/idl/HelloWorld.idl");
    const size_t type_at = idl.find("    @final\n    struct HelloWorld {");
    ASSERT_NE(type_at, std::string::npos);
    // Cuts from the annotation through the first "};" that ends a line; the 3 is the length of
    // that text with its line break. This holds as long as the struct contains no nested "};" of
    // its own.
    const std::string type = idl.substr(type_at, idl.find("};\n", type_at) + 3 - type_at);
    // The README shows the type alone in its module, so the module's opening and closing lines are
    // put around the cut-out text before searching.
    EXPECT_NE(readme.find("```idl\nmodule LUMO {\n" + type + "};\n```"), std::string::npos) << type;

    /* And the mistake it shows is reported as it says. */
    std::string bad = xml;
    // The searched text, kind="reliable" with its quotes, is 15 characters long and so is its
    // replacement. The first occurrence is changed, and the lines of the description stay where
    // they were.
    bad.replace(bad.find("kind=\"reliable\""), 15, "kind=\"reliabel\"");
    const std::string msg = load_error(bad, "hello_config.xml");
    // If the misspelling were accepted, the search below would look for "(no error)" in the
    // README; stopping here gives the clearer failure.
    ASSERT_NE(msg, "(no error)");
    EXPECT_NE(readme.find("`" + msg + "`"), std::string::npos) << msg;
}

} // namespace

// Checks two things about <security>: what is refused at load time, and that a refusal names the
// path and never quotes what the file holds. The end of the test follows the setting into the
// generated source.
TEST(Confgen, SecurityFilesAreCheckedWithoutShowingThem)
{
    const std::string dir = ::testing::TempDir();
    const std::string bad_key = dir + "/confgen_sec_bad.key";
    // Distinctive text that appears in no expected message, so finding it in an error can only
    // mean that file contents were copied there.
    const std::string secret = "not-a-key-but-secret-looking-words";
    std::ofstream(bad_key) << secret << "\n";
    const std::string cert = dir + "/confgen_sec.pem";
    // Four characters between the markers are far too few for a real certificate, yet the load
    // near the end of the test succeeds with this file. The check therefore looks for the PEM
    // block and does not parse what is inside.
    std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    auto sec = [](const std::string& key, const std::string& c, const std::string& extra = "") {
        return "<security identity_ca=\"/nonexistent/ca.pem\" identity_certificate=\"" + c +
               "\"\n private_key=\"" + key +
               "\" permissions_ca=\"/nonexistent/pca.pem\" governance=\"/nonexistent/g.p7s\" "
               "permissions=\"/nonexistent/p.p7s\"" +
               extra + "/>\n";
    };
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"a file left out",
         doc("<security identity_ca=\"a\" identity_certificate=\"b\" private_key=\"c\" "
             "permissions_ca=\"d\" governance=\"e\"/>\n"),
         "app.xml:4: <security> needs the attribute 'permissions'"},
        {"the key in the certificate's file", doc(sec(cert, cert)),
         "app.xml:4: <security> identity_certificate and private_key name one file"},
        {"an empty path", doc(sec("", cert)), "app.xml:5: 'private_key' of <security> is empty"},
        {"a key file without a key", doc(sec(bad_key, cert)),
         "app.xml:4: <security> private_key '" + bad_key + "' does not hold a PEM private key"},
        {"a certificate file without one", doc(sec("/nonexistent/k.pem", bad_key)),
         "app.xml:4: <security> identity_certificate '" + bad_key +
             "' does not hold a PEM certificate"},
        {"an unknown file", doc(sec("/nonexistent/k.pem", cert, " crl=\"x\"")),
         "app.xml:5: unknown attribute 'crl' of <security>"},
    };
    for (const auto& c : cases) {
        const std::string e = load_error(c.text);
        EXPECT_EQ(e, c.message) << c.what;
        // Kept apart from the exact comparison above, so it still holds if an expected message is
        // reworded later.
        EXPECT_EQ(e.find(secret), std::string::npos) << c.what;
    }
    // None of the paths under /nonexistent can be read, and the description is accepted all the
    // same: a file missing at generation time is not a mistake, because the paths are used when
    // the program runs.
    const Config ok = confgen::load_text(doc(sec("/nonexistent/k.pem", cert)), "app.xml", opts());
    ASSERT_TRUE(ok.security.on);
    const confgen::Output out = confgen::emit(ok, "app");
    EXPECT_NE(out.source.find(".security = &lumo_security_attr"), std::string::npos);
    // The generated source carries the path as a string, not the key itself.
    EXPECT_NE(out.source.find(".private_key = \"/nonexistent/k.pem\""), std::string::npos);
    // Without a <security> element the field is written as NULL, not left out, so the two cases
    // are told apart by the pointer.
    const Config off = confgen::load_text(doc(""), "app.xml", opts());
    EXPECT_NE(confgen::emit(off, "app").source.find(".security = NULL"), std::string::npos);
    std::remove(bad_key.c_str());
    std::remove(cert.c_str());
}
