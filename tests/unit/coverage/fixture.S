@ A small image of known control flow for the coverage tests: each line
@ that a test looks for is marked with its name after "@:".
    .syntax unified
    .thumb
    .text

    .global pick
    .type pick, %function
    .thumb_func
pick:                   @ 1 when x is 0, else 2, through a branch
    cmp r0, #0          @: pick-compare
    bne 1f              @: pick-branch
    movs r0, #1         @: pick-one
    bx lr               @: pick-one-return
1:  movs r0, #2         @: pick-two
    bx lr               @: pick-two-return
    .size pick, .-pick

    .global choose
    .type choose, %function
    .thumb_func
choose:                 @ 1 when x is 0, else 2, through an IT block
    cmp r0, #0          @: choose-compare
    ite eq              @: choose-it
    moveq r0, #1        @: choose-one
    movne r0, #2        @: choose-two
    bx lr               @: choose-return
    .size choose, .-choose

    .global skip
    .type skip, %function
    .thumb_func
skip:                   @ x when x is 0, else 5, through CBZ; then a literal
    cbz r0, 1f          @: skip-branch
    ldr r0, 2f          @: skip-load
1:  bx lr               @: skip-return
    .align 2
2:  .word 0xD0FED0FE    @ data that reads as two branches
    .size skip, .-skip

    .global unused
    .type unused, %function
    .thumb_func
unused:                 @ never called
    cmp r0, #1          @: unused-compare
    beq 1f              @: unused-branch
    movs r0, #0         @: unused-zero
1:  bx lr               @: unused-return
    .size unused, .-unused

    .global handler
    .type handler, %function
    .thumb_func
handler:                @ every exception's handler
    bx lr               @: handler-return
    .size handler, .-handler
