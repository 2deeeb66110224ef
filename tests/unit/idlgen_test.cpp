// The IDL generator: parser, checksum texts, sizes and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "idl.h"

namespace
{

// A file that cannot be opened gives an empty string and no error, so a wrong directory shows up
// later, when the declarations are missing.
std::string read(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Matches the full scoped name, such as "LUMO::HelloWorld". The result points into doc, which has
// to outlive it.
const idl::Decl* find(const idl::Document& doc, const std::string& idl_name)
{
    for (auto& d : doc.decls)
        if (d->idl_name() == idl_name) return d.get();
    return nullptr;
}

TEST(Idlgen, Crc16Variant)
{
    EXPECT_EQ(idl::crc16("123456789"), 0x29B1); // CRC-16/CCITT-FALSE check value
    // With no input the start value comes back unchanged.
    EXPECT_EQ(idl::crc16(""), 0xFFFF);
}

TEST(Idlgen, ProjectTypesTextsChecksumsAndSizes)
{
    // Name is the scoped IDL name, text the canonical member list that the checksum is computed
    // over, and crc its four upper-case hex digits.
    struct Row {
        const char* name;
        const char* text;
        const char* crc;
        uint32_t size;
    };
    // A nested type appears in the text by its checksum and not its name: HelloWorld3 starts with
    // 560F, the checksum of HelloWorld, so a change to the inner struct changes the outer checksum
    // too. Sizes can be followed by hand. HelloWorld has 4 bytes for id, then 4 for the string
    // length and 65 for 64 characters and the terminator, 73 in all. Rounded up to 76, plus 4,
    // that gives 80.
    const Row hello[] = {
        {"LUMO::HelloWorld", "long id string<64> msg", "560F", 80},
        {"LUMO::HelloWorld1", "short short_data unsigned short ushort_data", "F1E7", 8},
        {"LUMO::HelloWorld2", "float float_data double double_data", "9679", 20},
        {"LUMO::HelloWorld3", "560F struct_data double double_data", "6DBA", 92},
        {"LUMO::HelloWorld4", "560F struct_data double double1_data double double2_data", "FAF4",
         100},
        {"LUMO::HelloWorld5", "560F struct1_data 560F struct2_data double double_data", "3B68",
         164},
        {"LUMO::BasicTypeStruct",
         "long id string<64> msg char tag uint8 u8_data short short_data unsigned short "
         "ushort_data unsigned long ulong_data long long llong_data unsigned long long "
         "ullong_data float float_data double double_data boolean bool_data",
         "5E5E", 128},
        {"LUMO::sdatatype", "long data1 long data2 long data3", "A56F", 16},
        // pinned by annotation; its text is still canonical
        {"LUMO::ComplexDataType",
         "A56F struct_data E475 enum_data long[100] array_data A56F[20] arrayType1_data", "7A70",
         660},
        {"StructSize50",
         "unsigned long id long data1 long data2 long data3 long data4 long data5 long data6 "
         "long data7 long data8 long data9 long data10 short data11 short data12 short data13",
         "35AE", 56},
    };
    idl::Document doc = idl::parse(read(LUMO_IDL_DIR "/HelloWorld.idl"), "HelloWorld.idl");
    for (const Row& r : hello) {
        const idl::Decl* d = find(doc, r.name);
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_EQ(idl::canonical_text(*d), r.text) << r.name;
        EXPECT_EQ(idl::crc16_text(*d), r.crc) << r.name;
        EXPECT_EQ(idl::size_constant(*d), r.size) << r.name;
    }
    // Only ComplexDataType carries a pinned value; the others are computed.
    for (auto& d : doc.decls) {
        // A pinned value replaces the computed one, so with another annotation in the file the
        // checksum rows above would no longer test the computation.
        if (d->name != "ComplexDataType") {
            EXPECT_EQ(d->annotations.count("crc16"), 0u) << d->name;
        }
    }

    // These types are declared outside a module, so their names carry no scope prefix.
    const Row perf[] = {
        {"HelloWorld1", "unsigned long index long message", "39E5", 12},
        {"HelloWorld148", "unsigned long index long message string<500> str_msg", "920A", 520},
        {"HelloWorld149", "unsigned long index long message string<1000> str_msg", "4144", 1020},
        {"AgentHelloWorld", "unsigned long long index unsigned long long sn", "F8E8", 20},
    };
    idl::Document pdoc = idl::parse(read(LUMO_GEN_IDL_DIR "/zollite_perf_demo.idl"), "perf.idl");
    for (const Row& r : perf) {
        const idl::Decl* d = find(pdoc, r.name);
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_EQ(idl::canonical_text(*d), r.text) << r.name;
        EXPECT_EQ(idl::crc16_text(*d), r.crc) << r.name;
        EXPECT_EQ(idl::size_constant(*d), r.size) << r.name;
    }
    // The exact count shows a declaration that was lost or added, even if it is not among the rows
    // above.
    EXPECT_EQ(pdoc.decls.size(), 299u);
    EXPECT_EQ(find(pdoc, "HelloWorld150"), nullptr);
}

// Checksum of the last struct of an IDL text.
std::string last_crc(const std::string& text)
{
    // The struct of interest has to come last in the text, after the types it uses. Text without a
    // declaration would leave back() with nothing to return.
    idl::Document s = idl::parse(text, "t.idl");
    return idl::crc16_text(*s.decls.back());
}

TEST(Idlgen, EqualMemberListsGiveEqualChecksums)
{
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    // Names of structs, modules and typedefs do not enter the checksum, and neither does the
    // spelling of a type, such as long or int32. Member names, their order, bounds, dimensions and
    // enumerator values do. Octet and char differ although both take one byte. With R as long[3],
    // an M of two R becomes long[2][3], the outer dimension first.
    const Pair pairs[] = {
        {"struct S { long a; };", "struct T { int32 a; };", true},
        {"struct S { unsigned long a; };", "struct T { uint32 a; };", true},
        {"struct S { long long a; unsigned short b; };", "struct T { int64 a; uint16 b; };", true},
        {"struct S { long a, b; };", "struct T { long a; long b; };", true},
        {"module M { struct S { long a; }; };", "struct T { long a; };", true},
        {"typedef long A[3]; struct S { A a; };", "struct T { long a[3]; };", true},
        {"typedef long R[3]; typedef R M[2]; struct S { M m; };", "struct T { long m[2][3]; };",
         true},
        {"struct N { long x; }; struct S { N n; };", "struct K { long x; }; struct T { K n; };",
         true},
        {"struct S { long a; };", "struct T { long b; };", false},
        {"struct S { long a; short b; };", "struct T { short b; long a; };", false},
        {"struct S { string<5> s; };", "struct T { string<6> s; };", false},
        {"struct S { octet a; };", "struct T { char a; };", false},
        {"struct S { long a[2]; };", "struct T { long a[3]; };", false},
        {"struct N { long x; }; struct S { N n; };", "struct N { short x; }; struct T { N n; };",
         false},
        {"enum E { A, B }; struct S { E e; };", "enum E { A, C }; struct T { E e; };", false},
        {"enum E { A, B }; struct S { E e; };", "enum E { A, @value(5) B }; struct T { E e; };",
         false},
    };
    for (const Pair& p : pairs) {
        if (p.same)
            EXPECT_EQ(last_crc(p.a), last_crc(p.b)) << p.a << " | " << p.b;
        else
            EXPECT_NE(last_crc(p.a), last_crc(p.b)) << p.a << " | " << p.b;
    }
    // The pinned value is used in place of the computed one and is brought to upper case.
    EXPECT_EQ(last_crc("@final @crc16(\"abcd\") struct S { long a; };"), "ABCD");
}

TEST(Idlgen, Sizes)
{
    // Body is the largest number of bytes the members can take, counted from offset 0. Size is
    // body rounded up to a multiple of 4, plus 4: a body of 6 gives 8 + 4 = 12.
    struct Row {
        const char* idl;
        uint32_t body;
        uint32_t size;
    };
    // In the last row c ends at 1 and the first string starts at 4. It takes 4 bytes of length, 3
    // characters and a terminator, ending at 12. The second ends at 20, and 20 + 4 = 24.
    const Row rows[] = {
        {"struct S { octet a; double d; };", 16, 20},
        {"struct S { string<1> s; };", 6, 12},
        {"struct S { long long x[2][2]; };", 32, 36},
        {"struct S { char c; string<3> s[2]; };", 20, 24},
    };
    for (const Row& r : rows) {
        idl::Document s = idl::parse(r.idl, "t.idl");
        EXPECT_EQ(idl::max_body_size(*s.decls.back()), r.body) << r.idl;
        EXPECT_EQ(idl::size_constant(*s.decls.back()), r.size) << r.idl;
    }
    // Nested structures start where the previous member ended, no own alignment.
    idl::Document s =
        idl::parse("struct N { octet o; long l; }; struct S { octet a; N n; };", "t.idl");
    // Member a takes byte 0, o follows at 1, and l is aligned to 4 and ends at 8. Aligning N as a
    // whole would put o at 4 and end at 12.
    EXPECT_EQ(idl::max_body_size(*s.decls.back()), 8u);
    EXPECT_THROW(
        idl::size_constant(*idl::parse("struct S { string<4294967280> s; };", "t").decls[0]),
        idl::Error);
    // The product is 2 to the power of 32 elements, which would wrap to 0 in 32-bit arithmetic and
    // pass as a tiny array.
    EXPECT_THROW(
        idl::size_constant(*idl::parse("struct S { long a[65536][65536]; };", "t").decls[0]),
        idl::Error);
}

// Samples larger than 16 bits can count: flat arrays, bounded sequences
// (count, then elements aligned to their size), nested and repeated large
// members. Large arrays of structures are sized without walking every element;
// the long rows check that shortcut against the element-by-element layout.
TEST(Idlgen, LargeSizes)
{
    struct Row {
        const char* idl;
        uint32_t body;
        uint32_t size;
    };
    // For the row with 999999 elements, s ends at 2, the first o sits at 2 and its d fills 8 to
    // 16. The next element starts at 16 and ends at 32, so each accounts for 16 bytes and the
    // total is 15999984. With the double first there is no padding after the last octet: three
    // elements end at 17, 33 and 49.
    const Row rows[] = {
        {"struct S { octet data[1048576]; };", 1048576, 1048580},
        {"struct S { sequence<octet, 1048576> data; };", 1048580, 1048584},
        {"typedef sequence<long, 20000> L; struct S { octet o; L l; };", 80008, 80012},
        {"struct S { char c; sequence<double, 2> d; };", 24, 28},
        {"enum E { A }; struct S { sequence<E, 3> e; octet o; };", 17, 24},
        {"struct S { sequence<octet, 3> a[2]; };", 15, 20},
        {"struct N { octet big[70000]; }; struct S { short a; N n[3]; };", 210002, 210008},
        {"struct N { octet b[65536]; }; struct M { N n; long l; }; struct S { octet o; M m; };",
         65544, 65548},
        // 16 bytes per element once the first has settled the alignment.
        {"struct C { octet o; double d; }; struct S { short s; C c[999999]; };", 15999984,
         15999988},
        {"struct C { double d; octet o; }; struct S { octet p; C c[3]; };", 49, 56},
        {"struct C { octet o; long l; }; struct S { C c[1000][1000]; };", 8000000, 8000004},
        {"struct S { string<65535> t[20]; };", 1310800, 1310804},
    };
    for (const Row& r : rows) {
        idl::Document s = idl::parse(r.idl, "t.idl");
        EXPECT_EQ(idl::max_body_size(*s.decls.back()), r.body) << r.idl;
        EXPECT_EQ(idl::size_constant(*s.decls.back()), r.size) << r.idl;
    }
}

// Forms that cannot work are refused with the reason, not with a wrong size.
TEST(Idlgen, LargeFormsRefusedWithReason)
{
    // The reason is a part of the error text, not the whole message.
    struct Bad {
        const char* idl;
        const char* reason;
    };
    // The size rows lie close to the limit. An array of 2147483647 octets is still accepted, as
    // the error then names the member behind it, while two elements of 1073741824 octets, one byte
    // more, are refused.
    const Bad bad[] = {
        {"struct S { sequence<long> a; };", "unbounded sequences are not supported"},
        {"struct S { sequence<long, 0> a; };", "must be positive"},
        {"struct N { long x; }; struct S { sequence<N, 4> a; };", "only primitive and enumeration"},
        {"struct S { sequence<string<4>, 4> a; };", "only primitive and enumeration"},
        {"typedef long A[2]; struct S { sequence<A, 4> a; };", "only primitive and enumeration"},
        {"typedef sequence<long, 2> Q; struct S { sequence<Q, 4> a; };",
         "only primitive and enumeration"},
        {"struct S { octet a[2147483644]; octet b[8]; };", "member b of S is too large"},
        {"struct S { sequence<double, 300000000> a; };", "member a of S is too large"},
        {"struct N { octet a[1073741824]; }; struct S { N n[2]; };", "member n of S is too large"},
        {"struct C { octet o; long l; }; struct S { C c[300000000]; };", "is too large"},
        {"struct N { octet a[2147483647]; long b; }; struct S { N n; };", "member b of N"},
    };
    for (const Bad& b : bad) {
        try {
            // Parsing and sizing share one try block, so a row passes whichever of the two steps
            // refuses it.
            idl::Document s = idl::parse(b.idl, "t.idl");
            for (auto& d : s.decls)
                if (d->kind == idl::Decl::Struct) idl::size_constant(*d);
            // Reached when nothing was thrown. The failure is recorded and the loop goes on, so
            // one run shows all the rows that were wrongly accepted.
            ADD_FAILURE() << "accepted: " << b.idl;
        } catch (const idl::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos)
                << b.idl << " -> " << e.what();
        }
    }
}

TEST(Idlgen, MalformedIdlIsRefusedWithItsLine)
{
    // Where is normally the file and line prefix of the message. The row with the malformed
    // checksum looks for the offending value instead.
    struct Bad {
        const char* idl;
        const char* where;
    };
    const Bad bad[] = {
        {"struct S { long a; }", "t.idl:1:"},
        {"struct S {\n  long a\n};", "t.idl:3:"},
        {"struct S { Unknown a; };", "t.idl:1:"},
        {"struct S { string s; };", "t.idl:1:"},
        {"struct S { string<0> s; };", "t.idl:1:"},
        {"struct S { long a[0]; };", "t.idl:1:"},
        {"struct S { long a[4294967296]; };", "t.idl:1:"},
        {"struct S { long a; long a; };", "t.idl:1:"},
        {"struct S { long a; }; struct S { long b; };", "t.idl:1:"},
        {"struct S { };", "t.idl:1:"},
        {"struct S { S s; };", "t.idl:1:"},
        {"struct S;", "t.idl:1:"},
        {"union U switch (long) { case 1: long a; };", "t.idl:1:"},
        {"struct S { sequence<long> a; };", "t.idl:1:"},
        {"struct S { long double a; };", "t.idl:1:"},
        {"struct S { wchar a; };", "t.idl:1:"},
        {"struct S { unsigned char a; };", "t.idl:1:"},
        {"struct S { long struct; };", "t.idl:1:"},
        {"module M { struct S { long a; };", "t.idl:1:"},
        {"/* open comment\nstruct S { long a; };", "t.idl:1:"},
        {"struct S { long $a; };", "t.idl:1:"},
        {"struct S { long a; };\nconst long X = 3;", "t.idl:2:"},
        {"@crc16(\"XYZ\") struct S { long a; };", "XYZ"},
        {"enum E { A, A };", "t.idl:1:"},
        {"enum E { A, @value(x) B };", "t.idl:1:"},
        {"struct S { long a = 3; };", "t.idl:1:"},
        {"@annot(unterminated struct S { long a; };", "t.idl:1:"},
        {"struct S { ::M::T a; };", "t.idl:1:"},
    };
    for (const Bad& b : bad) {
        try {
            idl::Document s = idl::parse(b.idl, "t.idl");
            // Building the checksums as well covers input that the parser lets through and that is
            // refused when a declaration is used.
            for (auto& d : s.decls)
                idl::crc16_text(*d);
            ADD_FAILURE() << "accepted: " << b.idl;
        } catch (const idl::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.where), std::string::npos)
                << b.idl << " -> " << e.what();
        }
    }
}

