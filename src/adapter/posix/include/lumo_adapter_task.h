/* Processor hooks. */
#ifndef LUMO_ADAPTER_TASK_H
#define LUMO_ADAPTER_TASK_H

#ifdef __cplusplus
extern "C" {
#endif

void lumo_irq_disable(void);
void lumo_irq_enable(void);
/* Full memory barrier. */
void lumo_smp_mb(void);

#ifdef __cplusplus
}
#endif

#endif
