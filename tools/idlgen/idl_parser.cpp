// IDL subset: modules, structs, enums, typedefs, the primitive types, bounded
// strings and bounded sequences of primitives; annotations are read and kept,
// preprocessor lines skipped.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "idl.h"

namespace idl
{

namespace
{

// Turns IDL text into a Document in two passes. lex() cuts the whole text into tokens closed by an
// End token, then Parser walks them by recursive descent, with run() calling definition() until
// End. add() registers each declaration under the current module scope, and type_spec() resolves
// names only among declarations already registered, so a type must be declared before it is used.
// Resolved names are plain pointers to declarations the Document owns. The first error throws
// Error with file and line; there is no recovery.
struct Token {
    enum Kind { Ident, Number, Str, Punct, End } kind;
    std::string text;
    int line;
};

std::vector<Token> lex(const std::string& s, const std::string& file)
{
    std::vector<Token> out;
    int line = 1;
    size_t i = 0;
    bool line_start = true;
    // Throws, so the code after a call to it is not reached; `line` is captured by reference and
    // is the current one at the time of the error.
    auto fail = [&](const std::string& m) {
        throw Error(file + ":" + std::to_string(line) + ": " + m);
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n') {
            line++;
            i++;
            line_start = true;
            continue;
        }
        if (isspace(static_cast<unsigned char>(c))) {
            i++;
            continue;
        }
        // line_start survives blanks, so an indented directive counts too; a '#' after anything
        // else on the line ends as an unexpected character.
        if (c == '#' && line_start) { // preprocessor directive: ignored
            // Stops on the newline rather than after it: the top of the loop must see it to count
            // the line and set line_start again.
            while (i < s.size() && s[i] != '\n')
                i++;
            continue;
        }
        line_start = false;
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n')
                i++;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            if (e == std::string::npos) fail("unterminated comment");
            // Newlines inside the comment are skipped in one jump, so they are counted here or
            // every later message would name too low a line.
            for (size_t k = i; k < e; k++)
                if (s[k] == '\n') line++;
            i = e + 2;
            continue;
        }
        if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t b = i;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
                i++;
            out.push_back({Token::Ident, s.substr(b, i - b), line});
            continue;
        }
        if (isdigit(static_cast<unsigned char>(c))) {
            size_t b = i;
            // Takes letters as well, so 0x1F is one token; something like 12ab also gets through
            // here and is refused by number().
            while (i < s.size() && isalnum(static_cast<unsigned char>(s[i])))
                i++;
            out.push_back({Token::Number, s.substr(b, i - b), line});
            continue;
        }
        if (c == '"') {
            size_t b = ++i;
            // No escapes are known: the next quote ends the literal, and a newline before it is an
            // error. The token holds the text without its quotes.
            while (i < s.size() && s[i] != '"' && s[i] != '\n')
                i++;
            if (i >= s.size() || s[i] != '"') fail("unterminated string literal");
            out.push_back({Token::Str, s.substr(b, i - b), line});
            i++;
            continue;
        }
        // Must come before the single-character case, which would split a scope separator into two
        // ':' tokens.
        if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
            out.push_back({Token::Punct, "::", line});
            i += 2;
            continue;
        }
        if (std::string("{}();,<>[]=@:-").find(c) != std::string::npos) {
            out.push_back({Token::Punct, std::string(1, c), line});
            i++;
            continue;
        }
        fail(std::string("unexpected character '") + c + "'");
    }
    // peek() and next() rely on this last token: it keeps the list from being empty and gives them
    // something to stay on at the end.
    out.push_back({Token::End, "", line});
    return out;
}

// Words ident() refuses as names. Some of them name types type_spec() does not handle, which lets
// it report those as unsupported instead of unknown.
const std::set<std::string> RESERVED_WORDS = {
    "module", "struct",  "enum",   "typedef", "union",    "const", "sequence",
    "string", "wstring", "short",  "long",    "unsigned", "float", "double",
    "char",   "wchar",   "octet",  "boolean", "int8",     "uint8", "int16",
    "uint16", "int32",   "uint32", "int64",   "uint64",   "any",   "interface",
};

class Parser
{
  public:
    Parser(std::vector<Token> toks, std::string file) : t_(std::move(toks)), file_(std::move(file))
    {
    }

    Document run()
    {
        while (peek().kind != Token::End)
            definition();
        // Moves the result out, so a Parser serves for one run. The declarations are held by
        // unique_ptr, so pointers between them stay valid through the move.
        return std::move(doc_);
    }

  private:
    std::vector<Token> t_;
    size_t p_ = 0;
    std::string file_;
    Document doc_;
    std::vector<std::string> scope_;
    std::map<std::string, std::string> pending_; // annotations for the next declaration

