#include "lumo_adapter_task.h"

#include <atomic>

extern "C" void lumo_irq_disable(void) {}
extern "C" void lumo_irq_enable(void) {}

extern "C" void lumo_smp_mb(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
