/* Code whose build attributes say ARMv6 but which is not: an ARMv7 instruction emitted as a word
   (movw, dmb) and a function compiled for ARMv7 Thumb-2, which the attributes do not record. The
   ARMv6 gate's disassembly must find both. */
int hidden_words(int x) {
  __asm__ volatile(".inst 0xe3001000\n\t.inst 0xf57ff05f" ::: "r1", "memory");
  return x + 1;
}

__attribute__((target("thumb,arch=armv7-a"))) int hidden_thumb2(int x) { return x * 3 + 0x12345; }
