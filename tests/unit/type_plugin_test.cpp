// test-labels: cross
// Generated type plug-ins: golden payloads, malformed input, sizes and
// checksums, and a round trip of every generated type against an
// independent CDR model built from the types' field tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FeatureTypesPlugin.h"
#include "HelloWorldPlugin.h"
#include "log_capture.h"
#include "lumo/core/cdr/helpers.h"
#include "lumo/utils/mm.h"
#include "lumo/utils/mm_stat.h"
#include "mcdr/mcdr.h"
#include "zollite_perf_demoPlugin.h"

// Runs generated serializers and deserializers, directly and through their plug-in tables.
// HelloWorld is checked against bytes written by hand, which fix the format: a 4-byte header whose
// last byte gives the padding, then a body aligned from its own start. For types with a field
// table, fill_random() makes a record and model_encode() builds the expected payload. The
// plug-in's output must equal it, and payloads in both byte orders must decode to the same fields.
// In a serialized_payload the second member is the capacity and recv_size the bytes in use.
extern "C" uint32_t lumo_types_c11_check(uint8_t* buffer, uint32_t size);

namespace
{

using Bytes = std::vector<uint8_t>;

// Bytes 0 and 1 say little-endian, and byte 3 says one byte of padding. The body is the id 7, the
// count 3 (which includes the NUL), then "hi" and its NUL: 11 bytes, padded to 12, so 16 with the
// header.
const Bytes HI_PAYLOAD = {0x00, 0x01, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00,
                          0x03, 0x00, 0x00, 0x00, 'h',  'i',  0x00, 0x00};

std::vector<const type_plugin_entry*> all_entries()
{
    std::vector<const type_plugin_entry*> v;
    for (uint32_t i = 0; i < HelloWorldPlugin_types_count; i++)
        v.push_back(&HelloWorldPlugin_types[i]);
    for (uint32_t i = 0; i < zollite_perf_demoPlugin_types_count; i++)
        v.push_back(&zollite_perf_demoPlugin_types[i]);
    return v;
}

// The project's types plus the test-only ones that reach every generator
// construct (nested modules, multi-dimensional arrays, arrays of strings,
// enums and structures, typedef chains).
std::vector<const type_plugin_entry*> all_entries_and_features()
{
    auto v = all_entries();
    for (uint32_t i = 0; i < FeatureTypesPlugin_types_count; i++)
        v.push_back(&FeatureTypesPlugin_types[i]);
    return v;
}

// The payload points into b and owns nothing, so b must outlive it and must not be resized
// meanwhile.
serialized_payload payload_of(Bytes& b, uint32_t recv)
{
    return serialized_payload{recv, static_cast<uint32_t>(b.size()), b.data()};
}

TEST(TypePlugin, HelloWorldGoldenBytes)
{
    LUMO_HelloWorld s;
    LUMO_HelloWorld_init(&s);
    s.id = 7;
    strcpy(s.msg, "hi");
    // Filled with a pattern so that a write past the 16 bytes can be seen.
    Bytes buf(80, 0xAA);
    serialized_payload p = payload_of(buf, 0);
    ASSERT_TRUE(LUMO_HelloWorld_typeplugin.serialize(&s, &p));
    EXPECT_EQ(p.recv_size, 16u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), HI_PAYLOAD);
    EXPECT_EQ(buf[16], 0xAA); // nothing written beyond the sample

    LUMO_HelloWorld back;
    LUMO_HelloWorld_init(&back);
    ASSERT_TRUE(LUMO_HelloWorld_typeplugin.deserialize(&back, &p));
    EXPECT_EQ(back.id, 7);
    EXPECT_STREQ(back.msg, "hi");

    // The same sample from C11 code through the generated headers.
    Bytes c(80, 0xAA);
    EXPECT_EQ(lumo_types_c11_check(c.data(), 80), 16u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 16), HI_PAYLOAD);
}

