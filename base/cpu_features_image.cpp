// The x87 probe's instructions.
#include "base/cpu_features.h"

void x87_init_and_store(uint16_t* status, uint16_t* control) {
    // FNINIT sets control to 0x37f; masked with 0x103f, that gives 0x3f.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control) : : "memory");
}
