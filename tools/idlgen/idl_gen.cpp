// Checksums, sizes and the emitted C type support.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <sstream>

#include "idl.h"

namespace idl
{

const PrimInfo& prim_info(Prim p)
{
    static const PrimInfo table[] = {
        {"short", "int16_t", "int16_t", 2},
        {"unsigned short", "uint16_t", "uint16_t", 2},
        {"long", "int32_t", "int32_t", 4},
        {"unsigned long", "uint32_t", "uint32_t", 4},
        {"long long", "int64_t", "int64_t", 8},
        {"unsigned long long", "uint64_t", "uint64_t", 8},
        {"float", "float", "float", 4},
        {"double", "double", "double", 8},
        {"char", "unsigned char", "unsigned_char", 1},
        {"octet", "uint8_t", "uint8_t", 1},
        {"boolean", "uint8_t", "uint8_t", 1},
        {"int8", "int8_t", "int8_t", 1},
        {"uint8", "uint8_t", "uint8_t", 1},
    };
    return table[static_cast<int>(p)];
}

uint16_t crc16(const std::string& data)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

namespace
{

std::string dims_text(const std::vector<uint32_t>& dims)
{
    std::string s;
    for (uint32_t d : dims)
        s += "[" + std::to_string(d) + "]";
    return s;
}

// How a type appears inside a member list: primitives by their IDL name,
// strings with their bound, structs and enums by their own checksum,
// typedefs by what they stand for. `outer` are the dimensions outside the
// type (a member's own), written before those of a typedef'd array.
std::string type_text(const TypeRef& t, const std::string& outer)
{
    switch (t.kind) {
    case TypeRef::Primitive:
        return prim_info(t.prim).idl + outer;
    case TypeRef::String:
        return "string<" + std::to_string(t.bound) + ">" + outer;
    case TypeRef::Sequence:
        return "sequence<" + (t.named ? crc16_text(*t.named) : std::string(prim_info(t.prim).idl)) +
               "," + std::to_string(t.bound) + ">" + outer;
    case TypeRef::Named:
        if (t.named->kind == Decl::Typedef)
            return type_text(t.named->alias, outer + dims_text(t.named->dims));
        return crc16_text(*t.named) + outer;
    }
    return "";
}

uint64_t total(const std::vector<uint32_t>& dims)
{
    uint64_t n = 1;
    for (uint32_t d : dims) {
        n *= d;
        if (n > 0xFFFFFFFFull) throw Error("array too large");
    }
    return n;
}

uint64_t align(uint64_t pos, uint32_t n)
{
    return (pos + n - 1) / n * n;
}

uint64_t end_of(const TypeRef& t, const std::vector<uint32_t>& dims, uint64_t pos);

// A serialized size must fit the 32-bit sizes of the core and of DATA_FRAG,
// and its record must be an object a 32-bit target can hold.
constexpr uint64_t MAX_SERIALIZED = 0x7FFFFFFFull;

[[noreturn]] void too_large(const std::string& what, uint64_t pos)
{
    throw Error(what + " is too large: its largest serialized size is at least " +
                std::to_string(pos) + " bytes, above the " + std::to_string(MAX_SERIALIZED) +
                " a sample may have");
}

// Positions past MAX_SERIALIZED are not tracked further: end_of stops there
// and the enclosing type names the member that went too far.
uint64_t end_of_decl(const Decl& d, uint64_t pos)
{
    switch (d.kind) {
    case Decl::Struct:
        for (auto& m : d.members) {
            pos = end_of(m.type, m.dims, pos);
            if (pos > MAX_SERIALIZED) too_large("member " + m.name + " of " + d.idl_name(), pos);
        }
        break;
    case Decl::Enum:
        pos = align(pos, 4) + 4;
        break;
    case Decl::Typedef:
        pos = end_of(d.alias, d.dims, pos);
        break;
    }
    if (pos > MAX_SERIALIZED) too_large("type " + d.idl_name(), pos);
    return pos;
}

uint64_t end_of_one(const TypeRef& t, uint64_t pos)
{
    switch (t.kind) {
    case TypeRef::Primitive:
        return align(pos, prim_info(t.prim).size) + prim_info(t.prim).size;
    case TypeRef::String:
        return align(pos, 4) + 4 + t.bound + 1;
    case TypeRef::Sequence: {
        const uint32_t sz = prim_info(t.prim).size;
        return align(align(pos, 4) + 4, sz) + uint64_t{t.bound} * sz;
    }
    case TypeRef::Named:
        break;
    }
    return end_of_decl(*t.named, pos);
}

// n elements one after the other. An element's size depends only on where it
// starts modulo 8 (no alignment is wider), so the walk repeats after at most
// 8 elements: whole repetitions are skipped, which keeps large arrays of
// structures cheap to size.
uint64_t end_of(const TypeRef& t, const std::vector<uint32_t>& dims, uint64_t pos)
{
    const uint64_t n = total(dims);
    if (t.kind == TypeRef::Primitive) {
        const uint32_t sz = prim_info(t.prim).size;
        return align(pos, sz) + n * sz;
    }
    uint64_t seen_at[8], seen_pos[8];
    for (auto& s : seen_at)
        s = UINT64_MAX;
    bool skipped = false;
    for (uint64_t i = 0; i < n; i++) {
        if (!skipped && seen_at[pos % 8] != UINT64_MAX) {
            const uint64_t len = i - seen_at[pos % 8], bytes = pos - seen_pos[pos % 8];
            const uint64_t reps = (n - i) / len;
            if (bytes != 0 && reps > MAX_SERIALIZED / bytes) return MAX_SERIALIZED + 1;
            pos += reps * bytes;
            i += reps * len;
            skipped = true;
            if (i >= n) break;
        } else if (!skipped) {
            seen_at[pos % 8] = i;
            seen_pos[pos % 8] = pos;
        }
        pos = end_of_one(t, pos);
        if (pos > MAX_SERIALIZED) return pos;
    }
    return pos;
}

std::string upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string canonical_text(const Decl& d)
{
    std::string s;
    auto add = [&](const std::string& part) {
        if (!s.empty()) s += ' ';
        s += part;
    };
    if (d.kind == Decl::Struct) {
        for (auto& m : d.members)
            add(type_text(m.type, dims_text(m.dims)) + " " + m.name);
    } else if (d.kind == Decl::Enum) {
        for (auto& e : d.enumerators)
            add(e.name + "=" + std::to_string(e.value));
    } else {
        add(type_text(d.alias, dims_text(d.dims)));
    }
    return s;
}

std::string crc16_text(const Decl& d)
{
    auto it = d.annotations.find("crc16");
    if (it != d.annotations.end()) {
        std::string v = upper(it->second);
        bool ok = v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) {
                      return isxdigit(static_cast<unsigned char>(c));
                  });
        if (!ok)
            throw Error("@crc16 of " + d.idl_name() + " must be four hexadecimal digits, not \"" +
                        it->second + "\"");
        return v;
    }
    char buf[8];
    snprintf(buf, sizeof buf, "%04X", crc16(canonical_text(d)));
    return buf;
}