TEST(Idlgen, GeneratedCodeShape)
{
    idl::Document s = idl::parse("module M { enum E { A, B }; typedef long L[2];\n"
                                 "struct S { E e; L l; string<3> t; }; };",
                                 "t.idl");
    idl::Output out = idl::generate(s, "TPlugin");
    // Fragments are searched for one by one, so their order is free but their spelling and spacing
    // are not. Scopes turn into underscores, M::S into M_S. The size follows the rule from the
    // Sizes test: 4 for e, 8 for l and 4 + 4 for the string make 20, plus 4 is 24.
    const char* in_header[] = {
        "#define M_S_SIZE 24u",
        "typedef uint32_t M_E;",
        "    M_A = 0u,",
        "typedef int32_t M_L[2];",
        "    char t[4];",
        "extern const struct type_plugin M_S_typeplugin;",
        "bool M_S_serialize(void* data, struct serialized_payload* payload);",
        "extern const struct type_plugin_entry TPlugin_types[];",
        "#ifdef __cplusplus\nextern \"C\" {",
    };
    for (const char* h : in_header)
        EXPECT_NE(out.header.find(h), std::string::npos) << h;
    // Enumerations and typedefs get the four helper functions only.
    EXPECT_EQ(out.header.find("M_E_serialize(void*"), std::string::npos);
    EXPECT_EQ(out.header.find("M_L_typeplugin"), std::string::npos);
    // The name M_E_serialize is also the start of this function's name, which is why the check for
    // its absence above includes the "(void*" of the parameter list.
    EXPECT_NE(out.header.find("bool M_E_serialize_topic(lumo_cdr_t* cdr, const M_E* topic);"),
              std::string::npos);
    // The bound of 3 becomes a capacity of 4 with the terminator. Both directions have to pass the
    // same capacity as the array t[4] in the header.
    const char* in_source[] = {
        "\"M::S\", M_S_serialize, M_S_deserialize, M_S_get_type_size, \"",
        "mcdr_serialize_bounded_string(cdr, topic->t, 4u)",
        "mcdr_deserialize_string(cdr, topic->t, 4u)",
        "pr_warn(\"size:%d, M_S_SIZE:%d\\n\"",
        "pr_warn(\"size is not equal to M_S_SIZE\\n\")",
        "lumo_calloc(1u, sizeof(M_S))",
    };
    for (const char* c : in_source)
        EXPECT_NE(out.source.find(c), std::string::npos) << c;
}