TEST(TypePlugin, HelloWorldLongestMessage)
{
    LUMO_HelloWorld s;
    LUMO_HelloWorld_init(&s);
    s.id = -1;
    // Fills 64 of the 65 bytes; the last one keeps the NUL from LUMO_HelloWorld_init().
    memset(s.msg, 'x', 64);
    Bytes buf(80, 0xAA);
    serialized_payload p = payload_of(buf, 0);
    ASSERT_TRUE(LUMO_HelloWorld_serialize(&s, &p));
    // 4 header + 4 id + 4 count + 65 characters = 77, plus 3 bytes of padding.
    EXPECT_EQ(p.recv_size, 80u);
    EXPECT_EQ(buf[3], 3); // padding count
    EXPECT_EQ(buf[8], 65);
    EXPECT_EQ(buf[12 + 64], 0);
    LUMO_HelloWorld back;
    ASSERT_TRUE(LUMO_HelloWorld_deserialize(&back, &p));
    EXPECT_EQ(std::string(back.msg), std::string(64, 'x'));
}

TEST(TypePlugin, SerializeRefusals)
{
    LUMO_HelloWorld s;
    LUMO_HelloWorld_init(&s);
    strcpy(s.msg, "hi");
    Bytes buf(80, 0);

    // Capacities below the 16 bytes needed fail and leave recv_size alone.
    for (uint32_t cap = 0; cap < 16; cap++) {
        // 1234 is a marker: a refused call must not touch recv_size.
        serialized_payload p{1234, cap, buf.data()};
        EXPECT_FALSE(LUMO_HelloWorld_serialize(&s, &p)) << cap;
        EXPECT_EQ(p.recv_size, 1234u) << cap;
    }
    serialized_payload null_data{1234, 80, nullptr};
    EXPECT_FALSE(LUMO_HelloWorld_serialize(&s, &null_data));
    serialized_payload ok{0, 80, buf.data()};
    EXPECT_FALSE(LUMO_HelloWorld_serialize(nullptr, &ok));
    EXPECT_FALSE(LUMO_HelloWorld_serialize(&s, nullptr));

    // A string member without a NUL in its capacity is refused, not read past.
    memset(s.msg, 'y', sizeof s.msg);
    EXPECT_FALSE(LUMO_HelloWorld_serialize(&s, &ok));
    LUMO_HelloWorld3 s3;
    LUMO_HelloWorld3_init(&s3);
    // The same refusal has to come up from a string inside a nested structure.
    memset(s3.struct_data.msg, 'y', sizeof s3.struct_data.msg);
    EXPECT_FALSE(LUMO_HelloWorld3_serialize(&s3, &ok));

    // A failing member makes serialize_topic false even before the flag is
    // looked at, and later members are not written.
    lumo_cdr_t cdr;
    // Six bytes take the 4-byte id but not the string's 4-byte count, so the failure happens at
    // the second member.
    Bytes small(6, 0xAA);
    mcdr_init_buffer(&cdr, small.data(), small.size());
    LUMO_HelloWorld_init(&s);
    EXPECT_FALSE(LUMO_HelloWorld_serialize_topic(&cdr, &s));
    EXPECT_FALSE(LUMO_HelloWorld_serialize_topic(nullptr, &s));
}