uint32_t max_body_size(const Decl& d)
{
    return static_cast<uint32_t>(end_of_decl(d, 0));
}

uint32_t size_constant(const Decl& d)
{
    return static_cast<uint32_t>(align(uint64_t{max_body_size(d)} + 4, 4));
}

// ---------------------------------------------------------------------------
// Emitter

namespace
{

struct Emitter {
    static constexpr uint64_t MAX_FIELD_TABLE = 4096;
    std::ostringstream h, c;

    static std::string ctype(const TypeRef& t)
    {
        if (t.kind == TypeRef::Primitive) return prim_info(t.prim).ctype;
        if (t.kind == TypeRef::String) return "char";
        if (t.kind == TypeRef::Sequence) return t.seq_ctype;
        return t.named->c_name();
    }
    // Declarator dimensions of a C object of type t with IDL dims.
    static std::string cdims(const TypeRef& t, const std::vector<uint32_t>& dims)
    {
        std::string s = dims_text(dims);
        if (t.kind == TypeRef::String) s += "[" + std::to_string(t.bound + 1) + "]";
        return s;
    }

    // Code for one value or array `expr` of type t with dims, at `ind`.
    // kind: 0 serialize, 1 deserialize, 2 size.
    void value(std::ostringstream& o, int kind, const TypeRef& t, const std::vector<uint32_t>& dims,
               const std::string& expr, const std::string& ind, int depth = 0)
    {
        if (!dims.empty() && !(t.kind == TypeRef::Primitive && dims.size() == 1 && kind != 2)) {
            if (kind == 2 && t.kind == TypeRef::Primitive) {
                uint32_t sz = prim_info(t.prim).size;
                o << ind << "pos += mcdr_get_alignment(pos, " << sz << ") + " << sz << "u * "
                  << total(dims) << "u;\n";
                return;
            }
            std::string i = "i" + std::to_string(depth);
            std::vector<uint32_t> rest(dims.begin() + 1, dims.end());
            o << ind << "for (uint32_t " << i << " = 0; " << i << " < " << dims[0] << "u; " << i
              << "++) {\n";
            value(o, kind, t, rest, expr + "[" + i + "]", ind + "    ", depth + 1);
            o << ind << "}\n";
            return;
        }
        if (t.kind == TypeRef::Primitive) {
            const PrimInfo& p = prim_info(t.prim);
            if (kind == 2) {
                o << ind << "pos += mcdr_get_alignment(pos, " << p.size << ") + " << p.size
                  << ";\n";
            } else if (!dims.empty()) {
                o << ind << "if (!mcdr_" << (kind ? "de" : "") << "serialize_array_" << p.mcdr
                  << "(cdr, " << expr << ", " << dims[0] << "u)) return false;\n";
            } else if (kind == 0) {
                o << ind << "if (!mcdr_serialize_" << p.mcdr << "(cdr, " << expr
                  << ")) return false;\n";
            } else {
                o << ind << "if (!mcdr_deserialize_" << p.mcdr << "(cdr, &" << expr
                  << ")) return false;\n";
            }
        } else if (t.kind == TypeRef::Sequence) {
            const PrimInfo& p = prim_info(t.prim);
            if (kind == 2) {
                o << ind << "pos += mcdr_get_alignment(pos, 4) + 4;\n";
                o << ind << "pos += mcdr_get_alignment(pos, " << p.size << ") + " << p.size
                  << "u * " << t.bound << "u;\n";
            } else if (kind == 0) {
                // A length past the bound would read beyond the record.
                o << ind << "if (" << expr << ".length > " << t.bound << "u) return false;\n";
                o << ind << "if (!mcdr_serialize_sequence_" << p.mcdr << "(cdr, " << expr
                  << ".value, " << expr << ".length)) return false;\n";
            } else {
                // The record's length is set only once the elements are in.
                o << ind << "{\n" << ind << "    uint32_t n = 0;\n";
                o << ind << "    if (!mcdr_deserialize_sequence_" << p.mcdr << "(cdr, " << expr
                  << ".value, " << t.bound << "u, &n)) return false;\n";
                o << ind << "    " << expr << ".length = n;\n" << ind << "}\n";
            }
        } else if (t.kind == TypeRef::String) {
            uint32_t cap = t.bound + 1;
            if (kind == 2)
                o << ind << "pos += mcdr_get_alignment(pos, 4) + 4 + " << cap << ";\n";
            else if (kind == 0)
                o << ind << "if (!mcdr_serialize_bounded_string(cdr, " << expr << ", " << cap
                  << "u)) return false;\n";
            else
                o << ind << "if (!mcdr_deserialize_string(cdr, " << expr << ", " << cap
                  << "u)) return false;\n";
        } else {
            std::string n = t.named->c_name();
            if (kind == 2)
                o << ind << "pos += " << n << "_topic_max_size(pos);\n";
            else
                o << ind << "if (!" << n << (kind ? "_deserialize_topic" : "_serialize_topic")
                  << "(cdr, &" << expr << ")) return false;\n";
        }
    }

