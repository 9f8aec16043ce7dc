/* Linked with armel's floating-point helpers (cmake/armv6-start-files keeps them apart): the ARMv6
   gate must refuse the program, whose __powidf2 would read its arguments from the wrong registers. */
volatile double base = 1.5;
volatile int exponent = 3;

int main(void) { return __builtin_powi(base, exponent) == 3.375 ? 0 : 1; }