// A sequence's length is data like any other: past the bound it is refused
// on either side, never read or written beyond the record.
TEST(TypePlugin, SequenceLengthPastBound)
{
    // In 16 bits this size would turn into 4592, so a narrow size variable anywhere in the chain
    // would show here.
    EXPECT_EQ(LARGE_SIZE, 135664u); // above 16 bits, counted by hand
    EXPECT_EQ(Large_typeplugin.type_size(), LARGE_SIZE);
    std::vector<Large> rec(2); // heap: the record is large
    Large* s = &rec[0];
    Large* back = &rec[1];
    Large_init(s);
    Bytes buf(LARGE_SIZE, 0);
    serialized_payload p{0, LARGE_SIZE, buf.data()};
    // Points at a count inside the record s, so the loop can set one length at a time. It is put
    // back to 0 at the end of a pass, so only one sequence is out of range at once.
    struct Over {
        const char* what;
        uint32_t* length;
        uint32_t bound;
    };
    // Covers sequences directly in the record, in an array of structures, and as elements of an
    // array.
    const Over over[] = {
        {"blob", &s->blob.length, 70000},
        {"colors", &s->colors.length, 4},
        {"chunks[1].weights", &s->chunks[1].weights.length, 3},
        {"shorts[1]", &s->shorts[1].length, 3},
    };
    for (const Over& o : over) {
        *o.length = o.bound;
        EXPECT_TRUE(Large_serialize(s, &p)) << o.what;
        *o.length = o.bound + 1;
        EXPECT_FALSE(Large_serialize(s, &p)) << o.what;
        *o.length = 0xFFFFFFFFu;
        // Adding 1 to this count in 32 bits gives 0, so a bound check on an increased count would
        // let it through.
        EXPECT_FALSE(Large_serialize(s, &p)) << o.what;
        *o.length = 0;
    }

    // Received: the blob's count (body offset 4) one past the bound, and the
    // largest count; the record's length is left as it was.
    Large_init(s);
    // With its sequences empty the record gives a valid payload, which then gets a false count.
    ASSERT_TRUE(Large_serialize(s, &p));
    for (uint32_t count : {70001u, 0xFFFFFFFFu}) {
        Bytes wire(buf.begin(), buf.begin() + p.recv_size);
        // Body offset 4 is byte 8 behind the header. The count goes in low byte first: 70001 is
        // 0x11171, stored as 71 11 01 00.
        for (int i = 0; i < 4; i++)
            wire[8 + i] = static_cast<uint8_t>(count >> (8 * i));
        serialized_payload in{static_cast<uint32_t>(wire.size()),
                              static_cast<uint32_t>(wire.size()), wire.data()};
        Large_init(back);
        // A marker that shows whether the refused count was written to the record.
        back->blob.length = 7;
        EXPECT_FALSE(Large_deserialize(back, &in)) << count;
        EXPECT_EQ(back->blob.length, 7u) << count;
    }
}

struct BadCase {
    const char* what;
    Bytes bytes;
    int32_t recv_delta; // recv_size = bytes.size() + delta
};