    // Entries fields() would give, counted without building them.
    static uint64_t field_count(const TypeRef& t, const std::vector<uint32_t>& dims)
    {
        if (t.kind == TypeRef::Primitive) return 1;
        uint64_t one = 1;
        if (t.kind == TypeRef::Named) {
            const Decl& d = *t.named;
            if (d.kind == Decl::Typedef) {
                one = field_count(d.alias, d.dims);
            } else if (d.kind == Decl::Struct) {
                one = 0;
                for (auto& m : d.members)
                    one += field_count(m.type, m.dims);
            }
        }
        return one * total(dims);
    }

    // Serialization-order field table entries of an object at `base`
    // (an expression of the form "offsetof(...) + ...") of type t with dims.
    void fields(std::vector<std::string>& out, const TypeRef& t, const std::vector<uint32_t>& dims,
                const std::string& base)
    {
        if (t.kind == TypeRef::Primitive) {
            out.push_back("{" + base + ", " + std::to_string(total(dims)) + ", " +
                          std::to_string(prim_info(t.prim).size) + ", 0, 0}");
            return;
        }
        if (!dims.empty()) {
            std::vector<uint32_t> rest(dims.begin() + 1, dims.end());
            std::string elem = "sizeof(" + ctype(t) + cdims(t, rest) + ")";
            if (rest.empty() && t.kind != TypeRef::String) elem = "sizeof(" + ctype(t) + ")";
            for (uint32_t i = 0; i < dims[0]; i++)
                fields(out, t, rest, base + " + " + std::to_string(i) + " * " + elem);
            return;
        }
        if (t.kind == TypeRef::String) {
            out.push_back("{" + base + ", " + std::to_string(t.bound + 1) + ", 0, 0, 0}");
            return;
        }
        if (t.kind == TypeRef::Sequence) {
            out.push_back("{" + base + " + offsetof(" + t.seq_ctype + ", value), " +
                          std::to_string(t.bound) + ", " + std::to_string(prim_info(t.prim).size) +
                          ", 1, " + base + " + offsetof(" + t.seq_ctype + ", length)}");
            return;
        }
        const Decl& d = *t.named;
        if (d.kind == Decl::Enum) {
            out.push_back("{" + base + ", 1, 4, 0, 0}");
        } else if (d.kind == Decl::Typedef) {
            fields(out, d.alias, d.dims, base);
        } else {
            for (auto& m : d.members)
                fields(out, m.type, m.dims,
                       base + " + offsetof(" + d.c_name() + ", " + m.name + ")");
        }
    }

