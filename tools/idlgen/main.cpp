// idlgen: IDL to C type plug-ins.
//   idlgen <input.idl> <output-dir> <base>   writes <base>.h and <base>.cpp
//   idlgen --list <input.idl>                prints name, crc16, size, text
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "idl.h"

namespace
{

// Command-line front end of the generator: it reads one IDL file whole, parses it, and either
// lists its structs on standard output or writes the generated header and source into the output
// directory. Failures travel as exceptions to main(), which prints one message and returns 1;
// wrong usage returns 2.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw idl::Error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rewrites a file only when its content changes, so dependants rebuild only
// when needed.
void write_file(const std::string& path, const std::string& text)
{
    {
        // Binary here and below, so the comparison is byte for byte; the inner block closes this
        // stream before the file is opened for writing.
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            if (s.str() == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state too, so this one test covers it.
    if (!out) throw idl::Error("cannot write " + path);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::string(argv[1]) == "--list") {
            idl::Document doc = idl::parse(read_file(argv[2]), argv[2]);
            for (auto& d : doc.decls)
                if (d->kind == idl::Decl::Struct)
                    std::cout << d->idl_name() << " " << idl::crc16_text(*d) << " "
                              << idl::size_constant(*d) << " \"" << idl::canonical_text(*d)
                              << "\"\n";
            return 0;
        }
        if (argc != 4) {
            std::cerr << "usage: idlgen <input.idl> <output-dir> <base>\n"
                         "       idlgen --list <input.idl>\n";
            return 2;
        }
        // Parsing and generation finish before the first write, so an error in the IDL leaves
        // existing output files as they were.
        idl::Document doc = idl::parse(read_file(argv[1]), argv[1]);
        idl::Output out = idl::generate(doc, argv[3]);
        std::string dir = argv[2];
        write_file(dir + "/" + argv[3] + ".h", out.header);
        write_file(dir + "/" + argv[3] + ".cpp", out.source);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "idlgen: " << e.what() << "\n";
        return 1;
    }
}