TEST(TypePlugin, DeserializeMalformed)
{
    // Copies the good payload and replaces single bytes, so a case differs from a valid sample
    // only in the named place. Offsets include the 4-byte header, and at() throws on one outside
    // the payload.
    auto hi = [](std::initializer_list<std::pair<size_t, uint8_t>> patch) {
        Bytes b = HI_PAYLOAD;
        for (auto& p : patch)
            b.at(p.first) = p.second;
        return b;
    };
    // Offset 1 is the byte-order identifier, 3 the padding count, 8 the low byte of the string
    // count and 14 the NUL. A padding count of 2 leaves 10 of the 12 body bytes, while the string
    // needs 11.
    const std::vector<BadCase> cases = {
        {"header only", {0x00, 0x01, 0x00, 0x00}, 0},
        {"shorter than header", {0x00, 0x01, 0x00}, 0},
        {"empty", {}, 0},
        {"id only", {0x00, 0x01, 0x00, 0x00, 7, 0, 0, 0}, 0},
        {"count cut", {0x00, 0x01, 0x00, 0x00, 7, 0, 0, 0, 3, 0}, 0},
        {"identifier 00 02", hi({{1, 0x02}}), 0},
        {"identifier 00 03", hi({{1, 0x03}}), 0},
        {"identifier XCDR2 LE", hi({{1, 0x07}}), 0},
        {"identifier XCDR2 BE", hi({{1, 0x06}}), 0},
        {"identifier 01 01", hi({{0, 0x01}}), 0},
        {"identifier 00 09", hi({{1, 0x09}}), 0},
        {"string without NUL", hi({{14, 'x'}}), 0},
        {"string count 0", hi({{8, 0}}), 0},
        {"string count 66",
         [] {
             // Only the count is wrong here: 65 letters and a NUL really are 66 bytes, and the
             // 74-byte body has its 2 bytes of padding. The member holds 65, so the refusal must
             // come from its capacity.
             Bytes b = {0x00, 0x01, 0x00, 0x02, 7, 0, 0, 0, 66, 0, 0, 0};
             b.resize(b.size() + 65, 'a');
             b.push_back(0);
             b.resize(b.size() + 2, 0);
             return b;
         }(),
         0},
        {"string count beyond data", hi({{8, 40}}), 0},
        {"string count near 2^32", hi({{8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}}), 0},
        {"padding longer than body", {0x00, 0x01, 0x00, 0x03, 7, 0}, 0},
        {"body cut by padding count", hi({{3, 2}}), 0},
    };
    for (const auto& c : cases) {
        Bytes b = c.bytes;
        serialized_payload p{static_cast<uint32_t>(static_cast<int32_t>(b.size()) + c.recv_delta),
                             static_cast<uint32_t>(b.size()), b.empty() ? nullptr : b.data()};
        Bytes storage(256, 0);
        // Gives the empty payload a real pointer, so it is refused for its size and not for null
        // data, which is tested separately below.
        if (b.empty()) p.data = storage.data();
        LUMO_HelloWorld out;
        EXPECT_FALSE(LUMO_HelloWorld_deserialize(&out, &p)) << c.what;
    }
    Bytes b = HI_PAYLOAD;
    serialized_payload p = payload_of(b, 16);
    LUMO_HelloWorld out;
    EXPECT_FALSE(LUMO_HelloWorld_deserialize(nullptr, &p));
    EXPECT_FALSE(LUMO_HelloWorld_deserialize(&out, nullptr));
    serialized_payload no_data{16, 16, nullptr};
    EXPECT_FALSE(LUMO_HelloWorld_deserialize(&out, &no_data));
}

TEST(TypePlugin, DeserializeAcceptedForms)
{
    struct Good {
        const char* what;
        Bytes bytes;
    };
    // 0x05 has the low bits 01, so one byte is padding. 0xFC has 00, so that payload ends right
    // after the NUL with 15 bytes and no padding; the 0xFF before it is ignored.
    const std::vector<Good> cases = {
        {"little-endian", HI_PAYLOAD},
        {"big-endian", {0x00, 0x00, 0x00, 0x01, 0, 0, 0, 7, 0, 0, 0, 3, 'h', 'i', 0, 0}},
        // only the low two bits of the options count as padding
        {"options 0x05", {0x00, 0x01, 0x00, 0x05, 7, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0, 0}},
        {"options 0xFC 0xFF", {0x00, 0x01, 0xFF, 0xFC, 7, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0}},
    };
    for (const auto& c : cases) {
        Bytes b = c.bytes;
        serialized_payload p = payload_of(b, static_cast<uint32_t>(b.size()));
        LUMO_HelloWorld out;
        LUMO_HelloWorld_init(&out);
        ASSERT_TRUE(LUMO_HelloWorld_deserialize(&out, &p)) << c.what;
        EXPECT_EQ(out.id, 7) << c.what;
        EXPECT_STREQ(out.msg, "hi") << c.what;
    }
}

TEST(TypePlugin, UnknownEnumValueIsKept)
{
    static LUMO_ComplexDataType s, back;
    LUMO_ComplexDataType_init(&s);
    // Not one of the enumerators; it has to pass through both directions unchanged instead of
    // being refused or replaced.
    s.enum_data = 0xDEADBEEFu;
    s.array_data[99] = 5;
    s.arrayType1_data[19].data3 = -9;
    Bytes buf(LUMO_COMPLEXDATATYPE_SIZE, 0);
    serialized_payload p = payload_of(buf, 0);
    ASSERT_TRUE(LUMO_ComplexDataType_serialize(&s, &p));
    EXPECT_EQ(p.recv_size, LUMO_COMPLEXDATATYPE_SIZE);
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(LUMO_ComplexDataType_deserialize(&back, &p));
    EXPECT_EQ(back.enum_data, 0xDEADBEEFu);
    EXPECT_EQ(back.array_data[99], 5);
    EXPECT_EQ(back.arrayType1_data[19].data3, -9);
    EXPECT_EQ(LUMO_THREE, 3u);
}