    // The record of a bounded sequence: the elements in use, then room for
    // the bound.
    void sequence_record(const TypeRef& t)
    {
        const std::string elem = t.named ? t.named->c_name() : prim_info(t.prim).ctype;
        h << "typedef struct " << t.seq_ctype << " {\n";
        h << "    uint32_t length; /* elements in use, at most " << t.bound << " */\n";
        h << "    " << elem << " value[" << t.bound << "];\n";
        h << "} " << t.seq_ctype << ";\n";
    }

    void helper_type(const Decl& d)
    {
        const std::string n = d.c_name();
        if (d.kind == Decl::Enum) {
            h << "/* enum " << d.idl_name()
              << ": held as uint32 so that unknown values survive */\n";
            h << "typedef uint32_t " << n << ";\n";
            h << "enum {\n";
            std::string pre;
            for (auto& m : d.scope)
                pre += m + "_";
            for (auto& e : d.enumerators)
                h << "    " << pre << e.name << " = " << e.value << "u,\n";
            h << "};\n";
        } else if (d.alias.kind == TypeRef::Sequence) {
            sequence_record(d.alias);
            if (!d.dims.empty())
                h << "typedef " << ctype(d.alias) << " " << n << cdims(d.alias, d.dims) << ";\n";
        } else {
            h << "typedef " << ctype(d.alias) << " " << n << cdims(d.alias, d.dims) << ";\n";
        }
        h << "uint32_t " << n << "_topic_max_size(uint32_t size);\n";
        h << "void " << n << "_init(" << n << "* topic);\n";
        h << "bool " << n << "_serialize_topic(lumo_cdr_t* cdr, const " << n << "* topic);\n";
        h << "bool " << n << "_deserialize_topic(lumo_cdr_t* cdr, " << n << "* topic);\n\n";

        TypeRef self = d.alias;
        std::vector<uint32_t> dims = d.dims;
        if (d.kind == Decl::Enum) {
            self = TypeRef{};
            self.prim = Prim::ULong;
            dims.clear();
        }
        c << "uint32_t " << n << "_topic_max_size(uint32_t size)\n{\n    uint32_t pos = size;\n";
        value(c, 2, self, dims, "(*topic)", "    ");
        c << "    return pos - size;\n}\n\n";
        c << "void " << n << "_init(" << n
          << "* topic)\n{\n    if (topic) memset(topic, 0, sizeof(*topic));\n}\n\n";
        c << "bool " << n << "_serialize_topic(lumo_cdr_t* cdr, const " << n << "* topic)\n{\n";
        c << "    if (!cdr || !topic) return false;\n";
        value(c, 0, self, dims, "(*topic)", "    ");
        c << "    return !mcdr_buffer_has_error(cdr);\n}\n\n";
        c << "bool " << n << "_deserialize_topic(lumo_cdr_t* cdr, " << n << "* topic)\n{\n";
        c << "    if (!cdr || !topic) return false;\n";
        value(c, 1, self, dims, "(*topic)", "    ");
        c << "    return !mcdr_buffer_has_error(cdr);\n}\n\n";
    }

