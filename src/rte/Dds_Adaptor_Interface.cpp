#include "lumo/rte/Dds_Adaptor_Interface.h"

#include <string.h>

#include "lumo/core/cdr/type_plugin.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/netio/utils.h"
#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"

static_assert(sizeof(Rte_Dds_Instance) == sizeof(instance_id), "one instance number");

namespace
{

/* The participant brought up by DDS_Init_Adaptor, null while down, and the
 * buffer received samples are deserialized into. */
participant* ptcp;
void* sample_buf;
size_t sample_buf_size;

const reader_listener ad_default_reader_listener = {nullptr, dds_on_data_available, nullptr,
                                                    nullptr, nullptr, nullptr};
const writer_listener ad_default_writer_listener = {nullptr, nullptr};

void release_sample_buf()
{
    if (sample_buf != nullptr) lumo_free(sample_buf);
    sample_buf = nullptr;
    sample_buf_size = 0;
}

/* The record a reader's samples are deserialized into: never reported
 * larger than the buffer they are in. */
uint16_t record_size(const reader* r)
{
    const type_plugin* t = r->attr != nullptr
                               ? (r->attr->type != nullptr ? r->attr->type : r->attr->ep_attr.type)
                               : nullptr;
    size_t n = t != nullptr ? t->sample_size : 0;
    if (n > sample_buf_size) n = sample_buf_size;
    return n > UINT16_MAX ? (uint16_t)UINT16_MAX : (uint16_t)n;
}

/* Handed to the transport for every matched reader, or no reader to hand it
 * to: the sample is out as far as this side can tell. */
bool sent_ok(int32_t status)
{
    switch (status) {
    case TRANS_CODE_ALL_SUCCESS:
    case TRANS_CODE_ALL_SUCCESS_ALL_OUT:
    case TRANS_CODE_ALL_FAIL_NO_PROXY_HAS_MATCHED:
    case TRANS_CODE_ALL_FAIL_NO_PROXY_NO_MATCHED:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

sint32 DDS_Init_Adaptor(void)
{
    if (ptcp != nullptr) {
        pr_warn("Repeat initialization.");
        return DDS_ERR_INVALID;
    }
    participant* p = (participant*)Rte_Dds_GetParticipant();
    if (lumo_participant_init(p) < 0) return DDS_ERR_INVALID;

    const size_t size = p->attr->max_topic_size;
    if (size > 0) {
        sample_buf = lumo_malloc(size, 0);
        if (sample_buf == nullptr) {
            pr_err(ERR_NOMEM, "Fail to malloc a buffer for deserialize topic data.");
            lumo_participant_deinit(p);
            return DDS_ERR_NOMEM;
        }
        sample_buf_size = size;
    }
    reader* r;
    foreach_ptcp_reader(p, r)
    {
        (void)reader_listener_setup(r, &ad_default_reader_listener);
    }
    writer* w;
    foreach_ptcp_writer(p, w)
    {
        (void)writer_listener_setup(w, &ad_default_writer_listener);
    }

    const int32_t ret = ptcp_enable(p);
    if (ret < 0) {
        pr_err(ret, "Failed to start participant.");
        release_sample_buf();
        /* clears the started mark too, so that a later call may succeed */
        lumo_participant_deinit(p);
        return DDS_ERR_INVALID;
    }
    ptcp = p;
    return 0;
}

void DDS_Deinit_Adaptor(void)
{
    if (ptcp == nullptr) return;
    participant* p = ptcp;
    ptcp = nullptr;
    lumo_participant_deinit(p);
    release_sample_buf();
}

sint32 DDS_Pub_Adaptor(const char* topic_name, void* sample, uint64 sn, uint64 timestamp)
{
    (void)sn;
    (void)timestamp;
    if (topic_name == nullptr || sample == nullptr) {
        pr_err(ERR_INVALID, "input param null.\n");
        return DDS_ERR_INVALID;
    }
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "DDS adaptor hasn't been initialized.");
        return DDS_ERR_INVALID;
    }
    writer* w = ptcp_get_writer_with_topic(ptcp, topic_name);
    if (w == nullptr) {
        pr_err(ERR_INVALID, "get writer(%s) info failed.\n", topic_name);
        return DDS_ERR_NOENTITY;
    }
    writer_cache_change* wcc = writer_submit_change(w, INSTANCE_INVALID, sample, 0);
    if (wcc == nullptr) {
        pr_err(ERR_NOMEM, "topic:%s writer fail!\n", topic_name);
        return DDS_ERR_NOMEM;
    }
    udp_transmit_hook_set_topicname(topic_name);
    /* a best-effort writer may release the change inside: only the result
     * is looked at afterwards */
    const int32_t status = writer_send_data(w, wcc);
    udp_transmit_hook_clr_topicname();
    return sent_ok(status) ? 0 : DDS_ERR_SEND_ERR;
}

void dds_on_data_available(struct reader* r, Rte_Dds_Instance id)
{
    (void)id;
    const char* topic = reader_get_topicname(r);
    if (topic == nullptr) {
        pr_err(ERR_NOENT, "Fail to get reader type name.");
        return;
    }
    const uint16_t size = record_size(r);
    /* as <T>_init leaves it: no byte of an earlier sample shows through
     * padding or behind a string's end */
    if (sample_buf != nullptr) memset(sample_buf, 0, size);
    if (sample_buf == nullptr || !reader_get_sample(r, sample_buf, 0, nullptr, true)) {
        pr_err(ERR_NOENT, "Fail to get reader [%s] sample.", topic);
        return;
    }
    DDS_Recv_Adaptor(topic, sample_buf, size);
}

} /* extern "C" */
