/* The command-line number parser every program uses: whole values in range
 * or nothing. */
#include <gtest/gtest.h>

#include <vector>

#include "lumo_aux/lumo_cmdline.h"

namespace
{

// One case of a parser table. `lo` and `hi` go to the parser unchanged as its range, and `value`
// is read only when `ok` is true, so the 0 in a refused row is filler and is not compared with the
// output.
template <typename T> struct row {
    const char* text;
    T lo, hi;
    bool ok;
    T value;
};

/* Each row through `parse`; a refused text leaves the output untouched. */
template <typename T>
void check_rows(const std::vector<row<T>>& rows, bool (*parse)(const char*, T, T, T*), T untouched)
{
    for (const row<T>& r : rows) {
        // The tables hold a nullptr text on purpose, so the trace needs a printable label for that
        // row.
        SCOPED_TRACE(r.text ? r.text : "(null)");
        // Set afresh for each row, so a number stored by an earlier row cannot pass for the result
        // of this one.
        T v = untouched;
        EXPECT_EQ(r.ok, parse(r.text, r.lo, r.hi, &v));
        // `untouched` has to differ from the numbers in the table. With "11" in 0..10 the expected
        // output is still 12345, so a parser that stored 11 before checking the range would fail
        // here.
        EXPECT_EQ(r.ok ? r.value : untouched, v);
    }
}

} // namespace

// Both bounds belong to the range: "10" passes in 0..10, while "11" there and "0" in 1..10 are
// refused. 4294967296 is UINT32_MAX + 1, which a parser that narrowed to 32 bits first would take
// as 0.
TEST(Cmdline, WholeNumbersInRangeOnly)
{
    check_rows<uint32_t>(
        {
            {"0", 0, 10, true, 0},
            {"10", 0, 10, true, 10},
            {"007", 0, 10, true, 7},
            {"4294967295", 0, UINT32_MAX, true, UINT32_MAX},
            {"11", 0, 10, false, 0},
            {"0", 1, 10, false, 0},
            {"4294967296", 0, UINT32_MAX, false, 0},
            {"99999999999999999999999", 0, UINT32_MAX, false, 0}, /* beyond 64 bits */
            {"", 0, 10, false, 0},
            {nullptr, 0, 10, false, 0},
            {"-1", 0, UINT32_MAX, false, 0}, /* strtoull would wrap it */
            {"+1", 0, 10, false, 0},
            {" 1", 0, 10, false, 0},
            {"1 ", 0, 10, false, 0},
            {"1x", 0, 10, false, 0},
            {"0x10", 0, 100, false, 0},
            {"1.5", 0, 10, false, 0},
        },
        lumo_parse_u32, 12345u);
}

// "-1" lies inside its range of -5..5, so its refusal comes from the sign and not from the bounds.
// "nan" needs care because comparisons with NaN are false: a check written as "below lo or above
// hi" would let it through.
TEST(Cmdline, DecimalFractionsInRangeOnly)
{
    check_rows<double>(
        {
            {"0.5", 0, 10, true, 0.5},
            {"10", 0, 10, true, 10},
            {".25", 0, 10, true, 0.25},
            {"2e3", 0, 1e4, true, 2000},
            {"0.001", 0.01, 10, false, 0},
            {"10.5", 0, 10, false, 0},
            {"nan", 0, 10, false, 0},
            {"inf", 0, 1e300, false, 0},
            {"1e999", 0, 1e300, false, 0}, /* overflows */
            {"-1", -5, 5, false, 0},       /* no sign: no option takes a negative */
            {"", 0, 10, false, 0},
            {nullptr, 0, 10, false, 0},
            {" 1", 0, 10, false, 0},
            {"1s", 0, 10, false, 0},
        },
        lumo_parse_double, 77.0);
}
