/* The command-line parser header is plain C11: the C programs include it. */
#include "lumo_aux/lumo_cmdline.h"

int cmdline_c11_check(const char* s);
int cmdline_c11_check(const char* s)
{
    uint32_t n = 0;
    double d = 0;
    return lumo_parse_u32(s, 0, 10, &n) && lumo_parse_double(s, 0, 1, &d);
}