TEST(TypePlugin, NamesSizesAndChecksums)
{
    // The size is written out as a number and compared with both the generated constant and
    // type_size(), so a mistake shared by those two still shows.
    struct Named {
        const type_plugin* plugin;
        const char* name;
        const char* crc16;
        uint32_t size;
        uint32_t size_constant;
    };
    const Named named[] = {
        {&LUMO_HelloWorld_typeplugin, "LUMO::HelloWorld", "560F", 80, LUMO_HELLOWORLD_SIZE},
        {&LUMO_HelloWorld1_typeplugin, "LUMO::HelloWorld1", "F1E7", 8, LUMO_HELLOWORLD1_SIZE},
        {&LUMO_HelloWorld2_typeplugin, "LUMO::HelloWorld2", "9679", 20, LUMO_HELLOWORLD2_SIZE},
        {&LUMO_HelloWorld3_typeplugin, "LUMO::HelloWorld3", "6DBA", 92, LUMO_HELLOWORLD3_SIZE},
        {&LUMO_HelloWorld4_typeplugin, "LUMO::HelloWorld4", "FAF4", 100, LUMO_HELLOWORLD4_SIZE},
        {&LUMO_HelloWorld5_typeplugin, "LUMO::HelloWorld5", "3B68", 164, LUMO_HELLOWORLD5_SIZE},
        {&LUMO_BasicTypeStruct_typeplugin, "LUMO::BasicTypeStruct", "5E5E", 128,
         LUMO_BASICTYPESTRUCT_SIZE},
        {&LUMO_sdatatype_typeplugin, "LUMO::sdatatype", "A56F", 16, LUMO_SDATATYPE_SIZE},
        {&LUMO_ComplexDataType_typeplugin, "LUMO::ComplexDataType", "7A70", 660,
         LUMO_COMPLEXDATATYPE_SIZE},
        {&StructSize50_typeplugin, "StructSize50", "35AE", 56, STRUCTSIZE50_SIZE},
        {&HelloWorld1_typeplugin, "HelloWorld1", "39E5", 12, HELLOWORLD1_SIZE},
        {&HelloWorld147_typeplugin, "HelloWorld147", "39E5", 12, HELLOWORLD147_SIZE},
        {&HelloWorld148_typeplugin, "HelloWorld148", "920A", 520, HELLOWORLD148_SIZE},
        {&HelloWorld149_typeplugin, "HelloWorld149", "4144", 1020, HELLOWORLD149_SIZE},
        {&HelloWorld151_typeplugin, "HelloWorld151", "39E5", 12, HELLOWORLD151_SIZE},
        {&HelloWorld299_typeplugin, "HelloWorld299", "39E5", 12, HELLOWORLD299_SIZE},
        {&AgentHelloWorld_typeplugin, "AgentHelloWorld", "F8E8", 20, AGENTHELLOWORLD_SIZE},
    };
    // Cleared here so that the warning count at the end covers only the calls of this test.
    logcap::clear();
    for (const auto& n : named) {
        EXPECT_STREQ(n.plugin->name, n.name);
        EXPECT_STREQ(n.plugin->crc16, n.crc16) << n.name;
        EXPECT_EQ(n.size_constant, n.size) << n.name;
        EXPECT_EQ(n.plugin->type_size(), n.size) << n.name;
    }
    // From offset 0: 4 id + 4 count + 65 characters = 73, without header or final padding. From
    // offset 1, three bytes come first to align the id, giving 76.
    EXPECT_EQ(LUMO_HelloWorld_topic_max_size(0), 73u);
    EXPECT_EQ(LUMO_HelloWorld_topic_max_size(1), 76u); // padded to 4 first

    // The whole family: 10 + 299 types, unique names, every two-member perf
    // type with the same checksum.
    auto entries = all_entries();
    EXPECT_EQ(HelloWorldPlugin_types_count, 10u);
    EXPECT_EQ(zollite_perf_demoPlugin_types_count, 299u);
    std::set<std::string> names;
    int perf_pairs = 0;
    for (auto* e : entries) {
        // insert() reports false for a name already in the set, which exposes a duplicate.
        EXPECT_TRUE(names.insert(e->plugin->name).second) << e->plugin->name;
        EXPECT_EQ(e->plugin->type_size(), e->size_constant) << e->plugin->name;
        /* the record size the adaptor reports for a received sample */
        EXPECT_EQ(e->plugin->sample_size, e->sample_size) << e->plugin->name;
        EXPECT_EQ(strlen(e->plugin->crc16), 4u);
        std::string name = e->plugin->name;
        // A match at position 0 means the name starts with HelloWorld, which leaves out the LUMO::
        // types and AgentHelloWorld. Numbers 148 and 149 have other layouts and checksums.
        if (name.rfind("HelloWorld", 0) == 0 && name != "HelloWorld148" &&
            name != "HelloWorld149") {
            perf_pairs++;
            EXPECT_STREQ(e->plugin->crc16, "39E5") << name;
            EXPECT_EQ(e->size_constant, 12u) << name;
        }
    }
    // Numbers 1 to 299 without 148, 149 and the absent 150 make 296.
    EXPECT_EQ(perf_pairs, 296);
    EXPECT_EQ(names.count("HelloWorld150"), 0u);
    EXPECT_EQ(logcap::count_level(LUMO_LOG_LEVEL_WARN), 0u)
        << logcap::dump(); // sizes agree with the constants: nothing logged
}