    void struct_type(const Decl& d, std::vector<std::string>& entries)
    {
        const std::string n = d.c_name();
        const std::string sz = upper(n) + "_SIZE";
        h << "/* struct " << d.idl_name() << ", crc16 text: " << canonical_text(d) << " */\n";
        h << "#define " << sz << " " << size_constant(d) << "u\n";
        for (auto& m : d.members)
            if (m.type.kind == TypeRef::Sequence) sequence_record(m.type);
        h << "typedef struct " << n << " {\n";
        for (auto& m : d.members)
            h << "    " << ctype(m.type) << " " << m.name << cdims(m.type, m.dims) << ";\n";
        h << "} " << n << ";\n";
        h << "uint32_t " << n << "_topic_max_size(uint32_t size);\n";
        h << "uint32_t " << n << "_get_type_size(void);\n";
        h << "void " << n << "_init(" << n << "* sample);\n";
        h << "bool " << n << "_serialize_topic(lumo_cdr_t* cdr, const " << n << "* topic);\n";
        h << "bool " << n << "_deserialize_topic(lumo_cdr_t* cdr, " << n << "* topic);\n";
        h << "bool " << n << "_serialize(void* data, struct serialized_payload* payload);\n";
        h << "bool " << n << "_deserialize(void* data, struct serialized_payload* payload);\n";
        h << n << "* " << n << "_create(void);\n";
        h << "void " << n << "_delete(" << n << "* sample);\n";
        h << "extern const struct type_plugin " << n << "_typeplugin;\n\n";

        c << "uint32_t " << n << "_topic_max_size(uint32_t size)\n{\n    uint32_t pos = size;\n";
        for (auto& m : d.members)
            value(c, 2, m.type, m.dims, "topic->" + m.name, "    ");
        c << "    return pos - size;\n}\n\n";

        c << "uint32_t " << n << "_get_type_size(void)\n{\n";
        c << "    uint32_t size = (" << n << "_topic_max_size(0) + 4u + 3u) & ~3u;\n";
        c << "    if (size != " << sz << ") {\n";
        c << "        pr_warn(\"size:%d, " << sz << ":%d\\n\", (int)size, (int)" << sz << ");\n";
        c << "        pr_warn(\"size is not equal to " << sz << "\\n\");\n";
        c << "    }\n    return size;\n}\n\n";

        c << "void " << n << "_init(" << n
          << "* sample)\n{\n    if (sample) memset(sample, 0, sizeof(*sample));\n}\n\n";

        c << "bool " << n << "_serialize_topic(lumo_cdr_t* cdr, const " << n << "* topic)\n{\n";
        c << "    if (!cdr || !topic) return false;\n";
        for (auto& m : d.members)
            value(c, 0, m.type, m.dims, "topic->" + m.name, "    ");
        c << "    return !mcdr_buffer_has_error(cdr);\n}\n\n";

        c << "bool " << n << "_deserialize_topic(lumo_cdr_t* cdr, " << n << "* topic)\n{\n";
        c << "    if (!cdr || !topic) return false;\n";
        for (auto& m : d.members)
            value(c, 1, m.type, m.dims, "topic->" + m.name, "    ");
        c << "    return !mcdr_buffer_has_error(cdr);\n}\n\n";

        c << "bool " << n << "_serialize(void* data, struct serialized_payload* payload)\n{\n";
        c << "    lumo_cdr_t cdr;\n";
        c << "    if (!data || !payload || !payload->data || payload->length < "
             "SERIALIZED_PAYLOAD_HEADER_SIZE)\n";
        c << "        return false;\n";
        c << "    mcdr_init_buffer(&cdr, payload->data + SERIALIZED_PAYLOAD_HEADER_SIZE,\n";
        c << "                     payload->length - SERIALIZED_PAYLOAD_HEADER_SIZE);\n";
        c << "    if (!" << n << "_serialize_topic(&cdr, (const " << n
          << "*)data)) return false;\n";
        c << "    return mcdr_serialized_payload_header(&cdr, payload);\n}\n\n";

        c << "bool " << n << "_deserialize(void* data, struct serialized_payload* payload)\n{\n";
        c << "    lumo_cdr_t cdr;\n";
        c << "    if (!data || mcdr_init_from_serialized_payload(&cdr, payload) != 0) return "
             "false;\n";
        c << "    return " << n << "_deserialize_topic(&cdr, (" << n << "*)data);\n}\n\n";

        c << n << "* " << n << "_create(void)\n{\n";
        c << "    return (" << n << "*)lumo_calloc(1u, sizeof(" << n << "));\n}\n\n";
        c << "void " << n << "_delete(" << n
          << "* sample)\n{\n    if (sample) lumo_free(sample);\n}\n\n";

        c << "const struct type_plugin " << n << "_typeplugin = {\n";
        c << "    \"" << d.idl_name() << "\", " << n << "_serialize, " << n << "_deserialize, " << n
          << "_get_type_size, \"" << crc16_text(d) << "\", sizeof(" << n << "),\n};\n\n";

        // Arrays of structures flatten element by element: a large one gets no
        // table rather than a source file of millions of lines.
        uint64_t count = 0;
        for (auto& m : d.members)
            count += field_count(m.type, m.dims);
        if (count > MAX_FIELD_TABLE) {
            entries.push_back("{&" + n + "_typeplugin, sizeof(" + n + "), " + sz + ", NULL, 0u}");
            return;
        }
        std::vector<std::string> f;
        for (auto& m : d.members)
            fields(f, m.type, m.dims, "offsetof(" + n + ", " + m.name + ")");
        c << "static const struct type_plugin_field " << n << "_fields[] = {\n";
        for (auto& e : f)
            c << "    " << e << ",\n";
        c << "};\n\n";
        entries.push_back("{&" + n + "_typeplugin, sizeof(" + n + "), " + sz + ", " + n +
                          "_fields, " + std::to_string(f.size()) + "u}");
    }
};

} // namespace

