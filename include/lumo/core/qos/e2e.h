/* End-to-end protection of samples, AUTOSAR E2E profile 04: a CRC-32P4 over
 * the data and its addressing, a length check and a 16-bit counter taken from
 * the writer's sequence number. */
#ifndef LUMO_CORE_QOS_E2E_H
#define LUMO_CORE_QOS_E2E_H

#include <stdbool.h>
#include <stdint.h>

#include "lumo/core/qos/qos.h"
#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"
#include "lumo/rtps/sequence_number.h"

#ifdef __cplusplus
extern "C" {
#endif

#define Crc_32P4_Polynomial 0xF4ACFB13u
#define Crc_32P4_StartValue 0xFFFFFFFFu
#define Crc_32P4_Xor 0xFFFFFFFFu

/* The counter is the low 16 bits of the writer sequence number. */
#define MAX_P04_COUNTER_MASK 0xFFFFu

typedef enum {
    E2E_P04STATUS_OK = 0,
    E2E_P04STATUS_NONEWDATA = 1,
    E2E_P04STATUS_ERROR = 2,
    E2E_P04STATUS_REPEATED = 8,
    E2E_P04STATUS_OKSOMELOST = 32,
    E2E_P04STATUS_WRONGSEQUENCE = 64,
    E2E_P04STATUS_ERRORADDRESS = 128,
    E2E_P04STATTUS_NODATAAVAILABLE = 256,
} E2E_P04CheckStatusType;

struct e2e_p04_cfg {
    uint32_t data_id; /* carried, not checked */
    uint16_t min_data_length;
    uint16_t max_data_length;
    uint16_t max_delta_counter;
};

/* Counter state the reader keeps per matched writer. */
struct e2e_counter_state {
    uint16_t last_count;
    bool first_rcv;
};

extern const uint32_t crc_32P4_tab[256];

/* Plain CRC-32P4 of a byte block (start value and final XOR applied). */
uint32_t e2e_crc32P4(const uint8_t* data, uint32_t length);

/* Continues a CRC-32P4 register over more bytes; no start value or final XOR
 * is applied here. */
uint32_t e2e_crc32P4_update(uint32_t crc, const uint8_t* data, uint32_t length);

/* CRC over data, reader id, writer id, sequence number (high then low, each
 * little-endian) and the 32-bit little-endian length. 0 when data is missing
 * and length is not 0, or when an id or the sequence number is missing. */
uint32_t e2e_calculate_crc32P4(const uint8_t* data, uint32_t length,
                               const struct rtps_entity_id* reader_id,
                               const struct rtps_entity_id* writer_id, const struct rtps_sn* sn);

/* Length and CRC check of one received sample. Gives E2E_P04STATUS_OK,
 * E2E_P04STATUS_ERROR or E2E_P04STATTUS_NODATAAVAILABLE. */
uint32_t e2e_do_checkP04(const struct e2e_header* header, const uint8_t* data,
                         const struct rtps_entity_id* reader_id,
                         const struct rtps_entity_id* writer_id, const struct rtps_sn* sn,
                         struct e2e_p04_cfg cfg, uint32_t data_size);

/* Check parameters from an endpoint's E2E policy. */
void e2e_p04_cfg_from_policy(struct e2e_p04_cfg* cfg, const struct e2e_policy* policy);

/* Counter judgement of one taken sample whose stored status is `status`.
 * Updates the state and gives the sample's final status. */
uint16_t e2e_judge_counter(struct e2e_counter_state* state, uint16_t max_delta_counter,
                           uint16_t counter, uint16_t status);

struct reader;
struct reader_cache_change;
struct writer_proxy;

/* Counter judgement of a sample being taken, against the state its writer
 * proxy keeps; completes rcc->e2e_status. Without a writer proxy (the writer
 * went away) nothing can be judged and the stored status stands. */
void e2e_check_counter(struct reader* r, struct reader_cache_change* rcc,
                       struct writer_proxy* wproxy);

/* Counter of a sample: the low 16 bits of its sequence number. */
uint16_t e2e_counter_of_sn(const struct rtps_sn* sn);

/* +1, wrapping from 0xFFFF to 0. */
void e2e_increment_counter(uint16_t* counter);

#ifdef __cplusplus
}
#endif

#endif