TEST(TypePlugin, CreateDeleteLeavesHeapAsBefore)
{
    static uint8_t region[64 * 1024];
    // The entry with the null address ends the region list.
    const mem_region regions[] = {{region, sizeof region}, {nullptr, 0}};
    // Drops heap regions left by earlier tests, so the usage figures below refer to this region
    // alone.
    lumo_mm_reset();
    ASSERT_EQ(lumo_mm_region_register(regions), 0);
    size_t before = dynamic_mem_get_cur_used();
    LUMO_ComplexDataType* s = LUMO_ComplexDataType_create();
    ASSERT_NE(s, nullptr);
    const uint8_t zero[sizeof *s] = {};
    // Compares the whole record, padding between members included, so creation must clear the full
    // block.
    EXPECT_EQ(memcmp(s, zero, sizeof *s), 0);
    EXPECT_GT(dynamic_mem_get_cur_used(), before);
    LUMO_ComplexDataType_delete(s);
    LUMO_ComplexDataType_delete(nullptr);
    EXPECT_EQ(dynamic_mem_get_cur_used(), before);
    lumo_mm_reset();
}

// ---------------------------------------------------------------------------
// Round trips of every generated type against a reference CDR encoder that
// knows nothing but the field table.

/* `src` is a number of n bytes in host order. */
void model_put(Bytes& body, const uint8_t* src, uint32_t n, bool le)
{
    if (n > 1)
        while (body.size() % n)
            body.push_back(0);
    const bool same = le == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    for (uint32_t i = 0; i < n; i++)
        body.push_back(src[same ? i : n - 1 - i]);
}

uint32_t seq_length(const type_plugin_field& fd, const uint8_t* sample)
{
    uint32_t n;
    memcpy(&n, sample + fd.length_offset, 4);
    return n;
}

