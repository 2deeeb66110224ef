/* Defaults of the diagnostic query service, until the module defines
 * them: initialisation succeeds and the built-in request and reply
 * endpoints do nothing. */
#include "lumo/core/discovery/builtin_endpoints.h"
#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/utils/weak.h"

extern "C" {

// Each function here carries LUMO_WEAK, so a strong definition of the same name elsewhere in the
// program takes its place at link time. The functions share no state and do not call each other,
// so one can be replaced while the rest stay in effect. A replacement must also have C linkage, or
// its mangled name would not match. The endpoint callbacks never dereference their arguments.
// ptcp_diag_init tests its argument only for null and leaves the participant unchanged.
LUMO_WEAK int32_t ptcp_diag_init(struct participant* ptcp)
{
    return ptcp != nullptr ? 0 : -1;
}

// The void casts mark the parameters as deliberately unused, which keeps unused-parameter warnings
// quiet.
LUMO_WEAK void diag_reply_writer_on_ptcp_online(const struct buildin_writer* entry,
                                                struct participant* ptcp,
                                                struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

LUMO_WEAK void diag_reply_writer_on_ptcp_offline(const struct buildin_writer* entry,
                                                 struct participant* ptcp,
                                                 struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

LUMO_WEAK void diag_reply_on_acknack(const struct buildin_writer* entry,
                                     struct participant_proxy* proxy,
                                     const struct submessage_acknack* acknack)
{
    (void)entry;
    (void)proxy;
    (void)acknack;
}

LUMO_WEAK void diag_request_reader_on_ptcp_online(const struct buildin_reader* entry,
                                                  struct participant* ptcp,
                                                  struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

LUMO_WEAK void diag_request_reader_on_ptcp_offline(const struct buildin_reader* entry,
                                                   struct participant* ptcp,
                                                   struct participant_proxy* proxy)
{
    (void)entry;
    (void)ptcp;
    (void)proxy;
}

// A request delivered here gets no reply, and the void return gives the caller no sign of that.
LUMO_WEAK void diag_request_on_data(const struct buildin_reader* entry,
                                    struct participant_proxy* proxy,
                                    const struct submessage_data* data,
                                    const struct submessage_data_extra* extra)
{
    (void)entry;
    (void)proxy;
    (void)data;
    (void)extra;
}

LUMO_WEAK void diag_request_on_heartbeat(const struct buildin_reader* entry,
                                         struct participant_proxy* proxy,
                                         const struct submessage_heartbeat* hb)
{
    (void)entry;
    (void)proxy;
    (void)hb;
}

} /* extern "C" */
