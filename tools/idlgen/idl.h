// IDL model, parser, type checksum and C code emitter of the type generator.
#ifndef IDLGEN_IDL_H
#define IDLGEN_IDL_H

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace idl
{

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Prim {
    Short,
    UShort,
    Long,
    ULong,
    LongLong,
    ULongLong,
    Float,
    Double,
    Char,
    Octet,
    Boolean,
    Int8,
    UInt8,
};

struct PrimInfo {
    const char* idl;   // canonical IDL spelling, used in checksum texts
    const char* ctype; // record member type
    const char* mcdr;  // suffix of the mcdr_* functions
    uint32_t size;
};
const PrimInfo& prim_info(Prim p);

struct Decl;

struct TypeRef {
    enum Kind { Primitive, String, Named, Sequence } kind = Primitive;
    Prim prim = Prim::Long;      // Sequence: the element as stored (an enumeration is ULong)
    uint32_t bound = 0;          // String: characters without the NUL; Sequence: elements
    const Decl* named = nullptr; // Sequence: the element's enumeration, if it is one
    std::string seq_ctype;       // Sequence: name of the record holding length and elements
};

struct Member {
    TypeRef type;
    std::string name;
    std::vector<uint32_t> dims;
};

struct Enumerator {
    std::string name;
    uint32_t value;
};

struct Decl {
    enum Kind { Struct, Enum, Typedef } kind = Struct;
    std::vector<std::string> scope; // enclosing modules
    std::string name;
    std::map<std::string, std::string> annotations; // name -> raw argument text
    std::vector<Member> members;                    // Struct
    std::vector<Enumerator> enumerators;            // Enum
    TypeRef alias;                                  // Typedef: base type
    std::vector<uint32_t> dims;                     // Typedef: array dimensions

    std::string c_name() const;   // scopes joined by '_'
    std::string idl_name() const; // scopes joined by "::"
};

struct Document {
    std::vector<std::unique_ptr<Decl>> decls; // in declaration order
};

// Parses one IDL text; throws Error with "file:line: message".
Document parse(const std::string& text, const std::string& file_name);

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor).
uint16_t crc16(const std::string& data);

// The canonical text of a struct's member list (or an enum's enumerators)
// and the four-hex-digit checksum over it. A type may pin its checksum with
// the annotation @crc16("XXXX").
std::string canonical_text(const Decl& d);
std::string crc16_text(const Decl& d);

// Largest body size of a type when its body starts at offset 0.
uint32_t max_body_size(const Decl& d);
// <T>_SIZE: (max body + 4 header bytes) rounded up to 4.
uint32_t size_constant(const Decl& d);

// Emits the header and the source for one IDL file. `base` names the
// outputs (e.g. "HelloWorldPlugin").
struct Output {
    std::string header;
    std::string source;
};
Output generate(const Document& doc, const std::string& base);

} // namespace idl

#endif
