// lumo_confgen: an application's XML description to its static configuration
// unit.
//   lumo_confgen [--idl-dir DIR]... [--depfile FILE] <config.xml> <out-dir> <base>
// writes <out-dir>/<base>.h and <out-dir>/<base>.cpp. On any error it prints
// "file:line: message" and writes nothing.
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "confgen.h"

namespace
{

// Rewrites a file only when its content changes, so that dependants rebuild
// only when needed.
bool write_file(const std::string& path, const std::string& text)
{
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            if (s.str() == text) return true;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string make_escape(const std::string& p)
{
    std::string o;
    for (char c : p) {
        if (c == ' ' || c == '#') o += '\\';
        if (c == '$') o += '$';
        o += c;
    }
    return o;
}

int usage()
{
    std::cerr << "usage: lumo_confgen [--idl-dir DIR]... [--depfile FILE] <config.xml> "
                 "<out-dir> <base>\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    confgen::Options opt;
    std::string depfile;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--idl-dir" || a == "--depfile") && i + 1 < argc) {
            (a == "--idl-dir" ? opt.idl_dirs.push_back(argv[++i]) : (void)(depfile = argv[++i]));
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 3) return usage();
    try {
        const confgen::Config cfg = confgen::load_file(pos[0], opt);
        const confgen::Output out = confgen::emit(cfg, pos[2]);
        const std::string h = pos[1] + "/" + pos[2] + ".h";
        const std::string c = pos[1] + "/" + pos[2] + ".cpp";
        if (!write_file(h, out.header) || !write_file(c, out.source)) {
            std::cerr << "lumo_confgen: cannot write " << h << " or " << c << "\n";
            return 1;
        }
        if (!depfile.empty()) {
            std::ostringstream d;
            // The header first: the build lists it as the first output.
            d << make_escape(h) << " " << make_escape(c) << ":";
            for (const std::string& in : confgen::inputs(cfg))
                d << " \\\n  " << make_escape(in);
            d << "\n";
            if (!write_file(depfile, d.str())) {
                std::cerr << "lumo_confgen: cannot write " << depfile << "\n";
                return 1;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
