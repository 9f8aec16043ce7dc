/* Checks of the function record written in C (function_record_test.c), driven by function_record_test.cpp. */
#ifndef TARQEN_FUNCTION_RECORD_TEST_H
#define TARQEN_FUNCTION_RECORD_TEST_H

#include "tarqen_cam.h"

#ifdef __cplusplus
extern "C" {
#endif

struct RecordHooks {
  uvc_frame_callback_t *frame;
  StatusCallback status;
  int (*wait_streaming)(void); /* non-zero once the camera streams */
};

struct RecordResult {
  bool formats;
  int16_t brightness;
  bool locked;
  int16_t exposure_max;
  uint8_t firmware[8];
  bool manual;
  int16_t focus;
  int frequency;
};

int record_slot_count(void);
/* -1 when every slot is set, holds its operation and sits at its index; else the first bad index. */
int record_first_bad_slot(void);
/* Non-zero when init_Quorva fills two records (one of them twice) identically. */
int record_fills_identically(void);
void record_init_only(void);
/* A short session through the record's slots alone; returns 0 when the camera never streamed. */
int record_session(const struct RecordHooks *hooks, struct RecordResult *out);

#ifdef __cplusplus
}
#endif

#endif
