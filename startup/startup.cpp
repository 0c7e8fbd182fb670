// Start-up module: vector table, reset entry, fault handlers and the stack.
//
// The resident firmware loads the image and calls ResetISR as a function;
// nothing here sets the stack pointer, clocks or interrupt controller.

#include "panel/drivers.h"
#include "panel/startup.h"

extern "C" {

// Section bounds from the linker script.
extern uint32_t _etext;
extern uint32_t _data;
extern uint32_t _edata;
extern uint32_t _bss;
extern uint32_t _ebss;

// The image's own stack, 8-byte aligned as the procedure call standard wants
// its top; the symbol keeps its plain name for tools.
alignas(8) static uint32_t pulStack[IMAGE_STACK_BYTES / 4] __asm__("pulStack");

// Unexpected exceptions stop the processor here, at the handler's priority.
__attribute__((naked)) static void NmiSR(void) { __asm__ volatile("b ."); }
__attribute__((naked)) static void FaultISR(void) { __asm__ volatile("b ."); }
__attribute__((naked)) static void IntDefaultHandler(void) { __asm__ volatile("b ."); }

// Copies the load copy of the data behind the code to the data region one
// word at a time, clears the zero-fill region, runs main and returns to the
// caller. Written in assembly so that no library call or stack use comes in
// before the data is in place.
__attribute__((naked)) void ResetISR(void)
{
    __asm__ volatile(
        "    push  {r4, lr}\n"
        "    ldr   r0, =_etext\n"
        "    ldr   r1, =_data\n"
        "    ldr   r2, =_edata\n"
        ".Lcopy_loop:\n"
        "    cmp   r1, r2\n"
        "    bhs   .Lcopy_done\n"
        "    ldr   r3, [r0], #4\n"
        "    str   r3, [r1], #4\n"
        "    b     .Lcopy_loop\n"
        ".Lcopy_done:\n"
        "    ldr   r1, =_bss\n"
        "    ldr   r2, =_ebss\n"
        "    movs  r3, #0\n"
        ".global zero_loop\n"
        "zero_loop:\n"
        "    cmp   r1, r2\n"
        "    bhs   .Lzero_done\n"
        "    str   r3, [r1], #4\n"
        "    b     zero_loop\n"
        ".Lzero_done:\n"
        "    bl    main\n"
        "    pop   {r4, pc}\n"
        "    .ltorg\n");
}

struct VectorTable {
    uint32_t* initialStack;
    void (*handlers[IMAGE_VECTOR_WORDS - 1])(void);
};


// Placed at 0x60000000 by the linker script.
extern const VectorTable g_pfnVectors;
__attribute__((section(".isr_vector"), used)) constinit const VectorTable g_pfnVectors = {
    &pulStack[IMAGE_STACK_BYTES / 4],
    {
        ResetISR,           // 1  Reset
        NmiSR,              // 2  NMI
        FaultISR,           // 3  HardFault
        IntDefaultHandler,  // 4  MemManage
        IntDefaultHandler,  // 5  BusFault
        IntDefaultHandler,  // 6  UsageFault
        nullptr,            // 7  reserved
        nullptr,            // 8  reserved
        nullptr,            // 9  reserved
        nullptr,            // 10 reserved
        IntDefaultHandler,  // 11 SVCall
        IntDefaultHandler,  // 12 Debug monitor
        nullptr,            // 13 reserved
        IntDefaultHandler,  // 14 PendSV
        SysTickIntHandler,  // 15 SysTick
        // External interrupts 0..54.
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 0-3
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 4-7
        I2CIntHandler,                                                               // 8
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 9-12
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 13-16
        TouchScreenIntHandler,                                                       // 17
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 18-21
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 22-25
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 26-29
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 30-33
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 34-37
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 38-41
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 42-45
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 46-49
        IntDefaultHandler, IntDefaultHandler, IntDefaultHandler, IntDefaultHandler,  // 50-53
        IntDefaultHandler,                                                           // 54
    },
};

static_assert(sizeof(VectorTable) == IMAGE_VECTOR_WORDS * sizeof(void*), "71 vector words");

}  // extern "C"