    const Token& peek(size_t k = 0) const
    {
        // Looking past the end yields the End token, never an index out of range.
        return t_[std::min(p_ + k, t_.size() - 1)];
    }
    const Token& next()
    {
        // The reference stays good after p_ moves on, because t_ is not changed once parsing
        // starts; number() keeps one to the token's text.
        const Token& t = t_[p_];
        if (p_ + 1 < t_.size()) p_++;
        return t;
    }
    [[noreturn]] void fail(const std::string& m) const
    {
        // Reports the line of the next unread token, which may lie below the offending one when
        // that has been consumed already.
        throw Error(file_ + ":" + std::to_string(peek().line) + ": " + m);
    }
    bool is(const char* punct) const
    {
        return peek().kind == Token::Punct && peek().text == punct;
    }
    bool is_word(const char* w) const
    {
        return peek().kind == Token::Ident && peek().text == w;
    }
    void expect(const char* punct)
    {
        if (!is(punct)) fail(std::string("expected '") + punct + "', got '" + peek().text + "'");
        next();
    }
    std::string ident()
    {
        if (peek().kind != Token::Ident) fail("expected an identifier, got '" + peek().text + "'");
        if (RESERVED_WORDS.count(peek().text)) fail("'" + peek().text + "' is a reserved word");
        return next().text;
    }
    uint32_t number()
    {
        if (peek().kind != Token::Number) fail("expected a number, got '" + peek().text + "'");
        const std::string& s = next().text;
        unsigned long long v = 0;
        int base = 10;
        size_t i = 0;
        // A bare "0x" is too short for this test, is read as decimal and fails on the 'x'. For
        // "0x1F" the loop starts at the '1': 1, then 1 * 16 + 15 = 31.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            i = 2;
        }
        for (; i < s.size(); i++) {
            int d;
            char c = static_cast<char>(tolower(static_cast<unsigned char>(s[i])));
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                fail("bad number '" + s + "'");
            v = v * base + d;
            // Tested after each digit, so v is at most 32 bits wide before the next multiplication
            // and the 64-bit sum cannot overflow, however long the literal.
            if (v > 0xFFFFFFFFull) fail("number '" + s + "' out of range");
        }
        return static_cast<uint32_t>(v);
    }
    uint32_t positive()
    {
        uint32_t v = number();
        if (v == 0) fail("a bound or dimension must be positive");
        return v;
    }

    uint32_t annotation_number(const std::string& s)
    {
        // Base 0 lets strtoull choose: 0x for hexadecimal, a leading 0 for octal, decimal
        // otherwise. An empty string also leaves end at the terminator, hence its own test; "1 2"
        // stops at the blank and is refused.
        char* end = nullptr;
        unsigned long long v = strtoull(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0' || v > 0xFFFFFFFFull)
            fail("bad annotation value '" + s + "'");
        return static_cast<uint32_t>(v);
    }

    // Collects any run of annotations into pending_ without clearing it first; the caller either
    // hands them to add() or drops them. The argument is kept as its tokens joined by single
    // blanks, so (min=1, max=5) becomes "min = 1 , max = 5". A name given twice keeps the last
    // argument.
    void annotations()
    {
        while (is("@")) {
            next();
            std::string name = ident_or_word();
            std::string arg;
            if (is("(")) {
                next();
                int depth = 1;
                while (depth > 0) {
                    if (peek().kind == Token::End) fail("unterminated annotation");
                    if (is("(")) depth++;
                    // Only a ')' that brings depth to 0 ends the loop, and it is left for expect()
                    // below; inner ones lower depth and join the argument.
                    if (is(")") && --depth == 0) break;
                    if (!arg.empty()) arg += ' ';
                    arg += next().text;
                }
                expect(")");
            }
            pending_[name] = arg;
        }
    }
    // Like ident() but without the reserved-word check, since an annotation may be called what a
    // declaration may not.
    std::string ident_or_word()
    {
        if (peek().kind != Token::Ident) fail("expected a name, got '" + peek().text + "'");
        return next().text;
    }

    void definition()
    {
        annotations();
        if (is_word("module")) {
            next();
            // A module has no Decl to hold annotations; left in place, they would go to the first
            // declaration inside it.
            pending_.clear();
            // Scopes are compared by their names alone, so a module opened a second time continues
            // the first: its earlier types are found and its names still clash.
            scope_.push_back(ident());
            expect("{");
            while (!is("}")) {
                if (peek().kind == Token::End) fail("unterminated module");
                definition();
            }
            expect("}");
            expect(";");
            scope_.pop_back();
        } else if (is_word("struct")) {
            struct_decl();
        } else if (is_word("enum")) {
            enum_decl();
        } else if (is_word("typedef")) {
            typedef_decl();
        } else {
            fail("unsupported definition '" + peek().text + "'");
        }
    }

    // Registers a declaration and gives it the pending annotations. The returned pointer stays
    // valid while doc_.decls grows, as only the unique_ptrs move; callers fill in the body through
    // it.
    Decl* add(Decl::Kind kind, const std::string& name)
    {
        for (auto& d : doc_.decls)
            if (d->scope == scope_ && d->name == name) fail("'" + name + "' is defined twice");
        auto d = std::make_unique<Decl>();
        d->kind = kind;
        d->scope = scope_;
        d->name = name;
        d->annotations = std::move(pending_);
        // A moved-from map is valid but its content is unspecified, so it is emptied explicitly
        // for the next declaration.
        pending_.clear();
        doc_.decls.push_back(std::move(d));
        return doc_.decls.back().get();
    }

    // Searches from the innermost scope outwards and returns null when nothing fits. Inside a::b
    // the name c::T is tried as a::b::c::T, a::c::T, then c::T; an absolute name is tried once,
    // from the root. The path must not be empty.
    const Decl* lookup(std::vector<std::string> path, bool absolute) const
    {
        std::string last = path.back();
        path.pop_back();
        for (size_t depth = absolute ? 1 : scope_.size() + 1; depth-- > 0;) {
            std::vector<std::string> sc(scope_.begin(), scope_.begin() + depth);
            if (absolute) sc.clear();
            sc.insert(sc.end(), path.begin(), path.end());
            for (auto& d : doc_.decls)
                if (d->scope == sc && d->name == last) return d.get();
            if (absolute) break;
        }
        return nullptr;
    }

    TypeRef type_spec()
    {
        TypeRef t;
        if (peek().kind != Token::Ident && !is("::"))
            fail("expected a type, got '" + peek().text + "'");
        const std::string w = peek().text;
        // Types spelled with one word. The sized names share the classic primitives, so int32 and
        // long both give Prim::Long; "long" and "unsigned" are absent because the words after them
        // decide the type.
        static const std::map<std::string, Prim> simple = {
            {"short", Prim::Short},    {"float", Prim::Float},      {"double", Prim::Double},
            {"char", Prim::Char},      {"octet", Prim::Octet},      {"boolean", Prim::Boolean},
            {"int8", Prim::Int8},      {"uint8", Prim::UInt8},      {"int16", Prim::Short},
            {"uint16", Prim::UShort},  {"int32", Prim::Long},       {"uint32", Prim::ULong},
            {"int64", Prim::LongLong}, {"uint64", Prim::ULongLong},
        };
        if (w == "unsigned") {
            next();
            if (is_word("short")) {
                next();
                t.prim = Prim::UShort;
            } else if (is_word("long")) {
                next();
                t.prim = Prim::ULong;
                if (is_word("long")) {
                    next();
                    t.prim = Prim::ULongLong;
                }
            } else {
                fail("expected 'short' or 'long' after 'unsigned'");
            }
            return t;
        }
        if (w == "long") {
            next();
            t.prim = Prim::Long;
            if (is_word("long")) {
                next();
                t.prim = Prim::LongLong;
            } else if (is_word("double")) {
                fail("'long double' is not supported");
            }
            return t;
        }
        auto it = simple.find(w);
        if (it != simple.end()) {
            next();
            t.prim = it->second;
            return t;
        }
        if (w == "string") {
            next();
            if (!is("<")) fail("strings need a bound: string<N>");
            next();
            t.kind = TypeRef::String;
            t.bound = positive();
            if (t.bound > 0xFFFFFFF0u) fail("string bound too large");
            expect(">");
            return t;
        }
        if (w == "sequence") return sequence_spec();
        // Every supported keyword has returned by now, so a reserved word here is a type this
        // subset leaves out.
        if (RESERVED_WORDS.count(w)) fail("type '" + w + "' is not supported");
        bool absolute = false;
        if (is("::")) {
            absolute = true;
            next();
        }
        std::vector<std::string> path{ident()};
        while (is("::")) {
            next();
            path.push_back(ident());
        }
        const Decl* d = lookup(path, absolute);
        if (!d) fail("unknown type '" + w + "'");
        t.kind = TypeRef::Named;
        t.named = d;
        return t;
    }

    // sequence<T, N>: bounded, of primitives or enumerations (directly or
    // through a typedef without dimensions). The record holds the bound in
    // place, so an unbounded sequence has no fixed size and is refused.
    TypeRef sequence_spec()
    {
        next();
        expect("<");
        TypeRef elem = type_spec();
        // Follows a chain of typedefs to the real element type. One with dimensions stops the loop
        // and is refused below as an array.
        while (elem.kind == TypeRef::Named && elem.named->kind == Decl::Typedef &&
               elem.named->dims.empty())
            elem = elem.named->alias;
        TypeRef t;
        t.kind = TypeRef::Sequence;
        if (elem.kind == TypeRef::Primitive) {
            t.prim = elem.prim;
        } else if (elem.kind == TypeRef::Named && elem.named->kind == Decl::Enum) {
            // Enumerators are 32-bit values, so the elements are carried as ULong, while `named`
            // still tells which enumeration they belong to.
            t.prim = Prim::ULong;
            t.named = elem.named;
        } else {
            fail("sequences of strings, structs, arrays or sequences are not supported: only "
                 "primitive and enumeration elements (use an array of the struct instead)");
        }
        if (!is(",")) fail("unbounded sequences are not supported: give a bound, sequence<T, N>");
        next();
        t.bound = positive();
        expect(">");
        return t;
    }

    // Reads zero or more [N]: "[2][3]" gives {2, 3}, and an empty result means the declarator is
    // not an array.
    std::vector<uint32_t> dims()
    {
        std::vector<uint32_t> out;
        while (is("[")) {
            next();
            out.push_back(positive());
            expect("]");
        }
        return out;
    }

    void struct_decl()
    {
        next();
        // Registered before its body is read: add() must take the struct's own annotations before
        // those of the members are collected, and the name must resolve inside the body for the
        // self-containment check.
        Decl* d = add(Decl::Struct, ident());
        if (is(";")) fail("forward declarations are not supported");
        expect("{");
        while (!is("}")) {
            annotations(); // member annotations (@key, @optional ...) are tolerated
            pending_.clear();
            TypeRef t = type_spec();
            // Comparing with d is enough: any other type found here was complete before this
            // struct began, so no longer cycle can form.
            if (t.named == d) fail("a struct cannot contain itself");
            // One type may serve several declarators, as in "long a, b[3];". Each member gets its
            // own copy of the type and its own dimensions.
            for (;;) {
                Member m;
                m.type = t;
                m.name = ident();
                m.dims = dims();
                // An anonymous sequence needs a record name of its own, built from struct and
                // member: member data of struct S in module m gives m_S_data_seq.
                if (t.kind == TypeRef::Sequence)
                    m.type.seq_ctype = d->c_name() + "_" + m.name + "_seq";
                for (auto& o : d->members)
                    if (o.name == m.name) fail("member '" + m.name + "' declared twice");
                d->members.push_back(m);
                if (!is(",")) break;
                next();
            }
            expect(";");
        }
        if (d->members.empty()) fail("struct '" + d->name + "' has no members");
        expect("}");
        expect(";");
    }

    // Enumerators count up from 0; @value or a C-style value restarts the count. "A, @value(5) B,
    // C = 9, D" gives 0, 5, 9 and 10. With both forms on one enumerator, the C-style value wins.
    // An empty list fails in ident().
    void enum_decl()
    {
        next();
        Decl* d = add(Decl::Enum, ident());
        expect("{");
        uint32_t value = 0;
        for (;;) {
            annotations();
            auto value_ann = pending_.find("value");
            if (value_ann != pending_.end()) value = annotation_number(value_ann->second);
            // Cleared only after value_ann has been read, as clearing invalidates the iterator,
            // and cleared for each enumerator so that a @value does not reach the next one.
            pending_.clear();
            Enumerator e{ident(), value};
            if (is("=")) { // tolerated C-style value
                next();
                e.value = number();
            }
            for (auto& o : d->enumerators)
                if (o.name == e.name) fail("enumerator '" + e.name + "' declared twice");
            d->enumerators.push_back(e);
            value = e.value + 1;
            if (!is(",")) break;
            next();
            // A comma before the closing brace is accepted.
            if (is("}")) break;
        }
        expect("}");
        expect(";");
    }

    void typedef_decl()
    {
        next();
        // The type is resolved before the new name is registered, so a typedef cannot refer to
        // itself.
        TypeRef t = type_spec();
        std::string name = ident();
        std::vector<uint32_t> dm = dims();
        Decl* d = add(Decl::Typedef, name);
        d->alias = t;
        d->dims = dm;
        // Without dimensions the typedef's name is the sequence record's own.
        if (t.kind == TypeRef::Sequence)
            d->alias.seq_ctype = d->c_name() + (dm.empty() ? "" : "_seq");
        expect(";");
    }
};

} // namespace

// Joins scope and name with underscores: a::b::T becomes a_b_T.
std::string Decl::c_name() const
{
    std::string s;
    for (auto& m : scope)
        s += m + "_";
    return s + name;
}

std::string Decl::idl_name() const
{
    std::string s;
    for (auto& m : scope)
        s += m + "::";
    return s + name;
}

// The whole text is tokenised first, so a lexical error anywhere is reported before any syntax
// error. file_name is used only in messages.
Document parse(const std::string& text, const std::string& file_name)
{
    return Parser(lex(text, file_name), file_name).run();
}

} // namespace idl