Bytes model_encode(const type_plugin_entry& e, const uint8_t* sample, bool le)
{
    Bytes body;
    for (uint32_t f = 0; f < e.field_count; f++) {
        // The table knows three shapes: a sequence with its length stored elsewhere in the record,
        // a string marked by size 0, and otherwise count elements of size bytes, where a plain
        // member has count 1.
        const type_plugin_field& fd = e.fields[f];
        const uint8_t* at = sample + fd.offset;
        if (fd.sequence) {
            // Count, then the elements aligned to their size even when none.
            uint32_t len = seq_length(fd, sample);
            uint8_t cnt[4];
            memcpy(cnt, &len, 4);
            model_put(body, cnt, 4, le);
            while (body.size() % fd.size)
                body.push_back(0);
            for (uint32_t i = 0; i < len; i++)
                model_put(body, at + i * fd.size, fd.size, le);
        } else if (fd.size == 0) {
            // The count includes the NUL, which is copied along with the characters.
            uint32_t len = static_cast<uint32_t>(strlen(reinterpret_cast<const char*>(at))) + 1;
            uint8_t cnt[4];
            memcpy(cnt, &len, 4);
            model_put(body, cnt, 4, le);
            body.insert(body.end(), at, at + len);
        } else {
            for (uint32_t i = 0; i < fd.count; i++)
                model_put(body, at + i * fd.size, fd.size, le);
        }
    }
    // Fills the body up to a multiple of four: 11 bytes need 1, and 12 need 0 because of the outer
    // remainder.
    uint8_t pad = static_cast<uint8_t>((4 - body.size() % 4) % 4);
    Bytes out(4 + body.size() + pad, 0);
    out[1] = le ? 0x01 : 0x00;
    out[3] = pad;
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// Random content; strings get a random length below capacity (or the full
// length when `longest`).
void fill_random(const type_plugin_entry& e, uint8_t* sample, std::mt19937& rng, bool longest)
{
    // Random bytes go everywhere first, including structure padding and the space behind a
    // string's NUL. A serializer that copied such bytes would differ from the model.
    for (uint32_t i = 0; i < e.sample_size; i++)
        sample[i] = static_cast<uint8_t>(rng());
    for (uint32_t f = 0; f < e.field_count; f++) {
        const type_plugin_field& fd = e.fields[f];
        if (fd.sequence) {
            // count is the bound here, so the remainder by count + 1 makes a full sequence
            // possible as well as an empty one.
            uint32_t len = longest ? fd.count : rng() % (fd.count + 1);
            memcpy(sample + fd.length_offset, &len, 4);
            continue;
        }
        if (fd.size != 0) continue;
        // For a string, count is the capacity with the NUL, so at most count - 1 characters fit.
        // Only letters are used, so no NUL ends the string early.
        uint32_t len = longest ? fd.count - 1 : rng() % fd.count;
        for (uint32_t i = 0; i < len; i++)
            sample[fd.offset + i] = static_cast<uint8_t>('a' + rng() % 26);
        sample[fd.offset + len] = 0;
    }
}

// Compares only what is carried in the payload: the used elements of a sequence and strings up to
// the NUL. The bytes behind them are random in one record and zero in the other, so comparing
// whole records would fail.
void expect_same_fields(const type_plugin_entry& e, const uint8_t* a, const uint8_t* b)
{
    for (uint32_t f = 0; f < e.field_count; f++) {
        const type_plugin_field& fd = e.fields[f];
        if (fd.sequence) {
            // Stops on different lengths, because the comparison below uses the length of a for
            // both records.
            ASSERT_EQ(seq_length(fd, a), seq_length(fd, b)) << e.plugin->name << " field " << f;
            EXPECT_EQ(memcmp(a + fd.offset, b + fd.offset, fd.size * seq_length(fd, a)), 0)
                << e.plugin->name << " field " << f;
        } else if (fd.size == 0)
            EXPECT_STREQ(reinterpret_cast<const char*>(a + fd.offset),
                         reinterpret_cast<const char*>(b + fd.offset))
                << e.plugin->name << " field " << f;
        else
            EXPECT_EQ(memcmp(a + fd.offset, b + fd.offset, fd.size * fd.count), 0)
                << e.plugin->name << " field " << f;
    }
}

TEST(TypePlugin, EveryTypeRoundTripsInBothByteOrders)
{
    std::mt19937 rng(20240601);
    for (const type_plugin_entry* e : all_entries_and_features()) {
        SCOPED_TRACE(e->plugin->name);
        const uint32_t max = e->plugin->type_size();
        if (!e->fields) { // no table to model it: a zeroed record comes back as it went
            // Random content needs the table to keep lengths and strings valid, so zeros are used.
            // The target starts as 0xA5, so a member that deserialize leaves out shows up when the
            // record is serialized again.
            std::vector<uint8_t> sample(e->sample_size, 0), back(e->sample_size, 0xA5);
            Bytes buf(max, 0);
            serialized_payload p{0, max, buf.data()};
            ASSERT_TRUE(e->plugin->serialize(sample.data(), &p));
            EXPECT_LE(p.recv_size, max);
            ASSERT_TRUE(e->plugin->deserialize(back.data(), &p));
            Bytes again(max, 0xEE);
            serialized_payload q{0, max, again.data()};
            ASSERT_TRUE(e->plugin->serialize(back.data(), &q));
            EXPECT_EQ(Bytes(again.begin(), again.begin() + q.recv_size),
                      Bytes(buf.begin(), buf.begin() + p.recv_size));
            continue;
        }
        for (int round = 0; round < 3; round++) {
            const bool longest = round == 0;
            std::vector<uint8_t> sample(e->sample_size), back(e->sample_size);
            fill_random(*e, sample.data(), rng, longest);

            // Serialize: exactly the model's little-endian bytes, within the
            // largest size, and exactly that size for the longest strings.
            Bytes want = model_encode(*e, sample.data(), true);
            // Eight spare bytes that the payload's capacity does not mention, so a write past the
            // largest size shows in buf[max].
            Bytes buf(max + 8, 0xEE);
            serialized_payload p{0, max, buf.data()};
            ASSERT_TRUE(e->plugin->serialize(sample.data(), &p));
            ASSERT_EQ(p.recv_size, want.size());
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + p.recv_size), want);
            EXPECT_LE(p.recv_size, max);
            if (longest) {
                // The first round fills strings and sequences to their limits, so type_size() must
                // be reached exactly and not merely be an upper bound.
                EXPECT_EQ(p.recv_size, max);
            }
            EXPECT_EQ(buf[max], 0xEE);

            // One byte less capacity than needed fails.
            serialized_payload tight{77, p.recv_size - 1, buf.data()};
            EXPECT_FALSE(e->plugin->serialize(sample.data(), &tight));
            EXPECT_EQ(tight.recv_size, 77u);

            // Deserialize both byte orders into a cleared record.
            for (bool le : {true, false}) {
                Bytes wire = model_encode(*e, sample.data(), le);
                serialized_payload in{static_cast<uint32_t>(wire.size()),
                                      static_cast<uint32_t>(wire.size()), wire.data()};
                std::fill(back.begin(), back.end(), 0);
                ASSERT_TRUE(e->plugin->deserialize(back.data(), &in)) << (le ? "LE" : "BE");
                expect_same_fields(*e, sample.data(), back.data());

                // Any cut into the body (the padding count kept) fails.
                for (uint32_t cut : {1u, 2u, 4u}) {
                    // The bytes that carry data: the total less the 4-byte header and the padding
                    // named in wire[3].
                    uint32_t body = static_cast<uint32_t>(wire.size()) - 4 - wire[3];
                    if (cut > body) continue;
                    serialized_payload shorter = in;
                    // The header still names the old padding, so the cut takes real data. For 16
                    // bytes with 1 of padding, a cut of 1 leaves a body of 10 where 11 are needed.
                    shorter.recv_size -= cut;
                    EXPECT_FALSE(e->plugin->deserialize(back.data(), &shorter)) << cut;
                }
            }
        }
    }
}

} // namespace
