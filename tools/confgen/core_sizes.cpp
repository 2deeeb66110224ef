// Sizes of the core records, taken from the core headers when the generator
// is built. They let the generator reject a pool that cannot fit before any
// code is compiled; the unit's static_asserts check the target's sizes.
#include "confgen.h"

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant_attr.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/history/writer_cache.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/core/types.h"
#include "lumo/lumo_opts.h"
#include "lumo/utils/mem_pool.h"
#include "lumo/utils/timer.h"

namespace confgen
{

const CoreSizes& core_sizes()
{
    static const CoreSizes s = {
        MP_BLK_HDR_SIZE,
        MP_BLK_ALIGN,
        (uint32_t)sizeof(struct reader_cache_change),
        (uint32_t)sizeof(struct writer_cache_change),
        (uint32_t)sizeof(struct writer_proxy),
        (uint32_t)sizeof(struct reader_proxy),
        (uint32_t)sizeof(struct participant_proxy),
        (uint32_t)sizeof(struct ptcp_locator_pair),
        (uint32_t)sizeof(struct timer_handler),
        LUMO_UDP_RXBUFSIZE,
        LUMO_UDP_TXBUFSIZE,
        UDP_TRANS_LINK_MAX,
        MAX_TOPICNAME_LENGTH,
        MAX_TYPENAME_LENGTH,
        MAX_PARTICIPANT_NAME_LENGTH,
        LUMO_NACK_SUPPRESSION_MS,
        LUMO_FRAG_SLOTS,
    };
    return s;
}

} // namespace confgen
