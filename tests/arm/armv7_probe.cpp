// Compiled for ARMv7 with NEON, unlike everything else: the ARMv6 gate must refuse this object.
float scale(const float *values, int count) {
  float sum = 0;
  for (int i = 0; i < count; ++i) sum += values[i] * 2.0f;
  return sum;
}
