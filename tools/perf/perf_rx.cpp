/* lumo_perf's receive bookkeeping. */
#include "perf_rx.h"

#include <string.h>

#include "perf_clock.h"

namespace perf
{

// Compares the number of each sample with the next one expected: a number ahead counts the skipped
// ones as lost and marks them in a bitmap, one behind is a late arrival if still marked, otherwise
// a duplicate.
rx_books rx;

namespace
{

bool missing_test_clear(uint32_t seq)
{
    uint32_t* w = &rx.missing[(seq % MISSING_BITS) / 32];
    const uint32_t bit = 1u << (seq % 32);
    const bool was = (*w & bit) != 0;
    *w &= ~bit;
    return was;
}

void missing_set(uint32_t seq)
{
    rx.missing[(seq % MISSING_BITS) / 32] |= 1u << (seq % 32);
}

} // namespace

void rx_account(uint32_t seq, bool ok)
{
    const uint64_t t = now_ns();
    if (rx.received == 0) rx.first_ns = t;
    rx.last_ns = t;
    rx.received++;
    if (!ok) rx.wrong++;
    if (seq == rx.next) {
        rx.next++;
    } else if (seq > rx.next) {
        // With next at 5 and seq 8, the numbers 5, 6 and 7 are lost and marked, and next becomes
        // 9. A 6 arriving then takes lost back to 2; another 6 is a duplicate.
        const uint32_t gap = seq - rx.next;
        rx.lost += gap;
        for (uint32_t s = rx.next; s != seq && seq - s <= MISSING_BITS; s++)
            missing_set(s);
        rx.next = seq + 1;
    } else if (rx.next - seq <= MISSING_BITS && missing_test_clear(seq)) {
        rx.lost--;
        rx.out_of_order++;
    } else {
        rx.duplicates++;
    }
}

void rx_follow_writer(const struct rtps_guid& writer, uint32_t seq)
{
    if (rx.segments != 0 && memcmp(&writer, &rx.writer, sizeof(rx.writer)) == 0) return;
    rx.writer = writer;
    rx.segments++;
    rx.next = seq;
    memset(rx.missing, 0, sizeof(rx.missing));
}

} // namespace perf
