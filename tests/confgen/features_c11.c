/* The generated configuration header as a C11 translation unit sees it.
 * Nothing runs: compiling this file is the check. */
#include "features_config.h"

_Static_assert(LUMO_CFG_READER_NUM == 2 && LUMO_CFG_WRITER_NUM == 1, "endpoint counts");
_Static_assert(LUMO_CFG_READER_HISTORY_EID_0 == 6, "keep all: max_samples blocks");

int features_c11_check(void);

int features_c11_check(void)
{
    return Rte_Dds_GetParticipant() == &lumo_ptcp && lumo_readers[1].attr == &lumo_reader_attrs[1] &&
           lumo_writers[0].attr == &lumo_writer_attrs[0] && lumo_ptcp_attr.reader_num == 2;
}