TEST(Idlgen, SequenceCodeShape)
{
    idl::Document s = idl::parse("module M { typedef sequence<int16, 5> Q;\n"
                                 "struct S { sequence<octet, 1048576> data; Q q; }; };",
                                 "t.idl");
    idl::Output out = idl::generate(s, "TPlugin");
    // A sequence written directly in a struct gets a record type of its own, named after struct
    // and member, while one behind a typedef uses the typedef's name. For the size, data ends at
    // 1048580, the count of q at 1048584 and its five 2-byte values at 1048594. Rounded up to
    // 1048596, plus 4, that is 1048600.
    const char* in_header[] = {
        "#define M_S_SIZE 1048600u",
        "typedef struct M_S_data_seq {\n    uint32_t length;",
        "    uint8_t value[1048576];\n} M_S_data_seq;",
        "typedef struct M_Q {",
        "    int16_t value[5];\n} M_Q;",
        "    M_S_data_seq data;\n    M_Q q;",
    };
    for (const char* h : in_header)
        EXPECT_NE(out.header.find(h), std::string::npos) << h;
    // Writing passes the current length, which has to be checked against the bound first. Reading
    // passes the bound as the limit and gets the actual count through n. The length field lies
    // inside a nested record, so its position is the sum of two offsets.
    const char* in_source[] = {
        // A length past the bound would read past the record.
        "if (topic->data.length > 1048576u) return false;",
        "mcdr_serialize_sequence_uint8_t(cdr, topic->data.value, topic->data.length)",
        "mcdr_deserialize_sequence_uint8_t(cdr, topic->data.value, 1048576u, &n)",
        "mcdr_deserialize_sequence_int16_t(cdr, (*topic).value, 5u, &n)",
        "M_Q_serialize_topic(cdr, &topic->q)",
        "1048576, 1, 1, offsetof(M_S, data) + offsetof(M_S_data_seq, length)}",
    };
    for (const char* c : in_source)
        EXPECT_NE(out.source.find(c), std::string::npos) << c;
}

} // namespace