Output generate(const Document& doc, const std::string& base)
{
    Emitter e;
    std::string guard = "GEN_" + upper(base) + "_H";
    for (auto& ch : guard)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    e.h << "/* Generated by idlgen from the IDL of " << base << "; do not edit. */\n";
    e.h << "#ifndef " << guard << "\n#define " << guard << "\n\n";
    e.h << "#include <stdbool.h>\n#include <stdint.h>\n\n";
    e.h << "#include \"lumo/core/cdr/type_plugin.h\"\n#include \"mcdr/mcdr_common.h\"\n\n";
    e.h << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";

    e.c << "/* Generated by idlgen; do not edit. */\n";
    e.c << "#include \"" << base << ".h\"\n\n";
    e.c << "#include <stddef.h>\n#include <string.h>\n\n";
    e.c << "#include \"lumo/core/cdr/helpers.h\"\n#include \"lumo/utils/log.h\"\n";
    e.c << "#include \"lumo/utils/mm.h\"\n#include \"mcdr/mcdr.h\"\n\n";
    e.c << "extern \"C\" {\n\n";

    std::vector<std::string> entries;
    for (auto& d : doc.decls) {
        if (d->kind == Decl::Struct)
            e.struct_type(*d, entries);
        else
            e.helper_type(*d);
    }

    e.h << "/* Every type of this file that carries a descriptor. */\n";
    e.h << "extern const struct type_plugin_entry " << base << "_types[];\n";
    e.h << "extern const uint32_t " << base << "_types_count;\n\n";
    e.h << "#ifdef __cplusplus\n}\n#endif\n\n#endif\n";

    e.c << "const struct type_plugin_entry " << base << "_types[] = {\n";
    for (auto& en : entries)
        e.c << "    " << en << ",\n";
    if (entries.empty()) e.c << "    {NULL, 0, 0, NULL, 0},\n";
    e.c << "};\n\nconst uint32_t " << base << "_types_count = " << entries.size() << "u;\n\n";
    e.c << "} /* extern \"C\" */\n";
    return {e.h.str(), e.c.str()};
}

} // namespace idl
