/* Log lines for events that received traffic can cause thousands of times a
 * second (a full packet ring, a sample beyond a reliable window): every
 * occurrence is counted in a record of its kind, the first is logged with
 * its own text, and the ones after it are summed up in at most one line per
 * period:
 *
 *   pr_err_limited(&trans->rx_ring_full, rc, "UDP: receive ring full, datagrams dropped",
 *                  "UDP: udp_rx_buffer_put_pkg returns: %d, len=%d", (int)rc, (int)len);
 *
 * logs the specified line once, then lines like
 * "UDP: receive ring full, datagrams dropped: 20345 more (20346 in all)".
 * An event that comes alone, a period after the last line, gets its own text
 * again. A periodic caller may flush what is pending with
 * pr_err_limited_flush, so that the end of a burst is reported too.
 *
 * A record is three 32-bit words updated with atomic operations only: any
 * thread may count and log through it, taking no lock besides the one of the
 * log line itself. A zeroed record is ready (records live in the static
 * configuration objects); the count wraps at 2^32. Plain C layout. */
#ifndef LUMO_UTILS_LOG_LIMIT_H
#define LUMO_UTILS_LOG_LIMIT_H

#include <stdint.h>

#include "lumo/utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At most one line of a kind per period. */
#define LUMO_LOG_LIMIT_PERIOD_MS 1000u

struct lumo_log_limit {
    uint32_t count;    /* events so far */
    uint32_t reported; /* the count the lines so far have covered; 0 before the first */
    uint32_t last_ms;  /* time of the last line */
};

/* What the caller logs for an event or a flush. */
#define LUMO_LOG_LIMIT_NONE 0
#define LUMO_LOG_LIMIT_LINE 1    /* the event's own line */
#define LUMO_LOG_LIMIT_SUMMARY 2 /* a summary of *pending events */

/* Counts one event at now_ms (lumo_log_limit_now_ms) and tells what to log;
 * *pending is the number of events a summary covers. */
int lumo_log_limit_event(struct lumo_log_limit* l, uint32_t now_ms, uint32_t* pending);
/* LUMO_LOG_LIMIT_SUMMARY when events are not reported yet and a period has
 * passed since the last line; otherwise NONE. */
int lumo_log_limit_due(struct lumo_log_limit* l, uint32_t now_ms, uint32_t* pending);
/* Events counted so far; 0 for a null record. */
uint32_t lumo_log_limit_count(const struct lumo_log_limit* l);
/* Events no line has covered yet (a cheap test before lumo_log_limit_due). */
uint32_t lumo_log_limit_unreported(const struct lumo_log_limit* l);
/* Monotonic milliseconds (wrapping) of the host's high-resolution counter. */
uint32_t lumo_log_limit_now_ms(void);

#define LUMO_LOG_LIMIT_SUMMARY_FMT "%s: %u more (%u in all)"

/* One event of record l: the line fmt at most once per period, otherwise a
 * summary naming `what`, or nothing. */
#define pr_err_limited(l, err_code, what, fmt, ...)                                                \
    do {                                                                                           \
        uint32_t lumo_ll_pending_ = 0;                                                             \
        switch (lumo_log_limit_event((l), lumo_log_limit_now_ms(), &lumo_ll_pending_)) {           \
        case LUMO_LOG_LIMIT_LINE:                                                                  \
            pr_err(err_code, fmt, ##__VA_ARGS__);                                                  \
            break;                                                                                 \
        case LUMO_LOG_LIMIT_SUMMARY:                                                               \
            pr_err(err_code, LUMO_LOG_LIMIT_SUMMARY_FMT, (what), (unsigned)lumo_ll_pending_,       \
                   (unsigned)lumo_log_limit_count(l));                                             \
            break;                                                                                 \
        default:                                                                                   \
            break;                                                                                 \
        }                                                                                          \
    } while (0)

/* The summary of record l's events not reported yet, if one is due. */
#define pr_err_limited_flush(l, err_code, what)                                                    \
    do {                                                                                           \
        uint32_t lumo_ll_pending_ = 0;                                                             \
        if (lumo_log_limit_unreported(l) != 0 &&                                                   \
            lumo_log_limit_due((l), lumo_log_limit_now_ms(), &lumo_ll_pending_) ==                 \
                LUMO_LOG_LIMIT_SUMMARY)                                                            \
            pr_err(err_code, LUMO_LOG_LIMIT_SUMMARY_FMT, (what), (unsigned)lumo_ll_pending_,       \
                   (unsigned)lumo_log_limit_count(l));                                             \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
