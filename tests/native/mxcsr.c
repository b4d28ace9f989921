/* Test-only access to the calling thread's MXCSR, so the tests can play the part
   of a library that sets FTZ or DAZ behind the module's back. */
#include <stdint.h>

uint32_t get_mxcsr(void) {
    uint32_t csr;
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    return csr;
}

void set_mxcsr(uint32_t csr) { __asm__ volatile("ldmxcsr %0" : : "m"(csr)); }
